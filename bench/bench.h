// Shared by the benchmark files.
#pragma once

#include <benchmark/benchmark.h>

#include "zuvsim_control.h"

namespace zuvbench {

// Calls into the OEM-info store, NV memory, the security service and the parameter
// service since the last reset: what a filled cache must not make.
inline uint32_t ServiceCalls()
{
    uint32_t calls = 0;
    for (int call = ZUV_SIM_OEMINFO_GET_INFO; call <= ZUV_SIM_GET_PARAMETER; ++call) {
        calls += ZuvSimCallCount(static_cast<ZuvSimCall>(call));
    }
    return calls;
}

// `count` calls spread over the benchmark's iterations.
inline benchmark::Counter PerCall(uint32_t count)
{
    return benchmark::Counter(static_cast<double>(count), benchmark::Counter::kAvgIterations);
}

}  // namespace zuvbench
