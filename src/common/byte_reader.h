// A cursor over untrusted bytes. Every read checks its length against what remains in one
// place, and a read that does not fit moves nothing and yields nothing, so no caller can
// step past the end or wrap an offset. Callers that owe a log line for a short input test
// `Remaining()` themselves first; the cursor's own check is the backstop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zuv {

class ByteReader {
public:
    constexpr ByteReader() = default;
    constexpr explicit ByteReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    constexpr ByteReader(const uint8_t *data, size_t len) : bytes_(data, len) {}

    constexpr size_t Remaining() const { return bytes_.size() - offset_; }
    // Bytes taken since the start.
    constexpr size_t Offset() const { return offset_; }

    // The next `n` bytes.
    constexpr bool Take(size_t n, std::span<const uint8_t> *out)
    {
        if (n > Remaining()) return false;
        *out = bytes_.subspan(offset_, n);
        offset_ += n;
        return true;
    }

    constexpr bool Skip(size_t n)
    {
        std::span<const uint8_t> skipped;
        return Take(n, &skipped);
    }

    // The next `n` bytes as a cursor of their own.
    constexpr bool TakeReader(size_t n, ByteReader *out)
    {
        std::span<const uint8_t> bytes;
        if (!Take(n, &bytes)) return false;
        *out = ByteReader(bytes);
        return true;
    }

    constexpr bool TakeByte(uint8_t *out)
    {
        std::span<const uint8_t> byte;
        if (!Take(1, &byte)) return false;
        *out = byte[0];
        return true;
    }

    // An unsigned 16-bit number, least significant byte first.
    constexpr bool TakeLe16(uint16_t *out)
    {
        std::span<const uint8_t> two;
        if (!Take(2, &two)) return false;
        *out = static_cast<uint16_t>(two[0] | two[1] << 8);
        return true;
    }

    // A little-endian 16-bit length and that many bytes after it; nothing is taken when
    // either does not fit.
    constexpr bool TakeLe16Prefixed(std::span<const uint8_t> *out)
    {
        ByteReader probe = *this;
        uint16_t len = 0;
        if (!probe.TakeLe16(&len) || !probe.Take(len, out)) return false;
        *this = probe;
        return true;
    }

    // The bytes before the next NUL, which is taken too but not included; nothing is taken
    // when no NUL remains.
    constexpr bool TakeUntilNul(std::span<const uint8_t> *out)
    {
        for (size_t i = offset_; i < bytes_.size(); ++i) {
            if (bytes_[i] == 0) {
                *out = bytes_.subspan(offset_, i - offset_);
                offset_ = i + 1;
                return true;
            }
        }
        return false;
    }

    // Everything not yet taken; the cursor does not move.
    constexpr std::span<const uint8_t> Rest() const { return bytes_.subspan(offset_); }

private:
    std::span<const uint8_t> bytes_;
    size_t offset_ = 0;
};

}  // namespace zuv
