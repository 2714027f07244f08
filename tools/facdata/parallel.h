// Independent steps of a batch (its signatures, the syncs of its files) side by side.
#pragma once

#include <cstddef>
#include <functional>
#include <thread>

namespace facdata {

// Runs work(0) ... work(count - 1) on up to `maxThreads` threads (no more than the cores,
// unless the work mostly waits); the first exception is thrown again here once every
// thread has stopped. Threads that cannot start are done without (a line on standard
// error says so, once a run), down to the caller's own.
void InParallel(size_t count, const std::function<void(size_t)> &work, size_t maxThreads = 8, bool waits = false);

// Starts a thread running its argument; throws std::system_error when it cannot.
using ThreadStart = std::function<std::thread(std::function<void()>)>;
// The same with threads started by `start` (tests stand in a start that fails).
void InParallel(size_t count, const std::function<void(size_t)> &work, size_t maxThreads, bool waits,
                const ThreadStart &start);

}  // namespace facdata
