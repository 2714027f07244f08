// The station's lines for its operator, on standard error: one a finished device (its
// place in the queue, its line, the device as the queue names it, the gate, the values
// written or the reason), a progress line, and a summary at the end. On a terminal the
// progress line stays under the devices' lines and is rewritten in place; elsewhere it is a
// plain line now and then. Outside text is escaped as the tool's output escapes it. Safe
// to call from several threads.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>

#include "facdata/station/shift.h"

namespace facdata {

class ShiftConsole {
public:
    // `total`: the queue's device lines, when known; `terminal`: `err` is a terminal.
    ShiftConsole(std::ostream &err, std::optional<size_t> total, bool terminal, ShiftClock::time_point start);

    // `cause` as CauseOf gives it: empty for a device that passed.
    void Device(const DeviceDone &done, const std::string &cause, ShiftClock::time_point now);
    void End(ShiftClock::time_point now);

    // Every how many devices a plain progress line is written off a terminal.
    size_t ProgressEvery() const;

private:
    std::string Progress(ShiftClock::time_point now) const;

    std::ostream &err_;
    std::optional<size_t> total_;
    bool terminal_;
    ShiftClock::time_point start_;
    std::mutex mutex_;
    size_t served_ = 0;
    size_t passed_ = 0;
    std::map<std::string, size_t> failed_;  // by cause
    bool progressShown_ = false;            // on the terminal's last line
};

// "0.4 s", "12 s", "4 min 12 s", "2 h 05 min".
std::string DurationText(double seconds);

}  // namespace facdata
