// Ownership inside the library: malloc'd blocks, descriptors, streams and pipes are
// freed or closed on every path by construction. Blocks handed to a caller are released
// first.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <unistd.h>

#include "zuvevuzevirerer_shared.h"

namespace zuv {

struct FreeDeleter {
    void operator()(void *block) const noexcept { std::free(block); }
};

template <typename T = uint8_t>
using MallocPtr = std::unique_ptr<T, FreeDeleter>;

// A DataBuff whose block is freed with it.
class OwnedBuff {
public:
    OwnedBuff() = default;
    ~OwnedBuff() { std::free(buff_.buf); }
    OwnedBuff(const OwnedBuff &) = delete;
    OwnedBuff &operator=(const OwnedBuff &) = delete;

    DataBuff *get() { return &buff_; }
    const DataBuff &operator*() const { return buff_; }
    const DataBuff *operator->() const { return &buff_; }
    // Hands the block on; the caller frees it.
    DataBuff Release()
    {
        DataBuff out = buff_;
        buff_ = DataBuff {};
        return out;
    }

private:
    DataBuff buff_ {};
};

// A handle closed once, on every path out of its scope. `kNone` is the value that
// names nothing (a failed open), which is never closed.
template <typename Handle, Handle kNone, int (*Close)(Handle)>
class Owned {
public:
    explicit Owned(Handle handle) : handle_(handle) {}
    ~Owned()
    {
        if (handle_ != kNone) (void)Close(handle_);
    }
    Owned(const Owned &) = delete;
    Owned &operator=(const Owned &) = delete;
    // Moved, the handle goes with its duty to close it.
    Owned(Owned &&other) noexcept : handle_(other.release()) {}
    Owned &operator=(Owned &&other) noexcept
    {
        if (this != &other) {
            if (handle_ != kNone) (void)Close(handle_);
            handle_ = other.release();
        }
        return *this;
    }

    Handle get() const { return handle_; }
    bool valid() const { return handle_ != kNone; }
    // Hands the handle on, for a caller that closes it itself (and sees the close fail).
    Handle release()
    {
        Handle handle = handle_;
        handle_ = kNone;
        return handle;
    }

private:
    Handle handle_;
};

inline int CloseFd(int fd) { return ::close(fd); }
inline int CloseStream(std::FILE *stream) { return std::fclose(stream); }
inline int ClosePipe(std::FILE *pipe) { return ::pclose(pipe); }

using UniqueFd = Owned<int, -1, CloseFd>;
using UniqueStream = Owned<std::FILE *, nullptr, CloseStream>;  // from fopen
using UniquePipe = Owned<std::FILE *, nullptr, ClosePipe>;      // from popen

}  // namespace zuv
