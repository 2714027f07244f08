// A process-wide cache of one verified value, shared by all threads without a lock.
//
// A filled value is served with an acquire load of the state, a copy of the value into the
// reader's own snapshot and a second look at the state: when the state moved meanwhile the
// snapshot may be torn and the reader treats the cache as empty. Writers (a fill, an
// emptying) never wait: each claims the cache by compare-and-swap or leaves it alone, so
// nothing is ever held across a platform call and a process that forks while another thread
// is inside a read can use every cache in the child. The value's words are atomics, so a
// write that races a snapshot is no data race, and a reader never hands out a half-written
// or half-zeroed value.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zuv {

template <size_t Capacity>
class ValueCache {
public:
    static constexpr size_t kCapacity = Capacity;

private:
    static constexpr size_t kWordBytes = sizeof(uint64_t);
    static constexpr size_t kWords = (Capacity + kWordBytes - 1) / kWordBytes;

public:
    // A whole copy of the value, as a reader takes it.
    struct Snapshot {
        uint64_t state = 0;  // the state it was taken at
        uint64_t words[kWords];

        const uint8_t *bytes() const { return reinterpret_cast<const uint8_t *>(words); }
    };

    // `len` bytes of the capacity hold the value.
    constexpr explicit ValueCache(uint32_t len = Capacity) : len_(len < Capacity ? len : Capacity) {}
    ValueCache(const ValueCache &) = delete;
    ValueCache &operator=(const ValueCache &) = delete;

    constexpr uint32_t Length() const { return len_; }

    // Copies a filled value into `out`; false when the cache is empty, being written or was
    // rewritten during the copy.
    bool Take(Snapshot *out) const
    {
        const size_t words = WordsOf(len_);
        uint64_t seen = state_.load(std::memory_order_acquire);
        if ((seen & kFlags) != kFilled) return false;
        // A word that a writer stored after its claim brings the claim along, so the second
        // look at the state, which cannot move ahead of these loads, sees the state moved.
        for (size_t i = 0; i < words; ++i) out->words[i] = words_[i].load(std::memory_order_acquire);
        if (state_.load(std::memory_order_relaxed) != seen) return false;
        out->state = seen;
        return true;
    }

    // Publishes `len` bytes (the value's length) from `bytes` when the cache is empty and no
    // other thread writes it; a racing fill that finds it filled or claimed leaves it so.
    bool Publish(const uint8_t *bytes)
    {
        uint64_t seen = state_.load(std::memory_order_relaxed);
        if ((seen & kFlags) != 0 || !Claim(seen)) return false;
        for (size_t i = 0; i < WordsOf(len_); ++i) {
            uint64_t word = 0;
            std::memcpy(&word, bytes + i * kWordBytes, BytesOfWord(i));
            words_[i].store(word, std::memory_order_release);
        }
        // Filled only after the value is whole.
        state_.store(NextGeneration(seen) | kFilled, std::memory_order_release);
        return true;
    }

    // Back to empty, the value zeroed first, unless the value of `taken` was replaced or
    // emptied meanwhile or another writer holds the cache: then there is nothing to undo.
    void Empty(const Snapshot &taken) { (void)EmptyFrom(taken.state); }

    // Empties the cache whatever it holds, when no other thread writes it.
    void Clear()
    {
        uint64_t seen = state_.load(std::memory_order_relaxed);
        if ((seen & kWriting) == 0) (void)EmptyFrom(seen);
    }

private:
    // Low bits of the state: filled, and claimed by a writer; the rest counts publications,
    // so a snapshot can tell a rewritten value from the one it started on.
    static constexpr uint64_t kFilled = 1;
    static constexpr uint64_t kWriting = 2;
    static constexpr uint64_t kFlags = kFilled | kWriting;

    static constexpr size_t WordsOf(uint32_t len) { return (len + kWordBytes - 1) / kWordBytes; }
    size_t BytesOfWord(size_t i) const
    {
        size_t left = len_ - i * kWordBytes;
        return left < kWordBytes ? left : kWordBytes;
    }
    static constexpr uint64_t NextGeneration(uint64_t state) { return (state & ~kFlags) + (kFlags + 1); }

    bool Claim(uint64_t seen)
    {
        // Words are stored with release after this, so each carries the claim with it.
        return state_.compare_exchange_strong(seen, seen | kWriting, std::memory_order_acquire,
                                              std::memory_order_relaxed);
    }

    bool EmptyFrom(uint64_t seen)
    {
        if ((seen & kWriting) != 0 || !Claim(seen)) return false;
        for (size_t i = 0; i < kWords; ++i) words_[i].store(0, std::memory_order_release);
        state_.store(NextGeneration(seen), std::memory_order_release);
        return true;
    }

    std::atomic<uint64_t> state_ {0};
    std::atomic<uint64_t> words_[kWords] {};
    const uint32_t len_;
};

}  // namespace zuv
