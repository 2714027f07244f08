// The agent's side of a connection: one session of requests from one station, served on
// the device through the library and the device's platform services. It takes no path,
// no command line and no key from the station: only catalogue items, their records and
// the named fields of factory records.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "facdata/agent/library_lines.h"
#include "facdata/common/bytes.h"
#include "facdata/rules/recovery.h"
#include "facdata/wire/frames.h"

namespace facdata::agent {

struct Options {
    Options(std::string device = "", std::string state = "", double wait = 5,
            std::shared_ptr<LibraryLines> log = nullptr)
        : device(std::move(device)), state(std::move(state)), wait(wait), log(std::move(log))
    {}

    // A simulated device's folder, named to the simulated services (ZUV_DEVICE_DIR); empty:
    // the services know their device.
    std::string device;
    // The journal, lock and batch outcomes; empty: the device folder, or without one the
    // board's kDefaultStateDir.
    std::string state;
    double wait;  // seconds to wait for another session's write lock
    // Where the library's lines come back from; none on a board.
    std::shared_ptr<LibraryLines> log;
};

class Session {
public:
    // Takes the state folder and finishes or rolls back a batch an earlier agent left,
    // before anything is answered. Throws Failure when the device cannot be served.
    explicit Session(const Options &options);
    // The library's lines are no longer collected for it.
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // The answer to one request; `close` is set when the connection ends after it (a
    // request that breaks the protocol).
    wire::Json Handle(const wire::Json &request, bool &close);
    // The answer to bytes that are no frame; the connection ends after it.
    static wire::Json Malformed(const std::string &why);

    const Options &options() const { return options_; }
    // What the start did with an interrupted batch (null: there was none).
    wire::Json recovery() const;
    // What the station did to the simulated device's folder before this session (its own
    // leftovers), told with the session's own recovery.
    void AddDeviceRecovery(const Recovery &device);

    // The key check: the last challenge handed out (used once), and whether a check of
    // this session verified.
    std::optional<Bytes> challenge;
    bool keyChecked = false;

private:
    Options options_;
    std::optional<Recovery> recovery_;
};

// Serves requests read from `in` and answers on `out` until the station closes the
// stream or breaks the protocol. The status for the agent's exit.
int Serve(Session &session, int in, int out);

}  // namespace facdata::agent
