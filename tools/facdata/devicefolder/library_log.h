// The library's log lines as the simulated platform captures them, collected instead of
// printed, so that the station shows them only where an operation failed (or always with
// --verbose); the station's own agent session takes its lines from here too.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "facdata/agent/library_lines.h"

namespace facdata {

// Turns the services' own echo of log lines to standard error off for the whole run, and
// their notice of a missing ZUV_DEVICE_DIR; a ZUV_LOG_FILE still receives every line.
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

// The captured lines as the source of an agent's session in this process.
std::shared_ptr<LibraryLines> CapturedLibraryLines();

}  // namespace facdata
