// The library's log lines of one operation, where the platform gives them back. On a board
// they go to the platform's log service, which cannot be read back: there is no source and
// an answer carries no "log". The simulated log service appends every line to the file
// that ZUV_LOG_FILE names, which an agent started with --library-log FILE reads back; the
// station's session in its own process takes them from the simulation's capture.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/handle.h"

namespace facdata {

// A source of the library's lines, as "<L> <DOMAIN>/<tag>: <message>".
class LibraryLines {
public:
    virtual ~LibraryLines() = default;
    // Drops the lines logged so far.
    virtual void Skip() = 0;
    // The lines logged since the last Skip or Take.
    virtual std::vector<std::string> Take() = 0;
};

// The lines the simulated log service appends to `path`: ZUV_LOG_FILE is set to it for
// the services of this process, and the file (made 0600 when missing) is read from its end
// at the start. A file of this agent's own: lines of other processes in it would be taken
// as this agent's. Throws Failure when it cannot be opened.
std::unique_ptr<LibraryLines> LibraryLogFile(const std::string &path);

// The source every operation of the agent in this process collects from; none by default.
void UseLibraryLines(std::shared_ptr<LibraryLines> lines);

// The lines of one operation: those logged before it are dropped at its start.
class OperationLog {
public:
    OperationLog();
    OperationLog(const OperationLog &) = delete;
    OperationLog &operator=(const OperationLog &) = delete;
    // The lines since the start or the last Take; none where there is no source.
    std::vector<std::string> Take();
};

// A line's message, without its level, domain and tag.
std::string MessageOf(const std::string &line);

}  // namespace facdata
