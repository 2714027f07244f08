// What the recovery of an interrupted batch did, and how it is told: the station's recovery
// of a simulated device's folder and an agent's of its own batches say it alike.
#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace facdata {

// What the recovery of an interrupted batch did.
struct Recovery {
    std::string device;
    std::string batch;        // what the batch was ("provision", "record set", ...)
    bool completed = false;   // every item already held its new contents
    size_t items = 0;         // items of the batch
    size_t putBack = 0;       // items given back their old contents (or removed)
    size_t tempsRemoved = 0;  // temporary files of interrupted writes
    // Set when the device cannot be written by this run, which went on reading without
    // recovering: what it left pending.
    std::string skipped;
};

// What a run that holds the folder `dir` without the right to write it leaves pending: a
// journal of an interrupted batch, temporary files of interrupted writes, or the lock it
// could not make (`lockFile`, when it holds none). Empty when nothing is left.
std::string LeftPending(const std::string &dir, bool journal, bool temps, bool locked, const std::string &lockFile);

nlohmann::json RecoveryJson(const Recovery &recovery);
std::string RecoveryText(const Recovery &recovery);

}  // namespace facdata
