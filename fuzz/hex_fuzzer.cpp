// The four hex conversions against a plain reading of their formats, and their round
// trips: bytes to packed text and back, bytes to spaced text and back, give the bytes.
#include <algorithm>
#include <cstring>
#include <string>

#include "fuzz_device.h"
#include "zuvevuzevirerer_shared.h"

namespace {

using zuvfuzz::Bytes;
using zuvfuzz::Require;

// Longest input taken, 24576 bytes. The largest size derived from it, 3 * n + 1 = 73729, stays far
// inside 32 bits.
constexpr uint32_t kMaxPacked = 0x6000;

// The value of one hex digit in either case, or -1. Callers must test for -1 before shifting or
// combining the result.
int Nibble(uint8_t c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string Packed(const uint8_t *data, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < n; ++i) text += {digits[data[i] >> 4], digits[data[i] & 15]};
    return text;
}

// Every byte gets a blank after it, the last one too: 0A FF becomes "0A FF ", six characters.
std::string Spaced(const uint8_t *data, size_t n)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (size_t i = 0; i < n; ++i) text += {digits[data[i] >> 4], digits[data[i] & 15], ' '};
    return text;
}

// Needs n of at least 1, since 2 * n - 1 would wrap at 0.
void PackedRoundTrip(const uint8_t *data, uint32_t n)
{
    std::string text(2 * n, '?');
    Require(ConvertBinToString(data, n, text.data(), 2 * n) == 0, "packed text written");
    Require(text == Packed(data, n), "packed text is two lower-case digits a byte");
    // The read below uses the text as this refused call leaves it, so a refusal that changed a
    // digit would break the round trip.
    Require(ConvertBinToString(data, n, text.data(), 2 * n - 1) == -1, "a short text buffer is refused");
    Bytes back(n, 0x5A);
    Require(ConvertStringToBin(text.data(), 2 * n, back.data(), n) == 0, "packed text read");
    Require(std::equal(back.begin(), back.end(), data), "packed round trip");
}

// The input as text: bytes only when every digit of the first 2 * numLen is hex.
void PackedFromText(const uint8_t *data, uint32_t size)
{
    // An odd last character is passed on in size but not judged: "0aFfz" gives numLen 2, four
    // digits checked, and the bytes 0A FF.
    uint32_t numLen = std::min(size / 2, kMaxPacked);
    if (numLen == 0) return;
    Bytes got(numLen, 0x5A);
    int32_t ret = ConvertStringToBin(reinterpret_cast<const char *>(data), size, got.data(), numLen);
    bool clean = true;
    for (uint32_t i = 0; i < 2 * numLen && clean; ++i) clean = Nibble(data[i]) >= 0;
    Require(ret == (clean ? 0 : -1), "text reads exactly when hex");
    if (!clean) return;
    for (uint32_t i = 0; i < numLen; ++i) {
        Require(got[i] == (Nibble(data[2 * i]) << 4 | Nibble(data[2 * i + 1])), "bytes of the text");
    }
}

void SpacedRoundTrip(const uint8_t *data, uint32_t n)
{
    // Room for all groups, then room for only some: whole groups and a NUL, never more.
    for (uint32_t dstSize : {3 * n + 1, 3 * n, n + 1}) {
        // Eight '#' beyond the stated room reveal a write past it.
        std::string text(dstSize + 8, '#');
        uint32_t len = HexToString(data, text.data(), n, dstSize);
        // One character is kept for the NUL. With n = 4 the rooms 13, 12 and 5 hold 4, 3 and 1
        // groups.
        uint32_t count = std::min(n, (dstSize - 1) / 3);
        // The last blank is in the buffer but not in the length. With no group, the unsigned sum
        // wraps and 0xFFFFFFFF is expected.
        Require(len == 3 * count - 1, "spaced length without the last blank");
        Require(text.compare(0, 3 * count, Spaced(data, count)) == 0 && text[3 * count] == '\0',
                "spaced text of whole groups");
        Require(text.find_first_not_of('#', 3 * count + 1) == std::string::npos, "nothing written past the NUL");
        if (count == 0) continue;
        Bytes back(count + 1, 0x5A);
        Require(StringToHex(text.data(), back.data(), 3 * count, count) == count, "spaced text read");
        Require(std::equal(back.begin(), back.begin() + count, data) && back[count] == 0x5A, "spaced round trip");
    }
}

// The input as spaced text: a byte every three characters, a bad digit reading as 0.
void SpacedFromText(const uint8_t *data, uint32_t size, uint32_t dstSize)
{
    Bytes got(dstSize + 1, 0x5A);
    uint32_t count = StringToHex(reinterpret_cast<const char *>(data), got.data(), size, dstSize);
    // Rounded up, because a cut last group still gives a byte: "41 7" is two groups and reads as
    // 41 70.
    uint32_t groups = (size + 2) / 3;
    Require(count == std::min(groups, dstSize), "one byte a group, within the room");
    Require(got[count] == 0x5A, "nothing written past the bytes");
    for (uint32_t i = 0; i < count; ++i) {
        int high = Nibble(data[3 * i]);
        int low = 3 * i + 1 < size ? Nibble(data[3 * i + 1]) : 0;
        Require(got[i] == ((high < 0 ? 0 : high) << 4 | (low < 0 ? 0 : low)), "bytes of the spaced text");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Making the device is what points the log at /dev/null, so it happens before the first input.
    zuvfuzz::Device({});  // quiet logs
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // An empty input has no data[0] and breaks the n >= 1 rule of the round trips.
    if (size == 0 || size > kMaxPacked) return 0;
    auto n = static_cast<uint32_t>(size);
    PackedRoundTrip(data, n);
    PackedFromText(data, n);
    SpacedRoundTrip(data, n);
    SpacedFromText(data, n, n);
    // Again with room for only 1 to 8 bytes, so that the room can be the limit: 30 characters
    // starting with 0x0A have 10 groups but room for 3.
    SpacedFromText(data, n, 1 + data[0] % 8);
    return 0;
}
