// Descriptors, streams, pipes and directory streams closed once, on every path out of
// their scope. Needs nothing of the library's interface, so host code and the simulated
// services hold their handles with it too.
#pragma once

#include <cstdio>

#include <dirent.h>
#include <unistd.h>

namespace zuv {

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
    // Closes the handle now, before its scope ends; it then names nothing.
    void reset()
    {
        if (handle_ != kNone) (void)Close(handle_);
        handle_ = kNone;
    }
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

inline int CloseFd(int fd)
{
    return ::close(fd);
}
inline int CloseStream(std::FILE *stream)
{
    return std::fclose(stream);
}
inline int ClosePipe(std::FILE *pipe)
{
    return ::pclose(pipe);
}
inline int CloseDir(DIR *dir)
{
    return ::closedir(dir);
}

using UniqueFd = Owned<int, -1, CloseFd>;
using UniqueStream = Owned<std::FILE *, nullptr, CloseStream>;  // from fopen
using UniquePipe = Owned<std::FILE *, nullptr, ClosePipe>;      // from popen
using UniqueDir = Owned<DIR *, nullptr, CloseDir>;              // from opendir/fdopendir

}  // namespace zuv
