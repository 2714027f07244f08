// Hex text and bytes, both ways: single passes through constant tables that allocate
// nothing. Writing packed text also goes sixteen bytes at a time, which is several times
// faster than the table (bench/hex_bench.cpp).
#include "hex.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "common/log.h"
#include "zuvevuzevirerer_shared.h"

namespace zuv {
namespace {

// Largest byte count the packed conversions take.
constexpr uint32_t kMaxPackedBytes = 0x6000;
constexpr uint8_t kNotADigit = 0xFF;

constexpr std::array<uint8_t, 256> MakeNibbleTable()
{
    std::array<uint8_t, 256> table {};
    for (auto &entry : table) entry = kNotADigit;
    for (int c = 0; c < 10; ++c) table['0' + c] = static_cast<uint8_t>(c);
    for (int c = 0; c < 6; ++c) {
        table['a' + c] = static_cast<uint8_t>(10 + c);
        table['A' + c] = static_cast<uint8_t>(10 + c);
    }
    return table;
}

// Both digits of every byte value.
constexpr std::array<std::array<char, 2>, 256> MakePairTable(const char *digits)
{
    std::array<std::array<char, 2>, 256> table {};
    for (size_t b = 0; b < table.size(); ++b) table[b] = {digits[b >> 4], digits[b & 0xF]};
    return table;
}

constexpr auto kNibble = MakeNibbleTable();
constexpr auto kLowerPairs = MakePairTable("0123456789abcdef");
constexpr auto kUpperPairs = MakePairTable("0123456789ABCDEF");

// Sixteen bytes at a time in vector registers (plain GCC vector types, so any target,
// AArch64 included): split into nibbles, turn each into its digit, interleave high and low.
using Bytes16 = uint8_t __attribute__((vector_size(16)));

// 0-9 give '0'-'9'; 10-15 move on by `letterStep` to 'a'-'f' or 'A'-'F'.
inline Bytes16 Digits(Bytes16 nibbles, uint8_t letterStep)
{
    Bytes16 letter = reinterpret_cast<Bytes16>(nibbles > 9) & letterStep;
    return nibbles + '0' + letter;
}

constexpr uint8_t kLowerStep = 'a' - '0' - 10;

inline void WriteLowerPairs16(const uint8_t *in, char *out)
{
    Bytes16 bytes;
    std::memcpy(&bytes, in, sizeof(bytes));
    Bytes16 high = Digits(bytes >> 4, kLowerStep);
    Bytes16 low = Digits(bytes & 0xF, kLowerStep);
    Bytes16 first = __builtin_shufflevector(high, low, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    Bytes16 second = __builtin_shufflevector(high, low, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
    std::memcpy(out, &first, sizeof(first));
    std::memcpy(out + sizeof(first), &second, sizeof(second));
}

// Leaves `value` as it was when `c` is not a hex digit.
inline int32_t ConvertCharToBin(char c, uint8_t &value)
{
    uint8_t nibble = kNibble[static_cast<uint8_t>(c)];
    if (nibble == kNotADigit) [[unlikely]] {
        ZUV_LOGE(kTagChipset, "%{public}s: bad charValue %{public}c\n", "ConvertCharToBin", c);
        return -1;
    }
    value = nibble;
    return 0;
}

// A bad digit reads as 0 here: spaced text is for display and is taken leniently.
inline uint8_t LenientNibble(char c)
{
    uint8_t nibble = kNibble[static_cast<uint8_t>(c)];
    return nibble == kNotADigit ? 0 : nibble;
}

// Logs why byte `i` failed. The nibbles reported are those held from the previous byte
// (0 before byte 0), since a failed digit leaves its nibble unchanged.
[[gnu::cold, gnu::noinline]] void ReportBadDigit(const char *str, const uint8_t *num, uint32_t i)
{
    uint8_t high = i == 0 ? 0 : num[i - 1] >> 4;
    uint8_t low = i == 0 ? 0 : num[i - 1] & 0xF;
    if (ConvertCharToBin(str[2 * i], high) != 0) {
        ZUV_LOGE(kTagChipset, "%{public}s: get highByte %{public}d fail, idxNum %{public}u\n", "ConvertStringToBin",
                 high, i);
    } else if (ConvertCharToBin(str[2 * i + 1], low) != 0) {
        ZUV_LOGE(kTagChipset, "%{public}s: get lowByte %{public}d fail, idxNum %{public}u\n", "ConvertStringToBin", low,
                 i);
    }
}

void LogStringToBinParams(uint32_t numLen, uint32_t strLen)
{
    ZUV_LOGE(kTagChipset, "%{public}s: parameter invalid, numLen %{public}u, strLen %{public}u\n", "ConvertStringToBin",
             numLen, strLen);
}

}  // namespace

int32_t CheckStringToBinLen(uint32_t strLen, uint32_t numLen)
{
    if (numLen == 0 || numLen > kMaxPackedBytes || strLen < 2 * numLen) {
        LogStringToBinParams(numLen, strLen);
        return -1;
    }
    return 0;
}

}  // namespace zuv

using namespace zuv;

extern "C" {

int32_t ConvertBinToString(const uint8_t *num, uint32_t numLen, char *str, uint32_t strLen)
{
    if (numLen == 0 || num == nullptr || str == nullptr || numLen > kMaxPackedBytes || strLen < 2 * numLen) {
        ZUV_LOGE(kTagChipset, "%{public}s: parameter invalid, numLen %{public}u, strLen %{public}u\n",
                 "ConvertBinToString", numLen, strLen);
        return -1;
    }
    uint32_t i = 0;
    for (; i + sizeof(Bytes16) <= numLen; i += sizeof(Bytes16)) WriteLowerPairs16(num + i, str + 2 * i);
    for (; i < numLen; ++i) std::memcpy(str + 2 * i, kLowerPairs[num[i]].data(), 2);
    return 0;
}

int32_t ConvertStringToBin(const char *str, uint32_t strLen, uint8_t *num, uint32_t numLen)
{
    if (str == nullptr || num == nullptr) {
        LogStringToBinParams(numLen, strLen);
        return -1;
    }
    if (CheckStringToBinLen(strLen, numLen) != 0) return -1;
    for (uint32_t i = 0; i < numLen; ++i) {
        uint8_t high = kNibble[static_cast<uint8_t>(str[2 * i])];
        uint8_t low = kNibble[static_cast<uint8_t>(str[2 * i + 1])];
        if ((high | low) > 0xF) [[unlikely]] {  // either is kNotADigit
            ReportBadDigit(str, num, i);
            return -1;
        }
        num[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return 0;
}

uint32_t HexToString(const uint8_t *src, char *dst, uint32_t srcSize, uint32_t dstSize)
{
    if (src == nullptr || dst == nullptr || srcSize == 0 || dstSize == 0) {
        ZUV_LOGE(kTagChipset, "%{public}s: The src or dst is NULL, srcSize %{public}u, dstSize %{public}u\n",
                 "HexToString", srcSize, dstSize);
        return 0;
    }
    // Whole "XY " groups only, with room left for the NUL.
    uint32_t count = srcSize < (dstSize - 1) / 3 ? srcSize : (dstSize - 1) / 3;
    for (uint32_t i = 0; i < count; ++i) {
        std::memcpy(dst + 3 * i, kUpperPairs[src[i]].data(), 2);
        dst[3 * i + 2] = ' ';
    }
    dst[3 * count] = '\0';
    // The length without the trailing blank; wraps to 0xFFFFFFFF when nothing fitted.
    return 3 * count - 1;
}

uint32_t StringToHex(const char *src, uint8_t *dst, uint32_t srcSize, uint32_t dstSize)
{
    if (src == nullptr || dst == nullptr || srcSize == 0 || dstSize == 0) {
        ZUV_LOGE(kTagChipset, "%{public}s: The src or dst is NULL, srcSize %{public}u, dstSize %{public}u\n",
                 "StringToHex", srcSize, dstSize);
        return 0;
    }
    // Groups of high digit, low digit and a separator that is never looked at.
    uint32_t groups = srcSize / 3 + (srcSize % 3 != 0 ? 1 : 0);
    uint32_t count = groups < dstSize ? groups : dstSize;
    for (uint32_t i = 0; i < count; ++i) {
        size_t j = size_t {3} * i;
        uint8_t high = LenientNibble(src[j]);
        uint8_t low = j + 1 < srcSize ? LenientNibble(src[j + 1]) : 0;
        dst[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return count;
}

}  // extern "C"
