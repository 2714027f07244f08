// Factory records and unsigned results: thin wrappers over the library's functions.
#pragma once

#include <cstdint>
#include <string>

#include "crypto.h"

namespace facdata {

// The eight named 8-byte fields of OEM-info item 210, by name ("BTLV" ... "QC_RESULT").
Bytes GetField(const std::string &name);
void SetField(const std::string &name, const Bytes &value);
// The 8-byte pre-test flag at a byte offset of its record.
Bytes GetPreTestFlag(uint32_t offset);
void SetPreTestFlag(uint32_t offset, const Bytes &flag);

// A raw factory test result by tag, as the store holds it.
Bytes TestResult(const std::string &tag);
// The decoded NAL number.
std::string NalNumber();

}  // namespace facdata
