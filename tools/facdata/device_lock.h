// One facdata run at a time writes a device: an exclusive flock on its lock file for
// every write, a shared one for reads, waited for a bounded time.
#pragma once

#include <string>

namespace facdata {

enum class Access { kRead, kWrite };

// The lock file beside the device's items.
inline constexpr const char *kLockFileName = "facdata.lock";

// How long a run waits for another run's lock before it fails (--wait SECONDS).
void SetLockWait(double seconds);

// Holds `dir`'s lock for the rest of the run (until another device is locked): shared for
// kRead, exclusive for kWrite; a lock of `dir` already held is converted. Throws Failure
// when the lock is not had within the wait.
void LockDevice(const std::string &dir, Access access);
// Releases the lock held, if any.
void UnlockDevice();
// Whether this run holds `dir`'s exclusive lock.
bool HoldsWriteLock(const std::string &dir);

}  // namespace facdata
