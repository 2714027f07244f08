// A shift's figures from the ledger (its signatures in a window and its pools), as one
// JSON document and as one self-contained HTML page: inline styles and SVG charts, no
// script and nothing fetched (its Content-Security-Policy forbids any fetch).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "facdata/ledger/pools.h"
#include "facdata/ledger/queries.h"

namespace facdata::ledger {

struct StationFigures {
    std::string station;
    uint64_t devices = 0;  // with a batch of this station in the window
    uint64_t batches = 0;
    uint64_t passed = 0;            // batches that passed the gate
    std::vector<uint64_t> perHour;  // devices whose batch began in each hour of ShiftFigures::hourStarts
};

struct FailureCause {
    std::string state;  // rolled back, unknown or pending
    std::string note;   // the first outcome's note: what the station said went wrong
    uint64_t batches = 0;
};

struct PoolLevel {
    PoolStatus status;
    uint64_t usedInWindow = 0;        // values of its ranges verified by the window's batches
    double perHour = 0;               // usedInWindow over the hours elapsed
    std::optional<double> hoursLeft;  // free at that rate; nothing when none was used
};

struct ShiftFigures {
    std::string line;
    std::string since, until;  // UTC; until is the report's time when the window reaches past it
    double hours = 0;          // elapsed, until - since
    Counts counts;
    // First-pass yield: of the devices with a batch in the window, those whose first batch
    // there passed the gate at its run (Batch::passedAtItsRun: every signature verified; a
    // batch unknown and settled verified later is on the device, but its run did not pass).
    uint64_t firstRuns = 0;
    uint64_t firstPassed = 0;
    std::vector<std::string> hourStarts;  // UTC, from the first batch's hour to the last's
    std::vector<StationFigures> stations;
    std::vector<FailureCause> failures;  // batches that did not pass, by state and note, most first
    std::vector<PoolLevel> pools;
    std::vector<Batch> requeue;  // each device whose latest batch in the window did not pass
};

// The figures of `window` (the signatures between `since` and `until`, as UtcTime gives
// them) and `pools`, at the time `now`.
ShiftFigures FiguresOf(const std::vector<Signed> &window, std::vector<PoolStatus> pools, const std::string &line,
                       const std::string &since, const std::string &until, int64_t now);

nlohmann::json JsonOf(const ShiftFigures &figures);
std::string HtmlOf(const ShiftFigures &figures);

}  // namespace facdata::ledger
