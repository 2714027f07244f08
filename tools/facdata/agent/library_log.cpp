/*
 * Gathers the log lines the simulated library emits while a LibraryLog lives, and turns them into
 * text. A nesting depth shared by the process keeps capture on until the outermost collector ends.
 * All collectors empty one common buffer, so starting or ending an inner one also drops what the
 * outer has not taken yet.
 */
#include "facdata/agent/library_log.h"

#include <cstdio>

#include "zuvsim_control.h"

namespace facdata {
namespace {

char LevelLetter(uint32_t level)
{
    // The log service's levels: 3 debug to 7 fatal.
    constexpr char kLetters[] = "DIWEF";
    // Level 3 gives D and 7 gives F; the range test runs first, so level - 3 cannot wrap below
    // zero.
    return level >= 3 && level <= 7 ? kLetters[level - 3] : '?';
}

}  // namespace

void QuietLibraryLog()
{
    zuvsim::EchoLogs(false);
}

namespace {
// Collections nest: an operation's own collection takes the lines of its steps.
int g_depth = 0;
}  // namespace

LibraryLog::LibraryLog()
{
    if (g_depth++ == 0) zuvsim::CaptureLogs(true);
    zuvsim::TakeLogs();
}

LibraryLog::~LibraryLog()
{
    zuvsim::TakeLogs();
    if (--g_depth == 0) zuvsim::CaptureLogs(false);
}

std::vector<std::string> LibraryLog::Take()
{
    std::vector<std::string> lines;
    for (const zuvsim::LogRecord &record : zuvsim::TakeLogs()) {
        char head[32];
        std::snprintf(head, sizeof(head), "%c %X/", LevelLetter(record.level), record.domain);
        lines.push_back(head + record.tag + ": " + record.message);
    }
    return lines;
}

std::string MessageOf(const std::string &line)
{
    // The first ": " ends the head, so a message may hold more: "E D001/tag: a: b" gives "a: b".
    size_t message = line.find(": ");
    return message == std::string::npos ? line : line.substr(message + 2);
}

std::string RefusalReason(const std::vector<std::string> &lines)
{
    return lines.empty() ? "the library refused without a log line" : MessageOf(lines.front());
}

}  // namespace facdata
