// facdata-agent: serves one station on its standard input and output (frames of the
// station-agent protocol), on the device it runs on.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "facdata/agent/library_lines.h"
#include "facdata/agent/session.h"
#include "facdata/common/errors.h"
#include "facdata/wire/channel.h"

#ifndef FACDATA_VERSION
#define FACDATA_VERSION "unknown"
#endif

namespace {

constexpr const char *kUsage =
    "usage: facdata-agent [--device DIR] [--state DIR] [--wait SECONDS] [--library-log FILE]\n"
    "Serves a station (facdata --connect) on standard input and output, on the device the\n"
    "platform's services serve.\n"
    "  --device DIR        a simulated device's folder, named to the simulated services\n"
    "                      (default: $ZUV_DEVICE_DIR; on a board: none)\n"
    "  --state DIR         the agent's journal, lock and batch outcomes (default: the device\n"
    "                      folder with --device, else /var/lib/facdata-agent, made 0700)\n"
    "  --wait SECONDS      how long to wait for another session's write lock (default 5)\n"
    "  --library-log FILE  the simulated log service writes the library's lines to FILE, and\n"
    "                      answers carry them as \"log\" (a board's log service keeps them)\n";

int Usage(const std::string &problem)
{
    std::fprintf(stderr, "facdata-agent: %s\n%s", problem.c_str(), kUsage);
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    facdata::agent::Options options;
    if (const char *dir = std::getenv("ZUV_DEVICE_DIR")) options.device = dir;
    std::string libraryLog;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
        if (arg == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--version") {
            std::printf("facdata-agent %s, protocol 1\n", FACDATA_VERSION);
            return 0;
        }
        bool takesValue = arg == "--device" || arg == "--state" || arg == "--wait" || arg == "--library-log";
        const char *given = takesValue ? value() : nullptr;
        if (given == nullptr)
            return Usage(arg.rfind("--", 0) == 0 ? arg + " needs a value or is unknown" : "unknown argument " + arg);
        if (arg == "--device") options.device = given;
        if (arg == "--state") options.state = given;
        if (arg == "--library-log") libraryLog = given;
        if (arg == "--wait") {
            char *end = nullptr;
            options.wait = std::strtod(given, &end);
            if (end == given || *end != '\0' || !(options.wait >= 0) || !std::isfinite(options.wait))
                return Usage("--wait takes a number of seconds, 0 or more");
        }
    }

    // Frames go out on a descriptor of their own; anything else written to standard
    // output (a stray print of a service) goes to standard error instead of breaking them.
    int frames = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (frames < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        std::perror("facdata-agent: standard output");
        return 1;
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::string problem;
    try {
        if (!libraryLog.empty()) options.log = facdata::LibraryLogFile(libraryLog);
        facdata::agent::Session session(options);
        return facdata::agent::Serve(session, STDIN_FILENO, frames);
    } catch (const facdata::Failure &e) {
        problem = e.message;
    } catch (const facdata::UsageError &e) {
        problem = e.message;
    } catch (const facdata::wire::ChannelError &e) {
        // The station's end is gone or broke the framing: no one is left to answer.
        std::fprintf(stderr, "facdata-agent: %s\n", e.message.c_str());
        return 1;
    } catch (const facdata::wire::ProtocolError &e) {
        problem = e.message;
    } catch (const std::exception &e) {
        problem = e.what();
    } catch (...) {
        // Whatever it was, the agent ends as every failure does: exit 1, its batches left
        // to the journal, never an abort.
        problem = "an unexpected failure";
    }
    // A device that cannot be served is said once, unasked, as an error of no request.
    try {
        facdata::wire::Channel(STDIN_FILENO, frames)
            .Send(facdata::wire::ErrorAnswer(0, facdata::wire::kFailed, problem));
    } catch (const facdata::wire::ChannelError &) {
        std::fprintf(stderr, "facdata-agent: %s\n", problem.c_str());
    }
    return 1;
}
