// What the tool's operations throw, and the exit status each stands for.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace facdata {

constexpr int kExitOk = 0;
constexpr int kExitRefused = 1;
constexpr int kExitUsage = 2;

// A refusal or a failure of an operation: exit status 1.
struct Failure {
    std::string message;
    // The message's lines when it has more than one of its own (a head and the items under
    // it, or a server's lines), which `message` joins with line feeds: a terminal shows
    // them as lines. Empty: the message is one line, whatever it holds.
    std::vector<std::string> lines {};
};

// A token that did not sign: its session may be gone with its connection (a shared
// token's server restarted), and a key opened anew may sign again.
struct TokenSignFailed : Failure {};

// Arguments that make no sense: exit status 2.
struct UsageError {
    std::string message;
    std::vector<std::string> lines {};  // as a Failure's
};

// An error of `lines`, one a line: a head and the items under it.
template <typename Error>
Error Listed(std::vector<std::string> lines)
{
    Error error;
    for (size_t i = 0; i < lines.size(); ++i) error.message += (i == 0 ? "" : "\n") + lines[i];
    if (lines.size() > 1) error.lines = std::move(lines);
    return error;
}

// `error` with `before` put in front of its message and `after` behind it, its lines kept.
template <typename Error>
Error Around(const std::string &before, Error error, const std::string &after)
{
    error.message = before + error.message + after;
    if (!error.lines.empty()) {
        error.lines.front().insert(0, before);
        error.lines.back() += after;
    }
    return error;
}

// The lines a terminal shows for a message: `lines` while they are still its lines (no
// caller added to the message without them), else the message as one line.
std::vector<std::string> LinesOf(const std::string &message, const std::vector<std::string> &lines);

// `first`, then `between` and `then` on its last line, the lines of both kept.
Failure Joined(const Failure &first, const std::string &between, const Failure &then);

// `head` followed by `text` from outside whose own line breaks part the lines (a server's
// words, which libpq lays out on lines): each line of it stays outside text, shown escaped.
Failure WithLinesOf(const std::string &head, std::string_view text);

// The system's reason for the last failed call, as strerror gives it.
std::string SystemReason();

}  // namespace facdata
