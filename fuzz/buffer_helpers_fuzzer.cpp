// HalTrimBuff and BinarySearchValue on arbitrary input, against plain readings of their
// contracts. Byte 0 picks the function (bit 0) and, for the search, whether the table's
// keys are put in order first (bit 1); the next bytes give the sizes, the rest the data.
#include <algorithm>
#include <cstring>
#include <vector>

#include "fuzz_device.h"
#include "zuvevuzevirerer_shared.h"

namespace {

using zuvfuzz::Bytes;
using zuvfuzz::Require;

constexpr bool IsBlank(uint8_t c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Bytes 1-2: maxTrimLen. The source is the rest, given a terminator only where the
// function may look for one, so that a read past index maxTrimLen is out of bounds.
void Trim(const uint8_t *data, size_t size)
{
    if (size < 3) return;
    const uint32_t maxTrimLen = (data[1] | data[2] << 8) % 2048;
    std::vector<char> src(data + 3, data + size);
    if (src.size() <= maxTrimLen) src.push_back('\0');
    std::vector<char> dst(size_t {maxTrimLen} + 1, '\0');
    char *ret = HalTrimBuff(src.data(), dst.data(), maxTrimLen);
    if (maxTrimLen == 0) {
        Require(ret == nullptr && std::all_of(dst.begin(), dst.end(), [](char c) { return c == 0; }),
                "maxTrimLen 0 is refused");
        return;
    }
    Require(ret == dst.data(), "returns the destination");
    std::vector<char> expected;
    for (size_t i = 0; i <= maxTrimLen && src[i] != '\0'; ++i) {
        if (!IsBlank(static_cast<uint8_t>(src[i]))) expected.push_back(src[i]);
    }
    Require(std::equal(expected.begin(), expected.end(), dst.begin()), "the characters that are not blank");
    Require(std::all_of(dst.begin() + static_cast<long>(expected.size()), dst.end(), [](char c) { return c == 0; }),
            "nothing more is written");
}

// Byte 1: elementSize (0-15); bytes 2-5: the aim; the rest: the records.
void Search(const uint8_t *data, size_t size, bool sortKeys)
{
    if (size < 6) return;
    const uint32_t elementSize = data[1] % 16;
    uint32_t aim = 0;
    std::memcpy(&aim, data + 2, sizeof(aim));
    Bytes table(data + 6, data + size);
    const uint32_t count = elementSize == 0 ? 0 : static_cast<uint32_t>(table.size() / elementSize);
    table.resize(size_t {count} * elementSize);  // exactly the records: a read past them is caught
    auto key = [&](size_t i) {
        uint32_t k = 0;
        std::memcpy(&k, table.data() + i * elementSize, sizeof(k));
        return k;
    };
    if (sortKeys && elementSize >= 4) {
        std::vector<uint32_t> keys;
        for (size_t i = 0; i < count; ++i) keys.push_back(key(i));
        std::sort(keys.begin(), keys.end());
        for (size_t i = 0; i < count; ++i) std::memcpy(table.data() + i * elementSize, &keys[i], sizeof(uint32_t));
    }
    int32_t ret = BinarySearchValue(aim, table.empty() ? data : table.data(), count, elementSize);
    if (count == 0 || elementSize < 4) {
        Require(ret == -1, "bad table refused");
        return;
    }
    Require(ret >= -1 && ret < static_cast<int32_t>(count), "an index of the table or -1");
    if (ret >= 0) Require(key(static_cast<size_t>(ret)) == aim, "the found record holds the aim");
    if (sortKeys) {
        bool present = false;
        for (size_t i = 0; i < count; ++i) present = present || key(i) == aim;
        Require((ret >= 0) == present, "a sorted table: found exactly when present");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    zuvfuzz::Device({});  // quiet logs
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > 8192) return 0;
    if ((data[0] & 1) == 0) {
        Trim(data, size);
    } else {
        Search(data, size, (data[0] & 2) != 0);
    }
    return 0;
}
