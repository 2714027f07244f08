// One facdata run at a time writes a device: an exclusive flock on the lock file of the
// folder that stands for it (a simulated device's folder, an agent's state folder) for
// every write, a shared one for reads, waited for a bounded time.
#pragma once

#include <string>

#include "facdata/common/errors.h"

namespace facdata {

enum class Access { kRead, kWrite };

// Another run held the lock past the wait: the device is in use, and a later try may
// have it. Any other Failure of LockDevice is the folder's own fault.
struct LockBusy : Failure {};

// The lock file in the folder (beside a simulated device's items).
inline constexpr const char *kLockFileName = "facdata.lock";

// How long a run waits for another run's lock before it fails (--wait SECONDS).
void SetLockWait(double seconds);
double LockWait();

// Holds `dir`'s lock for the rest of the run (until another device is locked): shared for
// kRead, exclusive for kWrite; a lock of `dir` already held is converted. A reader that
// may not write the device holds its lock through a read-only descriptor, or none when
// the lock file is missing and cannot be made. Throws Failure when the lock is not had
// within the wait (LockBusy), or the lock file cannot be opened, is a link or is not a
// regular file.
void LockDevice(const std::string &dir, Access access);
// Releases the lock held, if any.
void UnlockDevice();
// Whether this run holds `dir`'s exclusive lock.
bool HoldsWriteLock(const std::string &dir);

// How the lock of the device in use is held: through a descriptor that may write the
// lock file (the device can be written), through a read-only one (a reader of a device it
// may not write), or not at all (a reader that could not even create the lock file).
enum class LockHold { kNone, kReadOnly, kWritable };
LockHold HeldLock();

}  // namespace facdata
