// What a station's shift shows beside its result documents: each finished device, as
// the operator's terminal, the line's monitoring and the queue of lines to run again see
// it. The station calls Shift once for each device whose result is final, from any thread
// and in any order.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "facdata/common/output.h"

namespace facdata {

using ShiftClock = std::chrono::steady_clock;

// A device whose result is final.
struct DeviceDone {
    size_t position;        // its count among the queue's device lines, from 1
    size_t line;            // its line's number in the queue
    std::string_view text;  // the line as the queue had it
    const nlohmann::json &doc;
    int exit;
    ShiftClock::time_point began;  // when its line was taken
};

// Why a device failed, as a short word that groups failures alike; "" for one that passed.
// In order: the run was interrupted, the queue line or its values are wrong, the device
// was not reached, the token did not sign or open, the key is not the device's, a pool is
// exhausted, the items hold verified records and --replace was not given, the ledger
// refused, the device rolled the batch back, the batch's outcome is unknown, anything
// else the device or the station refused.
std::string CauseOf(const nlohmann::json &doc);
// Every cause CauseOf gives, in that order.
const std::vector<std::string> &Causes();

// The reason of a failed document in a few words: its error on one line, cut short.
std::string ReasonOf(const nlohmann::json &doc);

// Records signed for the device: its batch's items once the batch was signed.
size_t SignaturesOf(const nlohmann::json &doc);

class ShiftConsole;
class StationMetrics;
class RerunQueue;

struct ShiftOptions {
    std::string metrics;  // a node exporter textfile; empty: none
    std::string rerun;    // the lines that did not pass; empty: none
    std::string station;  // the station's name in the metrics; empty: the host name
};

class Shift {
public:
    // For a station reading `queue` ("-": standard input). Its files are written at once,
    // so that a path that cannot be written stops the station before it opens its key:
    // UsageError.
    Shift(const ShiftOptions &options, const std::string &queue, Output &out);
    ~Shift();
    Shift(const Shift &) = delete;
    Shift &operator=(const Shift &) = delete;

    void Finished(const DeviceDone &done);
    // The summary: passed, failed by cause, the time and the rate.
    void End();

private:
    Output &out_;
    std::unique_ptr<ShiftConsole> console_;
    std::unique_ptr<StationMetrics> metrics_;
    std::unique_ptr<RerunQueue> rerun_;
    std::mutex mutex_;
    bool metricsFailed_ = false;  // said once
};

}  // namespace facdata
