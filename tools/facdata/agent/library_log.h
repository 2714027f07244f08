// The library's log lines of one operation, collected instead of printed, so that the
// tool shows them only where an operation failed (or always with --verbose).
#pragma once

#include <string>
#include <vector>

namespace facdata {

// Turns the services' own echo of log lines to standard error off for the whole run;
// a ZUV_LOG_FILE still receives every line.
void QuietLibraryLog();

class LibraryLog {
public:
    // Starts collecting; the lines logged before are dropped, and so are the lines
    // not taken when it ends.
    LibraryLog();
    ~LibraryLog();
    LibraryLog(const LibraryLog &) = delete;
    LibraryLog &operator=(const LibraryLog &) = delete;

    // The lines since the start or the last Take, as "<L> <DOMAIN>/<tag>: <message>".
    std::vector<std::string> Take();
};

// A line's message, without its level, domain and tag.
std::string MessageOf(const std::string &line);
// Why the library's signed-record reader refused, from the lines of the refused read: the
// message of the first line, logged at the point of detection; a fixed text when none.
std::string RefusalReason(const std::vector<std::string> &lines);

}  // namespace facdata
