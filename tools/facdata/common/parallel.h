// Independent steps of a batch (its signatures, the syncs of its files) side by side.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <vector>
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

// Threads kept for many batches (a station's signing threads): Run is InParallel on them
// and the caller's. Threads that cannot start are done without, as there.
class WorkerPool {
public:
    explicit WorkerPool(size_t maxThreads = 8);
    ~WorkerPool();
    WorkerPool(const WorkerPool &) = delete;
    WorkerPool &operator=(const WorkerPool &) = delete;

    // One batch at a time: callers on other threads (devices in flight) wait their turn.
    void Run(size_t count, const std::function<void(size_t)> &work);

private:
    void Serve();
    void Drain(std::unique_lock<std::mutex> &held);

    std::mutex turn_;  // held through a caller's batch
    std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable done_;
    const std::function<void(size_t)> *work_ = nullptr;
    size_t count_ = 0;
    size_t next_ = 0;
    size_t busy_ = 0;
    uint64_t round_ = 0;
    bool stop_ = false;
    std::exception_ptr failure_;
    std::vector<std::thread> threads_;
};

}  // namespace facdata
