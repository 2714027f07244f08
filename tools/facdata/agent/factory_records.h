// Factory records and unsigned results: thin wrappers over the library's functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "facdata/common/bytes.h"
#include "facdata/rules/factory_fields.h"

namespace facdata {

// The eight named 8-byte fields of OEM-info item 210, by name ("BTLV" ... "QC_RESULT");
// nothing when the sub-item that holds the field is not stored. A refusal of the
// library's reader or setter names the call and what the agent sees wrong with the item,
// with the library's last line where the platform gives its lines back.
std::optional<Bytes> GetField(const std::string &name);
void SetField(const std::string &name, const Bytes &value);
// The 8 bytes of the pre-test flag at a byte offset (0 to 56) of its record: its text,
// zeros after it; nothing when no pre-test record is stored.
std::optional<Bytes> GetPreTestFlag(uint32_t offset);
void SetPreTestFlag(uint32_t offset, const Bytes &flag);

// A raw factory test result by tag, as the store holds it; nothing when none is stored.
std::optional<Bytes> TestResult(const std::string &tag);
// Stores a raw test result where the library reads it: NV items 192 and 304 (4 bytes)
// for "TMMI" and "RUNTEST", the OEM-info item of the catalogue row for the others. An
// OEM-info item that holds a verified signed record is replaced only when `replace`.
void SetTestResult(const std::string &tag, const Bytes &value, bool replace);

// The decoded NAL number; nothing when none is stored.
std::optional<std::string> NalNumber();

}  // namespace facdata
