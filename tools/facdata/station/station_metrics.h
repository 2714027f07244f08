// The station's counts for the line's monitoring, as a node exporter textfile: devices
// passed and failed by cause, records signed, the token's opens tried again, and the
// seconds a device took as a histogram. The file is replaced whole after each device (a
// new file renamed over it), so that a reader never sees half of it. Safe to call from
// several threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "facdata/station/shift.h"

namespace facdata {

class StationMetrics {
public:
    // Writes the file at once, every count zero: Failure when it cannot be written.
    StationMetrics(std::string path, std::string station);

    // `cause` as CauseOf gives it; `seconds` the device's time. Failure when the file
    // cannot be written (the counts are kept for the next try).
    void Device(const DeviceDone &done, const std::string &cause, double seconds);

    // The file's text as it stands.
    std::string Text() const;

    static constexpr std::array<double, 10> kBuckets {0.25, 0.5, 1, 2, 5, 10, 20, 30, 60, 120};

private:
    std::string Render() const;
    void Write() const;

    std::string path_;
    std::string station_;
    mutable std::mutex mutex_;
    uint64_t passed_ = 0;
    std::map<std::string, uint64_t> failed_;
    uint64_t signatures_ = 0;
    std::array<uint64_t, kBuckets.size()> buckets_ {};  // devices within each bound
    uint64_t devices_ = 0;
    double seconds_ = 0;
};

}  // namespace facdata
