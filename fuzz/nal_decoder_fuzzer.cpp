// The NAL decoder over arbitrary text and output sizes, against a plain reading of the
// format: pairs of hex digits, either case, each naming one of the 64 characters of the
// table (digits, comma, hyphen, Latin letters); a zero byte ends the text. Bytes 0 and 1
// give the output's length, the rest is the text.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <string_view>

#include "fuzz_device.h"
#include "signed/nal_reader.h"

namespace {

using zuvfuzz::Bytes;
using zuvfuzz::Require;

constexpr uint8_t kUntouched = 0xA5;

std::optional<char> Character(char high, char low)
{
    if (!std::isxdigit(static_cast<unsigned char>(high)) || !std::isxdigit(static_cast<unsigned char>(low))) {
        return std::nullopt;
    }
    const char pair[3] = {high, low, '\0'};
    auto c = static_cast<char>(std::stoul(pair, nullptr, 16));
    if (std::isdigit(static_cast<unsigned char>(c)) || std::isalpha(static_cast<unsigned char>(c)) || c == ',' ||
        c == '-') {
        return c;
    }
    return std::nullopt;
}

struct Decoded {
    int32_t ret;
    Bytes chars;
};

// The walk: two characters at a time while below both lengths, a lone last character
// paired with a zero.
Decoded Reference(const char *src, uint32_t strLen, uint32_t numLen)
{
    if (uint64_t {numLen} * 2 < strLen) return {-1, {}};
    Decoded out {0, {}};
    for (uint64_t i = 0; i < numLen && i < strLen; i += 2) {
        if (src[i] == '\0') return out;
        std::optional<char> c = Character(src[i], i + 1 < strLen ? src[i + 1] : '\0');
        if (!c) {
            out.ret = -1;
            return out;
        }
        out.chars.push_back(static_cast<uint8_t>(*c));
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    zuvfuzz::Device({});  // quiet logs
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2 || size > 4096) return 0;
    const uint32_t numLen = (data[0] | data[1] << 8) % 512;
    const std::string_view text(reinterpret_cast<const char *>(data + 2), size - 2);
    const auto strLen = static_cast<uint32_t>(text.size());
    Bytes num(numLen, kUntouched);
    uint32_t decoded = 0xDEAD;
    int32_t ret =
        zuv::ConvertAllStringToBin(text.data(), strLen, reinterpret_cast<char *>(num.data()), numLen, &decoded);
    const Decoded expected = Reference(text.data(), strLen, numLen);
    Require(ret == expected.ret, "decodes exactly the table's characters");
    if (uint64_t {numLen} * 2 < strLen) {
        Require(decoded == 0xDEAD, "nothing reported for a short output");
    } else {
        // Also on failure: the characters before the failing pair stay written.
        Require(decoded == expected.chars.size(), "count of characters");
        Require(std::equal(expected.chars.begin(), expected.chars.end(), num.begin()), "characters");
    }
    size_t written = decoded == 0xDEAD ? 0 : decoded;
    Require(std::all_of(num.begin() + static_cast<long>(written), num.end(), [](uint8_t b) { return b == kUntouched; }),
            "nothing written past the characters");
    return 0;
}
