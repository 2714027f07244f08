// The factory records' rules that need no device: the named fields of OEM-info item 210,
// the pre-test flags' offsets and the test results' tags, as the station checks them
// before it asks and the agent once more before it writes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "facdata/common/bytes.h"

namespace facdata {

// A field of item 210 and a pre-test flag are 8 bytes; the flags' 64-byte record holds
// one at each offset from 0 to 56.
inline constexpr size_t kFieldLen = 8;
inline constexpr uint32_t kPreTestRecordLen = 64;
inline constexpr uint32_t kMaxPreTestOffset = kPreTestRecordLen - kFieldLen;

// The eight named fields, in the order of the library's field index.
inline constexpr std::array<std::string_view, 8> kFieldNames = {
    "BTLV", "MCFLAG", "BOOT_SPEED_OPT", "PM_ST", "NC_BTLV_TH", "RTSA_TIMES", "RTSA_RESULT", "QC_RESULT",
};

// The two test results the library reads from NV items, 4 bytes each; the others are
// OEM-info items of the catalogue.
inline constexpr uint32_t kNvResultLen = 4;
struct NvResult {
    std::string_view tag;
    uint32_t nvNumber;
};
inline constexpr std::array<NvResult, 2> kNvResults = {{{"TMMI", 192}, {"RUNTEST", 304}}};
inline constexpr std::array<std::string_view, 3> kOeminfoResults = {"MSPES", "RUNBTEST", "VBOARDID"};

// The library's index of field `name`; UsageError naming the fields for any other name.
uint32_t FieldIndex(const std::string &name);
// The NV result of `tag`, or nullptr when the tag is none.
const NvResult *NvResultOf(std::string_view tag);
// A field's or flag's value padded to 8 bytes; UsageError for 0 or more than 8 bytes.
Bytes PaddedField(const Bytes &value);

// UsageError for a name that is no field, an offset past 56, a tag that is no test
// result.
void CheckFieldName(const std::string &name);
void CheckPreTestOffset(uint32_t offset);
void CheckTestResultTag(const std::string &tag);

// The checks of a set that need no device: UsageError for a field name, offset or value
// the setter would refuse. The value padded to 8 bytes.
Bytes FieldValue(const std::optional<std::string> &name, std::optional<uint32_t> offset, const Bytes &value);
void CheckTestResult(const std::string &tag, const Bytes &value);

}  // namespace facdata
