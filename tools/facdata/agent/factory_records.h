// Factory records and unsigned results: thin wrappers over the library's functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "facdata/common/bytes.h"

namespace facdata {

// A field of item 210 and a pre-test flag are 8 bytes; the flags' 64-byte record holds
// one at each offset from 0 to 56.
inline constexpr size_t kFieldLen = 8;
inline constexpr uint32_t kPreTestRecordLen = 64;
inline constexpr uint32_t kMaxPreTestOffset = kPreTestRecordLen - kFieldLen;

// The eight named 8-byte fields of OEM-info item 210, by name ("BTLV" ... "QC_RESULT");
// nothing when the sub-item that holds the field is not stored. A refusal of the
// library's reader or setter gives the reason its log line gave.
std::optional<Bytes> GetField(const std::string &name);
void SetField(const std::string &name, const Bytes &value);
// The 8 bytes of the pre-test flag at a byte offset (0 to 56) of its record: its text,
// zeros after it; nothing when no pre-test record is stored.
std::optional<Bytes> GetPreTestFlag(uint32_t offset);
void SetPreTestFlag(uint32_t offset, const Bytes &flag);

// UsageError for a name that is no field, an offset past 56, a tag that is no test
// result: what a station checks before it asks a device.
void CheckFieldName(const std::string &name);
void CheckPreTestOffset(uint32_t offset);
void CheckTestResultTag(const std::string &tag);

// A raw factory test result by tag, as the store holds it; nothing when none is stored.
std::optional<Bytes> TestResult(const std::string &tag);
// Stores a raw test result where the library reads it: NV items 192 and 304 (4 bytes)
// for "TMMI" and "RUNTEST", the OEM-info item of the catalogue row for the others. An
// OEM-info item that holds a verified signed record is replaced only when `replace`.
void SetTestResult(const std::string &tag, const Bytes &value, bool replace);

// The checks of a set that need no device, made by the station before it asks: UsageError
// for a field name, offset or value the setter would refuse. The value padded to 8 bytes.
Bytes FieldValue(const std::optional<std::string> &name, std::optional<uint32_t> offset, const Bytes &value);
void CheckTestResult(const std::string &tag, const Bytes &value);

// The decoded NAL number; nothing when none is stored.
std::optional<std::string> NalNumber();

}  // namespace facdata
