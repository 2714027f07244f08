// Hex text of bytes and back: two digits a byte, most significant first. Header-only and
// free of OpenSSL, so that the simulated services can share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zuvfactory {

// The value of one hex digit, either case; -1 for any other character.
constexpr int HexNibble(uint8_t c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes exactly `out.size()` bytes from the first 2 * out.size() characters of `text`.
// False when `text` is shorter or one of those characters is not a hex digit.
constexpr bool DecodeHexInto(std::span<const uint8_t> text, std::span<uint8_t> out)
{
    if (text.size() / 2 < out.size()) return false;
    for (size_t i = 0; i < out.size(); ++i) {
        int high = HexNibble(text[2 * i]);
        int low = HexNibble(text[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        out[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return true;
}

// The bytes of an even-length hex text; nothing when its length is odd or a character is
// not a hex digit.
inline std::optional<std::vector<uint8_t>> DecodeHex(std::span<const uint8_t> text)
{
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<uint8_t> bytes(text.size() / 2);
    if (!DecodeHexInto(text, bytes)) return std::nullopt;
    return bytes;
}

inline std::optional<std::vector<uint8_t>> DecodeHex(std::string_view text)
{
    return DecodeHex(std::span(reinterpret_cast<const uint8_t *>(text.data()), text.size()));
}

// Hex text of the bytes, lower case unless `upper`.
inline std::string HexOf(std::span<const uint8_t> bytes, bool upper = false)
{
    const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        hex.push_back(digits[b >> 4]);
        hex.push_back(digits[b & 15]);
    }
    return hex;
}

}  // namespace zuvfactory
