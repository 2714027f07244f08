// The queue of the lines to run again: each device that did not pass, as a comment that
// says why and the line itself, written as QueueLineOf writes it (a line the station could
// not read, as the queue had it). The file is made anew when the station starts, and each
// device's lines are appended in one write as its result is final, so that a station that
// ends at any point leaves whole lines. Safe to call from several threads.
#pragma once

#include <mutex>
#include <string>

#include "common/handle.h"
#include "facdata/station/shift.h"

namespace facdata {

class RerunQueue {
public:
    // Failure when the file cannot be made.
    explicit RerunQueue(std::string path);

    // `cause` as CauseOf gives it: nothing is written for a device that passed. Failure
    // when the lines cannot be written.
    void Device(const DeviceDone &done, const std::string &cause);

private:
    std::string path_;
    std::mutex mutex_;
    zuv::UniqueFd fd_;
};

}  // namespace facdata
