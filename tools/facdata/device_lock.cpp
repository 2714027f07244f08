#include "device_lock.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "errors.h"

namespace facdata {
namespace {

constexpr double kDefaultWaitSeconds = 5;
constexpr auto kRetryPause = std::chrono::milliseconds(10);

struct Held {
    std::string dir;
    int fd = -1;
    Access access = Access::kRead;

    ~Held() { Release(); }
    void Release()
    {
        if (fd >= 0) ::close(fd);
        fd = -1;
        dir.clear();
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

void LockDevice(const std::string &dir, Access access)
{
    if (g_held.fd >= 0 && g_held.dir != dir) g_held.Release();
    if (g_held.fd < 0) {
        std::string path = dir + "/" + kLockFileName;
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) throw Failure {"cannot open the device's lock file " + path + ": " + SystemReason()};
        g_held.fd = fd;
        g_held.dir = dir;
    } else if (g_held.access == access) {
        return;
    }
    int operation = (access == Access::kWrite ? LOCK_EX : LOCK_SH) | LOCK_NB;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(g_waitSeconds);
    while (::flock(g_held.fd, operation) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) throw Failure {"cannot lock the device " + dir + ": " + SystemReason()};
        if (std::chrono::steady_clock::now() >= deadline) {
            // A conversion that failed may have dropped the lock held before.
            g_held.Release();
            throw Failure {"the device " + dir + " is in use by another facdata run: its lock was not free within " +
                           Seconds(g_waitSeconds) + " s (--wait SECONDS waits longer)"};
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
    return g_held.fd >= 0 && g_held.dir == dir && g_held.access == Access::kWrite;
}

}  // namespace facdata
