// A process-wide cache of one verified value. Threads may share it: each use of the slot
// (the look at `filled`, the copy out and the fill) runs with the slot to itself, so a
// reader never sees a half-written value and a value is never zeroed under a reader.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include <pthread.h>

namespace zuv {

// A mutex that needs nothing of the C++ runtime library: std::mutex would pull in
// libstdc++ for its error path alone.
class PlainMutex {
public:
    constexpr PlainMutex() = default;
    PlainMutex(const PlainMutex &) = delete;
    PlainMutex &operator=(const PlainMutex &) = delete;
    void lock() { (void)pthread_mutex_lock(&mutex_); }
    void unlock() { (void)pthread_mutex_unlock(&mutex_); }

private:
    pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
};

template <size_t N>
class ValueCache {
public:
    struct Slot {
        uint8_t filled;  // only 1 counts as filled
        uint8_t value[N];

        // Back to empty: the value is zeroed before `filled` drops.
        void Empty()
        {
            std::fill(value, value + N, uint8_t {0});
            filled = 0;
        }
    };

    constexpr ValueCache() = default;
    ValueCache(const ValueCache &) = delete;
    ValueCache &operator=(const ValueCache &) = delete;

    // Runs `use(slot)` with the slot held by this thread alone, and returns its result.
    // `use` must not touch the same cache again.
    template <typename Use>
    auto With(Use &&use)
    {
        std::lock_guard<PlainMutex> hold(mutex_);
        return use(slot_);
    }

    void Clear()
    {
        With([](Slot &slot) { slot.Empty(); });
    }

private:
    PlainMutex mutex_;
    Slot slot_ {};
};

}  // namespace zuv
