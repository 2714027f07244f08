// Bounds-checked memory and string routines.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "sec_shared.h"
#include "zuvsim.h"

namespace {

bool BadCapacity(size_t destMax)
{
    return destMax == 0 || destMax > SEC_MEM_MAX_LEN;
}

// Treats both ranges as half-open, so neighbours do not overlap: 8 bytes at 100 and 8 at 108 fail
// the second test, 108 < 108. Integers are compared because ordering unrelated pointers is not
// defined.
bool Overlap(const void *a, size_t aLen, const void *b, size_t bLen)
{
    auto x = reinterpret_cast<uintptr_t>(a);
    auto y = reinterpret_cast<uintptr_t>(b);
    return x < y + bLen && y < x + aLen;
}

}  // namespace

extern "C" {

int memcpy_s(void *dest, size_t destMax, const void *src, size_t count)
{
    int32_t forced = 0;
    if (zuvsim::Enter(ZUV_SIM_MEMCPY_S, &forced)) return forced;
    if (dest == nullptr || BadCapacity(destMax) || src == nullptr) return SEC_EINVAL;
    if (count > destMax) return SEC_ERANGE;
    if (count == 0) return EOK;
    if (Overlap(dest, count, src, count)) return SEC_EOVERLAP;
    std::memcpy(dest, src, count);
    return EOK;
}

int memset_s(void *dest, size_t destMax, int c, size_t count)
{
    int32_t forced = 0;
    if (zuvsim::Enter(ZUV_SIM_MEMSET_S, &forced)) return forced;
    if (dest == nullptr || BadCapacity(destMax)) return SEC_EINVAL;
    if (count > destMax) return SEC_ERANGE;
    std::memset(dest, c, count);
    return EOK;
}

// Copies up to `count` characters and terminates them, without strncpy's zero padding. Once `dest`
// and its capacity pass, each error leaves an empty string there. With destMax 4, three characters
// fit and four give SEC_ERANGE.
int strncpy_s(char *dest, size_t destMax, const char *src, size_t count)
{
    int32_t forced = 0;
    if (zuvsim::Enter(ZUV_SIM_STRNCPY_S, &forced)) return forced;
    if (dest == nullptr || BadCapacity(destMax)) return SEC_EINVAL;
    if (src == nullptr) {
        dest[0] = '\0';
        return SEC_EINVAL;
    }
    // Stops at `count`, so `src` needs no NUL within that many bytes.
    size_t length = strnlen(src, count);
    if (length >= destMax) {
        dest[0] = '\0';
        return SEC_ERANGE;
    }
    // The extra byte is the terminator, which would otherwise overwrite the first source byte when
    // `src` starts at `dest + length`.
    if (Overlap(dest, length + 1, src, length)) {
        dest[0] = '\0';
        return SEC_EOVERLAP;
    }
    std::memcpy(dest, src, length);
    dest[length] = '\0';
    return EOK;
}

int sprintf_s(char *dest, size_t destMax, const char *format, ...)
{
    int32_t forced = 0;
    // Success returns a length, so a forced value of 0 or more is turned into -1.
    if (zuvsim::Enter(ZUV_SIM_SPRINTF_S, &forced)) return forced < 0 ? forced : -1;
    if (dest == nullptr || BadCapacity(destMax) || format == nullptr) return -1;
    va_list args;
    va_start(args, format);
    // vsnprintf uses up the list it is given, so measuring takes a copy and `args` stays fresh for
    // the real write.
    va_list probe;
    va_copy(probe, args);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int needed = std::vsnprintf(nullptr, 0, format, probe);
    va_end(probe);
    // Measured first, so that a text that does not fit leaves the destination unchanged.
    int written = -1;
    // `needed` excludes the NUL: 8 characters need destMax 9.
    if (needed >= 0 && static_cast<size_t>(needed) < destMax) written = std::vsnprintf(dest, destMax, format, args);
#pragma GCC diagnostic pop
    va_end(args);
    return written;
}

}  // extern "C"
