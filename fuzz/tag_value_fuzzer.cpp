// One length-prefixed field of a stored record, read by AnalysisOeminfoForTagValue and by
// a plain reading of the format: one to three decimal digits (no leading "0") within the
// first four bytes, a NUL, then that many data bytes, all within the input. The two must
// agree on every input, and the field must be exactly the data.
#include <cstdlib>
#include <cstring>
#include <optional>

#include "fuzz_device.h"
#include "signed/record_reader.h"

namespace {

using zuvfuzz::Require;

struct Field {
    uint32_t prefixLen;
    uint32_t dataLen;
};

// The prefix alone: nullopt when it is malformed.
std::optional<Field> ReadPrefix(const uint8_t *data, size_t size)
{
    if (size < 4) return std::nullopt;
    uint32_t digits = 0;
    while (digits < 4 && data[digits] != 0) ++digits;
    if (digits < 1 || digits > 3 || data[0] == '0') return std::nullopt;
    uint32_t len = 0;
    for (uint32_t i = 0; i < digits; ++i) {
        if (data[i] < '0' || data[i] > '9') return std::nullopt;
        len = len * 10 + (data[i] - '0');
    }
    return Field {digits + 1, len};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    zuvfuzz::Device({});  // quiet logs
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 0xFFFF) return 0;
    const DataBuff in {const_cast<uint8_t *>(data), static_cast<uint32_t>(size)};
    DataBuff field {nullptr, 0xDEAD};
    uint32_t headerLen = 0xBEEF;
    int32_t ret = zuv::AnalysisOeminfoForTagValue(&field, &in, &headerLen);

    std::optional<Field> prefix = ReadPrefix(data, size);
    bool fits = prefix && prefix->prefixLen + prefix->dataLen <= size;
    Require(ret == (fits ? 0 : -1), "accepted exactly when well formed");
    // The prefix length is reported once the prefix has been read, also when the data overruns.
    Require(headerLen == (prefix ? prefix->prefixLen : 0xBEEF), "prefix length");
    if (ret != 0) {
        Require(field.buf == nullptr && field.bufLen == 0xDEAD, "field untouched on failure");
        return 0;
    }
    Require(field.buf != nullptr && field.bufLen == prefix->dataLen &&
                std::memcmp(field.buf, data + prefix->prefixLen, field.bufLen) == 0,
            "the field is the data");
    std::free(field.buf);
    return 0;
}
