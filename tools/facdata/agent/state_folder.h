// The agent's state folder: its write lock (facdata.lock), the journal of a batch under
// way (facdata.journal) and the outcomes of its last batches (facdata.batches). On a board
// it is a folder of the agent's own; on a simulated device, the device folder by default.
#pragma once

#include <optional>
#include <string>

#include "facdata/rules/recovery.h"

namespace facdata {

// Where an agent keeps its state when it is given neither --state nor --device.
inline constexpr const char *kDefaultStateDir = "/var/lib/facdata-agent";

// An agent's start: `dir` (made 0700 when missing) becomes the state folder, its lock is
// held shared, and a batch an earlier agent left is kept or rolled back through the
// platform services under the exclusive lock, before anything else. What was done, or
// what was left pending by an agent that may not write the folder; nothing when there was
// nothing to do. Throws Failure when the folder cannot be made or its journal be read.
std::optional<Recovery> OpenState(const std::string &dir);
// The state folder of the agent in this process.
const std::string &CurrentState();

}  // namespace facdata
