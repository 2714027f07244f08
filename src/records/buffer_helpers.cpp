// Small helpers for factory programs: the NAL character table, a binary search over
// keyed records, white-space trimming, an age-guarded OEM-info read and a sleep.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "common/log.h"
#include "oeminfo_shared.h"
#include "zuvevuzevirerer_shared.h"

using namespace zuv;

// The order of the rows is part of the interface: digits, comma, hyphen, A to Z, a to z.
SrcTableItem g_srcTable[64] = {
    {"30", 0x30}, {"31", 0x31}, {"32", 0x32}, {"33", 0x33}, {"34", 0x34}, {"35", 0x35}, {"36", 0x36}, {"37", 0x37},
    {"38", 0x38}, {"39", 0x39}, {"2c", 0x2C}, {"2d", 0x2D}, {"41", 0x41}, {"42", 0x42}, {"43", 0x43}, {"44", 0x44},
    {"45", 0x45}, {"46", 0x46}, {"47", 0x47}, {"48", 0x48}, {"49", 0x49}, {"4a", 0x4A}, {"4b", 0x4B}, {"4c", 0x4C},
    {"4d", 0x4D}, {"4e", 0x4E}, {"4f", 0x4F}, {"50", 0x50}, {"51", 0x51}, {"52", 0x52}, {"53", 0x53}, {"54", 0x54},
    {"55", 0x55}, {"56", 0x56}, {"57", 0x57}, {"58", 0x58}, {"59", 0x59}, {"5a", 0x5A}, {"61", 0x61}, {"62", 0x62},
    {"63", 0x63}, {"64", 0x64}, {"65", 0x65}, {"66", 0x66}, {"67", 0x67}, {"68", 0x68}, {"69", 0x69}, {"6a", 0x6A},
    {"6b", 0x6B}, {"6c", 0x6C}, {"6d", 0x6D}, {"6e", 0x6E}, {"6f", 0x6F}, {"70", 0x70}, {"71", 0x71}, {"72", 0x72},
    {"73", 0x73}, {"74", 0x74}, {"75", 0x75}, {"76", 0x76}, {"77", 0x77}, {"78", 0x78}, {"79", 0x79}, {"7a", 0x7A},
};

namespace {

constexpr uint32_t kKeyLen = sizeof(uint32_t);

// Records may start at any byte: the key is copied out rather than dereferenced.
uint32_t KeyAt(const uint8_t *table, size_t index, uint32_t elementSize)
{
    uint32_t key = 0;
    std::memcpy(&key, table + index * elementSize, sizeof(key));
    return key;
}

constexpr bool IsBlank(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

}  // namespace

extern "C" {

int32_t BinarySearchValue(uint32_t aim, const void *dataPtr, uint32_t size, uint32_t elementSize)
{
    if (dataPtr == nullptr || size == 0 || elementSize < kKeyLen) {
        ZUV_LOGE(kTagChipset, "%{public}s: bad paramter dataPtr size:%{public}d elementSize:%{public}d\n",
                 "BinarySearchValue", size, elementSize);
        return -1;
    }
    const auto *table = static_cast<const uint8_t *>(dataPtr);
    if (aim < KeyAt(table, 0, elementSize) || aim > KeyAt(table, size - 1, elementSize)) {
        ZUV_LOGE(kTagChipset, "%{public}s: bad paramter aim:%{public}u\n", "BinarySearchValue", aim);
        return -1;
    }
    // The inclusive range [low, high] and its midpoints pick which of equal keys is
    // found. 64-bit bounds keep the sum from wrapping; a range that would end below
    // index 0 is empty.
    uint64_t low = 0;
    uint64_t high = uint64_t {size} - 1;
    while (low <= high) {
        uint64_t mid = low + (high - low) / 2;
        uint32_t key = KeyAt(table, mid, elementSize);
        if (key < aim) {
            low = mid + 1;
        } else if (key > aim) {
            if (mid == 0) break;
            high = mid - 1;
        } else {
            // An index beyond the result's range cannot be reported.
            return mid <= INT32_MAX ? static_cast<int32_t>(mid) : -1;
        }
    }
    return -1;
}

char *HalTrimBuff(const char *src, char *dst, uint32_t maxTrimLen)
{
    if (src == nullptr || dst == nullptr || maxTrimLen == 0) {
        ZUV_LOGE(kTagChipset, "%{public}s: invalid params, maxTrimLen = %{public}u\n", "HalTrimBuff", maxTrimLen);
        return nullptr;
    }
    // Indices 0 to maxTrimLen inclusive: the caller's destination holds maxTrimLen + 1.
    char *out = dst;
    for (uint64_t i = 0; i <= maxTrimLen && src[i] != '\0'; ++i) {
        if (!IsBlank(src[i])) *out++ = src[i];
    }
    return dst;
}

int32_t HalOeminfoRead(uint32_t id, uint32_t len, uint8_t *buf)
{
    if (buf == nullptr) {
        ZUV_LOGE(kTagChipset, "%{public}s: parameter is invalid\n", "HalOeminfoRead");
        return -1;
    }
    uint32_t age = 0;
    if (OeminfoGetAge(id, sizeof(age), &age) != 0) {
        ZUV_LOGE(kTagChipset, "%{public}s: get oeminfo age id %{public}d fail\n", "HalOeminfoRead", id);
        return -1;
    }
    if (age == 0) return 0;  // never written: nothing to read
    if (OeminfoRead(id, len, buf) != 0) {
        ZUV_LOGE(kTagChipset, "%{public}s: read oeminfo id %{public}d fail, oeminfo_age: %{public}u\n",
                 "HalOeminfoRead", id, age);
        return -1;
    }
    return 0;
}

void SleepMsec(int64_t ms)
{
    timespec left {static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // extern "C"
