// Logging for the whole library. Every format is placed in the library's own section of
// formats; a line goes to the platform log service with the format's offset in that
// section and the library's dictionary id, so the service can keep formats by reference.
// The format's conversions are checked against the arguments at compile time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "hilog.h"

namespace zuv {

enum class LogLevel : uint32_t {
    kInfo = LOG_LEVEL_INFO,
    kError = LOG_LEVEL_ERROR,
};

inline constexpr uint32_t kLogTypeCore = LOG_TYPE_CORE;
inline constexpr uint32_t kLogDomain = 0xD004803;

// Module tags.
inline constexpr char kTagRead[] = "FacSignedOperationRead";
inline constexpr char kTagCommon[] = "FacSignedOperationCommon";
inline constexpr char kTagChipset[] = "ZuvAvuzaraZezudo";

// First four bytes of this module's GNU build-id, most significant first; found once.
uint32_t LogDictId();
// Offset of a format within the section of formats.
uint32_t LogFormatOffset(const char *format);

namespace log_detail {

enum class Arg { kInt, kSize, kLong, kString, kPointer, kChar, kBad };

template <typename T>
consteval Arg Classify()
{
    using U = std::remove_cv_t<T>;
    if constexpr (std::is_same_v<U, bool>) {
        return Arg::kBad;
    } else if constexpr (std::is_pointer_v<U>) {
        using P = std::remove_cv_t<std::remove_pointer_t<U>>;
        return std::is_same_v<P, char> ? Arg::kString : Arg::kPointer;
    } else if constexpr (std::is_enum_v<U>) {
        return Arg::kBad;
    } else if constexpr (std::is_integral_v<U> && sizeof(U) <= sizeof(int)) {
        return Arg::kInt;  // promoted to int or unsigned int
    } else if constexpr (std::is_same_v<U, size_t> || std::is_same_v<U, ptrdiff_t>) {
        return Arg::kSize;
    } else if constexpr (std::is_integral_v<U> && sizeof(U) == sizeof(long)) {
        return Arg::kLong;
    } else {
        return Arg::kBad;
    }
}

void FormatDoesNotMatchArguments();  // never defined: calling it in a constant expression fails the build

// Walks "%{public}<length><conversion>" conversions and compares them with the arguments.
consteval void CheckFormat(const char *format, const Arg *args, size_t count)
{
    size_t used = 0;
    for (const char *p = format; *p != '\0'; ++p) {
        if (*p != '%') continue;
        ++p;
        if (*p == '%') continue;
        if (*p == '{') {
            while (*p != '\0' && *p != '}') ++p;
            if (*p == '\0') FormatDoesNotMatchArguments();
            ++p;
        }
        while (*p == '-' || *p == '0' || (*p >= '1' && *p <= '9') || *p == '.') ++p;
        Arg want = Arg::kBad;
        if (*p == 'z') {
            ++p;
            want = Arg::kSize;
        } else if (*p == 'l') {
            ++p;
            want = Arg::kLong;
        }
        switch (*p) {
            case 'd':
            case 'i':
            case 'u':
            case 'x':
            case 'X':
                if (want == Arg::kBad) want = Arg::kInt;
                break;
            case 's':
                if (want == Arg::kBad)
                    want = Arg::kString;
                else
                    FormatDoesNotMatchArguments();
                break;
            case 'p':
                if (want == Arg::kBad)
                    want = Arg::kPointer;
                else
                    FormatDoesNotMatchArguments();
                break;
            case 'c':
                if (want == Arg::kBad)
                    want = Arg::kInt;
                else
                    FormatDoesNotMatchArguments();
                break;
            default: FormatDoesNotMatchArguments();
        }
        if (used >= count || args[used] != want) FormatDoesNotMatchArguments();
        ++used;
    }
    if (used != count) FormatDoesNotMatchArguments();
}

template <typename... Args>
struct Format {
    const char *text;

    consteval Format(const char *format) : text(format)  // NOLINT: implicit by design
    {
        // One spare element, so that a format without arguments has an array too.
        constexpr Arg kinds[sizeof...(Args) + 1] = {Classify<Args>()..., Arg::kBad};
        CheckFormat(format, kinds, sizeof...(Args));
    }
};

}  // namespace log_detail

template <typename... Args>
inline void Log(LogLevel level, const char *tag, log_detail::Format<std::type_identity_t<Args>...> format, Args... args)
{
    (void)HiLogPrintDictNew(kLogTypeCore, static_cast<uint32_t>(level), kLogDomain, tag, LogDictId(),
                            LogFormatOffset(format.text), format.text, args...);
}

}  // namespace zuv

#define ZUV_LOG_SECTION "zuv_logfmt"

// The one way a line is logged: the format goes into the section of formats.
#define ZUV_LOG(level, tag, format, ...)                                                               \
    do {                                                                                               \
        static constexpr char zuvLogFormat[] __attribute__((section(ZUV_LOG_SECTION), used)) = format; \
        ::zuv::Log(level, tag, zuvLogFormat __VA_OPT__(, ) __VA_ARGS__);                               \
    } while (0)

#define ZUV_LOGE(tag, format, ...) ZUV_LOG(::zuv::LogLevel::kError, tag, format __VA_OPT__(, ) __VA_ARGS__)
#define ZUV_LOGI(tag, format, ...) ZUV_LOG(::zuv::LogLevel::kInfo, tag, format __VA_OPT__(, ) __VA_ARGS__)
