#include "parallel.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace facdata {

void InParallel(size_t count, const std::function<void(size_t)> &work, size_t maxThreads, bool waits)
{
    size_t cores = waits ? maxThreads : std::max(1u, std::thread::hardware_concurrency());
    size_t threads = std::min<size_t>({count, maxThreads, cores});
    std::atomic<size_t> next {0};
    std::mutex failureLock;
    std::exception_ptr failure;
    auto run = [&] {
        for (size_t i = next++; i < count; i = next++) {
            try {
                work(i);
            } catch (...) {
                std::lock_guard<std::mutex> hold(failureLock);
                if (!failure) failure = std::current_exception();
                next = count;
            }
        }
    };
    std::vector<std::thread> pool;
    for (size_t t = 1; t < threads; ++t) pool.emplace_back(run);
    run();
    for (std::thread &thread : pool) thread.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace facdata
