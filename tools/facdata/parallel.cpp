#include "parallel.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <iostream>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace facdata {
namespace {

// Said once a run: a limit on threads or memory makes every later batch start as few.
void SayFewerThreads(size_t started, size_t wanted, const std::system_error &why)
{
    static std::once_flag said;
    std::call_once(said, [&] {
        // `wanted` counts the caller's thread, which needs no start: of 8 wanted, 7 are extra.
        std::cerr << "facdata: note: could start " << started << " of " << wanted - 1 << " extra threads ("
                  << why.code().message() << "); going on with fewer\n";
    });
}

}  // namespace

void InParallel(size_t count, const std::function<void(size_t)> &work, size_t maxThreads, bool waits)
{
    InParallel(count, work, maxThreads, waits, [](std::function<void()> run) { return std::thread(std::move(run)); });
}

void InParallel(size_t count, const std::function<void(size_t)> &work, size_t maxThreads, bool waits,
                const ThreadStart &start)
{
    // hardware_concurrency may give 0 when the number is unknown, hence the floor of 1. With 3
    // steps, a maximum of 8 and 4 cores, 3 threads work, two of them started here.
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
    // A thread that cannot start leaves its share to the others, down to this one.
    for (size_t t = 1; t < threads; ++t) {
        try {
            pool.push_back(start(run));
        } catch (const std::system_error &e) {
            SayFewerThreads(pool.size(), threads, e);
            break;
        }
    }
    run();
    // The threads use this frame's counter, lock and failure by reference, so all must have ended
    // before it is left, by the rethrow too.
    for (std::thread &thread : pool) thread.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace facdata
