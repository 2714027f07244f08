// Independent steps of a batch (its signatures, the syncs of its files) side by side.
#pragma once

#include <cstddef>
#include <functional>

namespace facdata {

// Runs work(0) ... work(count - 1) on up to `maxThreads` threads (no more than the cores,
// unless the work mostly waits); the first exception is thrown again here once every
// thread has stopped.
void InParallel(size_t count, const std::function<void(size_t)> &work, size_t maxThreads = 8, bool waits = false);

}  // namespace facdata
