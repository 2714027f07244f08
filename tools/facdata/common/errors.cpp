/*
 * Keeps an error's single message and its list of lines in step while errors are combined. LinesOf
 * checks whether the list still spells the message. Joined asks it about both sides first, so a
 * stale list is not carried over, then rebuilds the pair through Listed.
 */
#include "facdata/common/errors.h"

#include <cerrno>
#include <cstring>

#include "facdata/common/bytes.h"

namespace facdata {

std::vector<std::string> LinesOf(const std::string &message, const std::vector<std::string> &lines)
{
    std::string joined;
    for (const std::string &line : lines) joined += (&line == &lines.front() ? "" : "\n") + line;
    if (lines.size() > 1 && joined == message) return lines;
    return {message};
}

Failure Joined(const Failure &first, const std::string &between, const Failure &then)
{
    std::vector<std::string> lines = LinesOf(first.message, first.lines);
    std::vector<std::string> more = LinesOf(then.message, then.lines);
    // LinesOf returns at least one line, so back() and front() are valid here. Lines {a, b} and
    // {c, d} with ": " between give a, "b: c", d.
    lines.back() += between + more.front();
    lines.insert(lines.end(), more.begin() + 1, more.end());
    return Listed<Failure>(std::move(lines));
}

Failure WithLinesOf(const std::string &head, std::string_view text)
{
    std::vector<std::string> lines {head};
    for (size_t start = 0;;) {
        size_t end = text.find('\n', start);
        lines.back() += text.substr(start, end == std::string_view::npos ? end : end - start);
        if (end == std::string_view::npos) break;
        lines.emplace_back();
        start = end + 1;
    }
    // A closing line feed leaves an empty last line: "x\n" after "h: " gives just "h: x".
    if (lines.size() > 1 && lines.back().empty()) lines.pop_back();
    return Listed<Failure>(std::move(lines));
}

std::string SystemReason()
{
    return std::strerror(errno);
}

Bytes BytesOfHex(std::string_view hex)
{
    auto bytes = zuvfactory::DecodeHex(hex);
    if (!bytes) {
        std::string shown(hex.substr(0, 64));
        throw UsageError {(hex.size() % 2 != 0 ? "odd number of hex digits: " : "not hexadecimal: ") + shown};
    }
    return *bytes;
}

}  // namespace facdata
