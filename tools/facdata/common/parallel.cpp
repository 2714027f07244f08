#include "facdata/common/parallel.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <iostream>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace facdata {
namespace {

// Said once a run: a limit on threads or memory makes every later batch start as few.
void SayFewerThreads(size_t started, size_t wanted, const std::system_error &why)
{
    static std::once_flag said;
    std::call_once(said, [&] {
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
    for (std::thread &thread : pool) thread.join();
    if (failure) std::rethrow_exception(failure);
}

WorkerPool::WorkerPool(size_t maxThreads)
{
    size_t threads = std::min<size_t>(maxThreads, std::max(1u, std::thread::hardware_concurrency()));
    for (size_t t = 1; t < threads; ++t) {
        try {
            threads_.emplace_back([this] { Serve(); });
        } catch (const std::system_error &e) {
            SayFewerThreads(threads_.size(), threads, e);
            break;
        }
    }
}

WorkerPool::~WorkerPool()
{
    {
        std::lock_guard<std::mutex> hold(lock_);
        stop_ = true;
    }
    wake_.notify_all();
    for (std::thread &thread : threads_) thread.join();
}

void WorkerPool::Drain(std::unique_lock<std::mutex> &held)
{
    while (next_ < count_) {
        size_t i = next_++;
        const std::function<void(size_t)> &work = *work_;
        held.unlock();
        std::exception_ptr failed;
        try {
            work(i);
        } catch (...) {
            failed = std::current_exception();
        }
        held.lock();
        if (failed && !failure_) failure_ = failed;
        if (failed) next_ = count_;
    }
}

void WorkerPool::Serve()
{
    std::unique_lock<std::mutex> held(lock_);
    uint64_t seen = 0;
    for (;;) {
        wake_.wait(held, [&] { return stop_ || round_ != seen; });
        if (stop_) return;
        seen = round_;
        ++busy_;
        Drain(held);
        --busy_;
        done_.notify_all();
    }
}

void WorkerPool::Run(size_t count, const std::function<void(size_t)> &work)
{
    std::lock_guard<std::mutex> turn(turn_);
    std::unique_lock<std::mutex> held(lock_);
    work_ = &work;
    count_ = count;
    next_ = 0;
    failure_ = nullptr;
    ++round_;
    wake_.notify_all();
    Drain(held);
    // Every step taken is finished once no thread is busy.
    done_.wait(held, [&] { return busy_ == 0; });
    work_ = nullptr;
    count_ = 0;
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

}  // namespace facdata
