/*
 * Wraps the library's C calls for factory records and unsigned results, turning return codes into
 * exceptions and raw buffers into Bytes or strings. UsageError marks input that names or sizes
 * something wrongly, Failure a call that the library refused or a result that is not stored.
 * Fields and flags pass in and out as exactly 8 bytes, and names become indexes before the library
 * is called.
 */
#include "records.h"

#include <array>
#include <cstring>
#include <string_view>

#include "device.h"
#include "items.h"
#include "zuvevuzevirerer_shared.h"

namespace facdata {
namespace {

constexpr size_t kFieldLen = 8;
constexpr uint32_t kNvResultLen = 4;
constexpr uint32_t kNalBufLen = 256;

// Index order is the library's field index.
constexpr std::array<std::string_view, 8> kFieldNames = {
    "BTLV", "MCFLAG", "BOOT_SPEED_OPT", "PM_ST", "NC_BTLV_TH", "RTSA_TIMES", "RTSA_RESULT", "QC_RESULT",
};

// The position in kFieldNames is the result, so BTLV gives 0 and QC_RESULT gives 7; reordering the
// array would address other fields. The error for an unknown name lists the valid ones.
uint32_t FieldIndex(const std::string &name)
{
    for (size_t i = 0; i < kFieldNames.size(); ++i) {
        if (kFieldNames[i] == name) return static_cast<uint32_t>(i);
    }
    std::string known;
    for (auto field : kFieldNames) known += " " + std::string(field);
    throw UsageError {"unknown field " + name + "; the fields are" + known};
}

// Zeros are added at the end: the single byte 01 becomes 01 followed by seven zeros. An empty
// value or one of 9 bytes is refused, not cut.
Bytes Padded(const Bytes &value)
{
    if (value.empty() || value.size() > kFieldLen) throw UsageError {"a field or flag is 1 to 8 bytes"};
    Bytes padded = value;
    padded.resize(kFieldLen, 0);
    return padded;
}

}  // namespace

Bytes GetField(const std::string &name)
{
    Bytes value(kFieldLen);
    if (GetMultipleOeminfoID210(FieldIndex(name), value.data(), kFieldLen) != 0) throw Failure {"the library refused"};
    return value;
}

void SetField(const std::string &name, const Bytes &value)
{
    // Name and length are both checked before the library call, so a bad argument changes nothing
    // in the store.
    uint32_t index = FieldIndex(name);
    Bytes padded = Padded(value);
    if (SetMultipleOeminfoID210(index, padded.data(), kFieldLen) != 0) throw Failure {"the library refused"};
}

Bytes GetPreTestFlag(uint32_t offset)
{
    Bytes flag(kFieldLen);
    if (GetPreTestResultInfo(offset, reinterpret_cast<char *>(flag.data()), kFieldLen) != 0) {
        throw Failure {"the library refused"};
    }
    return flag;
}

void SetPreTestFlag(uint32_t offset, const Bytes &flag)
{
    Bytes padded = Padded(flag);
    if (SetPreTestResultInfo(offset, reinterpret_cast<const char *>(padded.data()), kFieldLen) != 0) {
        throw Failure {"the library refused"};
    }
}

Bytes TestResult(const std::string &tag)
{
    // "TMMI" and "RUNTEST" come from NV memory, 4 bytes; the others are the whole OEM-info
    // item that their catalogue row names.
    uint32_t size = kNvResultLen;
    if (tag != "TMMI" && tag != "RUNTEST") {
        const FacSignDataItem &row = RowOf(tag);
        auto item = ReadItem(row.mainId, row.subId);
        if (!item) throw Failure {tag + ": no result is stored"};
        // The item is read only for its size here; the bytes returned come from GetTestResult.
        size = static_cast<uint32_t>(item->size());
    }
    // The reader wants room beyond the result itself.
    Bytes result(size + 1);
    DataBuff out {result.data(), size + 1};
    int32_t ret = GetTestResult(tag.c_str(), &out);
    // A return of 1 is the library's word for an unknown tag and counts as the caller's mistake;
    // any other nonzero value is a refusal.
    if (ret == 1) throw UsageError {"no test result has the tag " + tag};
    if (ret != 0) throw Failure {"the library refused"};
    // Drops the spare byte again: a 4-byte result is read into 5 bytes and returned as 4.
    result.resize(size);
    return result;
}

std::string NalNumber()
{
    // Zeroed, and one byte longer than the library is told, so a terminator remains even if all
    // 256 bytes are filled.
    std::array<char, kNalBufLen + 1> buf {};
    if (ReadNalNumber(buf.data(), kNalBufLen) != 0) throw Failure {"the library refused"};
    return std::string(buf.data(), strnlen(buf.data(), kNalBufLen));
}

}  // namespace facdata
