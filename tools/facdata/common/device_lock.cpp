#include "facdata/common/device_lock.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/handle.h"
#include "facdata/common/device_files.h"
#include "facdata/common/errors.h"

namespace facdata {
namespace {

constexpr double kDefaultWaitSeconds = 5;
constexpr auto kRetryPause = std::chrono::milliseconds(10);

struct Held {
    std::string dir;
    zuv::UniqueFd fd {-1};
    Access access = Access::kRead;
    LockHold hold = LockHold::kNone;

    void Release()
    {
        fd.reset();
        dir.clear();
        hold = LockHold::kNone;
    }
};

Held g_held;
double g_waitSeconds = kDefaultWaitSeconds;

std::string Seconds(double seconds)
{
    std::string text = std::to_string(seconds);
    text.erase(text.find_last_not_of('0') + 1);
    if (text.back() == '.') text.pop_back();
    return text;
}

}  // namespace

void SetLockWait(double seconds)
{
    if (!(seconds >= 0) || !std::isfinite(seconds)) throw UsageError {"--wait takes a number of seconds, 0 or more"};
    g_waitSeconds = seconds;
}

double LockWait()
{
    return g_waitSeconds;
}

namespace {

// Whether a failed open says that this run may not write the file or its folder.
bool NotWritable(int err)
{
    return err == EACCES || err == EPERM || err == EROFS;
}

// The lock file, never through a link and never anything but a regular file (a FIFO
// would hang the open, a link would create its target outside the device). A reader that
// may not write it opens it read-only, as flock allows; one that cannot even create it
// goes on without a lock (no descriptor).
zuv::UniqueFd OpenLockFile(const std::string &dir, Access access, LockHold *hold)
{
    DeviceFolder device(dir);
    std::string path = device.Name(kLockFileName);
    constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    zuv::UniqueFd fd(::openat(device.Fd(), kLockFileName, O_RDWR | O_CREAT | kFlags, 0644));
    *hold = LockHold::kWritable;
    if (!fd.valid() && NotWritable(errno) && access == Access::kRead) {
        fd = zuv::UniqueFd(::openat(device.Fd(), kLockFileName, O_RDONLY | kFlags));
        *hold = LockHold::kReadOnly;
        if (!fd.valid() && errno == ENOENT) {
            *hold = LockHold::kNone;
            return fd;
        }
    }
    if (!fd.valid() && errno == ELOOP)
        throw Failure {path + " is a symbolic link: nothing inside a device may be a link"};
    if (!fd.valid()) throw Failure {"cannot open the device's lock file " + path + ": " + SystemReason()};
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        throw Failure {"cannot open the device's lock file " + path + ": " + SystemReason()};
    if (!S_ISREG(st.st_mode)) throw Failure {path + " is " + KindOf(st.st_mode) + ", not a lock file"};
    return fd;
}

}  // namespace

void LockDevice(const std::string &dir, Access access)
{
    if (g_held.dir != dir || (access == Access::kWrite && g_held.hold != LockHold::kWritable)) g_held.Release();
    if (g_held.dir.empty()) {
        LockHold hold = LockHold::kNone;
        g_held.fd = OpenLockFile(dir, access, &hold);
        g_held.dir = dir;
        g_held.hold = hold;
        if (!g_held.fd.valid()) {
            g_held.access = access;
            return;
        }
    } else if (g_held.access == access || !g_held.fd.valid()) {
        return;
    }
    int operation = (access == Access::kWrite ? LOCK_EX : LOCK_SH) | LOCK_NB;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(g_waitSeconds);
    while (::flock(g_held.fd.get(), operation) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) throw Failure {"cannot lock the device " + dir + ": " + SystemReason()};
        if (std::chrono::steady_clock::now() >= deadline) {
            // A conversion that failed may have dropped the lock held before.
            g_held.Release();
            throw LockBusy {{"the device " + dir + " is in use by another facdata run: its lock was not free within " +
                             Seconds(g_waitSeconds) + " s (--wait SECONDS waits longer)"}};
        }
        std::this_thread::sleep_for(kRetryPause);
    }
    g_held.access = access;
}

void UnlockDevice()
{
    g_held.Release();
}

bool HoldsWriteLock(const std::string &dir)
{
    return g_held.fd.valid() && g_held.dir == dir && g_held.access == Access::kWrite;
}

LockHold HeldLock()
{
    return g_held.dir.empty() ? LockHold::kNone : g_held.hold;
}

}  // namespace facdata
