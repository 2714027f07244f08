// Text from outside made safe for one line of a log or terminal: control characters,
// bytes outside ASCII and the backslash that starts an escape are written as "\x0a".
// Header-only, for host code: the simulated log service and the factory tool print
// lines by the same rule.
#pragma once

#include <string>
#include <string_view>

namespace zuv {

inline bool PrintsAsItIs(char ch)
{
    auto byte = static_cast<unsigned char>(ch);
    return byte >= 0x20 && byte < 0x7f && byte != '\\';
}

inline void AppendEscaped(std::string &out, std::string_view text)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    size_t i = 0;
    while (i < text.size()) {
        size_t run = i;
        while (run < text.size() && PrintsAsItIs(text[run])) ++run;
        out.append(text.substr(i, run - i));
        if (run == text.size()) break;
        auto byte = static_cast<unsigned char>(text[run]);
        out.append("\\x");
        out.push_back(kDigits[byte >> 4]);
        out.push_back(kDigits[byte & 0xf]);
        i = run + 1;
    }
}

}  // namespace zuv
