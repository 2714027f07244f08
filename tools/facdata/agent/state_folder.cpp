/*
 * Sets the process's state folder and recovers a batch an earlier agent left. OpenState takes a
 * shared lock, goes exclusive only when a journal exists and the lock is writable, then returns to
 * shared; without a writable lock it just reports what is pending. CurrentState throws until
 * OpenState has set the path.
 */
#include "facdata/agent/state_folder.h"

#include <cerrno>

#include <sys/stat.h>

#include "facdata/agent/journal_services.h"
#include "facdata/common/device_lock.h"
#include "facdata/common/errors.h"

namespace facdata {
namespace {

std::string g_state;

bool HasFile(const std::string &path)
{
    struct stat st {};
    // lstat does not follow links, so a dangling link counts as present; any error counts as
    // absent.
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::optional<Recovery> OpenState(const std::string &dir)
{
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw Failure {"cannot create the state folder " + dir + ": " + SystemReason()};
    g_state = dir;
    // Exclusive only while there is a batch to recover: agents that only read run side by
    // side.
    LockDevice(dir, Access::kRead);
    bool journal = HasFile(dir + "/" + kJournalFileName);
    LockHold hold = HeldLock();
    if (hold != LockHold::kWritable) {
        Recovery skipped;
        skipped.device = dir;
        skipped.skipped = LeftPending(dir, journal, false, hold != LockHold::kNone, kLockFileName);
        if (skipped.skipped.empty()) return std::nullopt;
        return skipped;
    }
    if (!journal) return std::nullopt;
    LockDevice(dir, Access::kWrite);
    std::optional<Recovery> recovery = RecoverThroughServices(dir);
    LockDevice(dir, Access::kRead);
    return recovery;
}

const std::string &CurrentState()
{
    if (g_state.empty()) throw Failure {"no agent's state folder is in use"};
    return g_state;
}

}  // namespace facdata
