// An agent served in the station's own process: the same session and the same frames,
// without a process or a pipe between them (benchmarks and tests of the protocol).
#pragma once

#include <memory>

#include "facdata/agent/session.h"
#include "facdata/station/agent_link.h"

namespace facdata::agent {

std::unique_ptr<Transport> InProcessAgent(const Options &options);

}  // namespace facdata::agent
