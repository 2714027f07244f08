// The agent's side of a connection: one session of requests from one station, served on
// the device through the library and the device's platform services. It takes no path,
// no command line and no key from the station: only catalogue items, their records and
// the named fields of factory records.
#pragma once

#include <optional>
#include <string>

#include "facdata/common/bytes.h"
#include "facdata/wire/frames.h"

namespace facdata::agent {

struct Options {
    std::string device;  // a simulated device's folder; empty: the platform's own
    std::string state;   // the journal, lock and batch outcomes; empty: the device folder
    double wait = 5;     // seconds to wait for another session's write lock
};

class Session {
public:
    // Takes the device and finishes or rolls back a batch an earlier agent left, before
    // anything is answered. Throws Failure when the device cannot be served.
    explicit Session(const Options &options);

    // The answer to one request; `close` is set when the connection ends after it (a
    // request that breaks the protocol).
    wire::Json Handle(const wire::Json &request, bool &close);
    // The answer to bytes that are no frame; the connection ends after it.
    static wire::Json Malformed(const std::string &why);

    const Options &options() const { return options_; }
    // What the start did with an interrupted batch (null: there was none).
    const wire::Json &recovery() const { return recovery_; }

    // The key check: the last challenge handed out (used once), and whether a check of
    // this session verified.
    std::optional<Bytes> challenge;
    bool keyChecked = false;

private:
    Options options_;
    wire::Json recovery_;
};

// Serves requests read from `in` and answers on `out` until the station closes the
// stream or breaks the protocol. The status for the agent's exit.
int Serve(Session &session, int in, int out);

}  // namespace facdata::agent
