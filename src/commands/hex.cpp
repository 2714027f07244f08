// Hex text and bytes, both ways. These run on every command check, so each is a single
// pass, sixteen bytes at a time where the text allows, and allocates nothing.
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

// Both digits of every byte value, for the bytes after the last whole block.
constexpr std::array<std::array<char, 2>, 256> MakePairTable(const char *digits)
{
    std::array<std::array<char, 2>, 256> table {};
    for (size_t b = 0; b < table.size(); ++b) table[b] = {digits[b >> 4], digits[b & 0xF]};
    return table;
}

constexpr auto kNibble = MakeNibbleTable();
constexpr auto kLowerPairs = MakePairTable("0123456789abcdef");
constexpr auto kUpperPairs = MakePairTable("0123456789ABCDEF");

// Sixteen bytes at a time in vector registers (plain GCC vector types, so any target):
// split into nibbles, turn each into its digit, interleave high and low.
using Bytes16 = uint8_t __attribute__((vector_size(16)));

// 0-9 give '0'-'9'; 10-15 move on by `letterStep` to 'a'-'f' or 'A'-'F'.
inline Bytes16 Digits(Bytes16 nibbles, uint8_t letterStep)
{
    Bytes16 letter = reinterpret_cast<Bytes16>(nibbles > 9) & letterStep;
    return nibbles + '0' + letter;
}

constexpr uint8_t kLowerStep = 'a' - '0' - 10;
constexpr uint8_t kUpperStep = 'A' - '0' - 10;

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

// A general byte shuffle is one instruction from SSSE3 on (and on every AArch64); the
// x86-64 baseline lacks it, so there the spaced writer also comes in an SSSE3 build,
// picked once when the library is loaded. Not under ThreadSanitizer: the loader runs the
// picker before the sanitizer's runtime is up, and its instrumented entry crashes.
// gcc names ThreadSanitizer with a macro, clang through __has_feature.
#if defined(__SANITIZE_THREAD__)
#define ZUV_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZUV_THREAD_SANITIZER 1
#endif
#endif
#if defined(__x86_64__) && !defined(ZUV_THREAD_SANITIZER)
#define ZUV_SHUFFLE_CLONES __attribute__((target_clones("default", "ssse3")))
#else
#define ZUV_SHUFFLE_CLONES
#endif

// Puts a blank wherever `blanks` has one.
inline void StoreWithBlanks(Bytes16 chars, Bytes16 blanks, char *out)
{
    Bytes16 text = (chars & reinterpret_cast<Bytes16>(blanks == 0)) | blanks;
    std::memcpy(out, &text, sizeof(text));
}

// Sixteen bytes at a time into 48 characters of spaced text, "XY " each: three vectors,
// each taking high digits (lanes 0-15) and low digits (16-31) and a blank in every third
// place. Returns how many bytes it did.
ZUV_SHUFFLE_CLONES uint32_t WriteGroups(const uint8_t *in, uint32_t count, char *out)
{
    constexpr uint8_t B = ' ';
    constexpr Bytes16 kBlanks0 = {0, 0, B, 0, 0, B, 0, 0, B, 0, 0, B, 0, 0, B, 0};
    constexpr Bytes16 kBlanks1 = {0, B, 0, 0, B, 0, 0, B, 0, 0, B, 0, 0, B, 0, 0};
    constexpr Bytes16 kBlanks2 = {B, 0, 0, B, 0, 0, B, 0, 0, B, 0, 0, B, 0, 0, B};
    uint32_t done = 0;
    for (; done + sizeof(Bytes16) <= count; done += sizeof(Bytes16), in += sizeof(Bytes16), out += 48) {
        Bytes16 bytes;
        std::memcpy(&bytes, in, sizeof(bytes));
        Bytes16 high = Digits(bytes >> 4, kUpperStep);
        Bytes16 low = Digits(bytes & 0xF, kUpperStep);
        // A blank's lane takes lane 0 and is then replaced.
        StoreWithBlanks(__builtin_shufflevector(high, low, 0, 16, 0, 1, 17, 0, 2, 18, 0, 3, 19, 0, 4, 20, 0, 5),
                        kBlanks0, out);
        StoreWithBlanks(__builtin_shufflevector(high, low, 21, 0, 6, 22, 0, 7, 23, 0, 8, 24, 0, 9, 25, 0, 10, 26),
                        kBlanks1, out + 16);
        StoreWithBlanks(__builtin_shufflevector(high, low, 0, 11, 27, 0, 12, 28, 0, 13, 29, 0, 14, 30, 0, 15, 31, 0),
                        kBlanks2, out + 32);
    }
    return done;
}

// Thirty-two digits into sixteen bytes; false, with nothing written, when any of them is
// not a hex digit.
inline bool ReadPairs16(const char *in, uint8_t *out)
{
    Bytes16 text[2];
    std::memcpy(text, in, sizeof(text));
    Bytes16 nibbles[2];
    Bytes16 bad {};
    for (int k = 0; k < 2; ++k) {
        Bytes16 digit = text[k] - '0';
        Bytes16 letter = (text[k] | 0x20) - 'a';  // folds upper case onto lower
        auto isDigit = reinterpret_cast<Bytes16>(digit < 10);
        auto isLetter = reinterpret_cast<Bytes16>(letter < 6);
        nibbles[k] = (digit & isDigit) | ((letter + 10) & isLetter);
        bad |= ~(isDigit | isLetter);
    }
    uint64_t halves[2];
    std::memcpy(halves, &bad, sizeof(halves));
    if ((halves[0] | halves[1]) != 0) return false;
    Bytes16 high = __builtin_shufflevector(nibbles[0], nibbles[1], 0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26,
                                           28, 30);
    Bytes16 low = __builtin_shufflevector(nibbles[0], nibbles[1], 1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27,
                                          29, 31);
    Bytes16 bytes = (high << 4) | low;
    std::memcpy(out, &bytes, sizeof(bytes));
    return true;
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
        ZUV_LOGE(kTagChipset, "%{public}s: get lowByte %{public}d fail, idxNum %{public}u\n", "ConvertStringToBin",
                 low, i);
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
    uint32_t i = 0;
    // Whole blocks while they are clean; the bytewise loop finds and reports a bad digit.
    while (i + sizeof(Bytes16) <= numLen && ReadPairs16(str + 2 * i, num + i)) i += sizeof(Bytes16);
    for (; i < numLen; ++i) {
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
    for (uint32_t i = WriteGroups(src, count, dst); i < count; ++i) {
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
