// Programs the tool starts without a shell (a signing helper, a device's agent): their
// pipes, their process group, and writes to a child that may have gone.
#pragma once

#include <cerrno>
#include <csignal>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/handle.h"
#include "facdata/common/errors.h"

namespace facdata {

using Fd = zuv::UniqueFd;

struct Pipe {
    Fd read {-1};
    Fd write {-1};
};

inline void OpenPipe(Pipe &pipe, const std::string &what)
{
    int fds[2];
    // Close-on-exec: a helper started by another thread must not hold this pipe open.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw Failure {"cannot make a pipe for " + what + ": " + SystemReason()};
    pipe.read = Fd(fds[0]);
    pipe.write = Fd(fds[1]);
}

// A started child, leader of its own process group. The whole group is killed when the
// child has ended (a process it left behind may hold its output open), when it takes too
// long, and when this goes; the child itself is killed by its pid too, since it may have
// left its group. The child is reaped only after that, so that its group's id cannot name
// another group meanwhile, and never waited for without a bound.
class ChildGroup {
public:
    explicit ChildGroup(pid_t pid) : pid_(pid) {}
    ChildGroup(const ChildGroup &) = delete;
    ChildGroup &operator=(const ChildGroup &) = delete;
    ~ChildGroup()
    {
        if (pid_ > 0) Reap();
    }
    // Whether the child itself has ended; it is left to be reaped.
    bool Ended()
    {
        siginfo_t info {};
        for (;;) {
            if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
                return info.si_pid == pid_;
            if (errno != EINTR) return true;  // nothing left to wait for
        }
    }
    void KillGroup() const { ::kill(-pid_, SIGKILL); }
    // Kills the child and what is left of its group, and gives the child's wait status. A
    // child that the system has not let go within kReapMs of its SIGKILL (stuck in the
    // kernel) is left unreaped, its status given as a SIGKILL's.
    int Reap()
    {
        KillGroup();
        ::kill(pid_, SIGKILL);  // unreaped, the pid is still this child's
        int status = SIGKILL;   // as WIFSIGNALED reads it
        for (int waited = 0;; ++waited) {
            pid_t got = ::waitpid(pid_, &status, WNOHANG);
            if (got == pid_ || (got < 0 && errno != EINTR)) break;
            if (waited >= kReapMs) {
                status = SIGKILL;
                break;
            }
            timespec tick {0, 1000000};
            ::nanosleep(&tick, nullptr);
        }
        pid_ = -1;
        return status;
    }

private:
    static constexpr int kReapMs = 2000;
    pid_t pid_;
};

// SIGPIPE blocked on this thread while it writes to a child that may have gone; a
// SIGPIPE raised meanwhile is taken before the mask is put back.
class SigpipeBlock {
public:
    SigpipeBlock()
    {
        sigemptyset(&set_);
        sigaddset(&set_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
        ::pthread_sigmask(SIG_BLOCK, &set_, &old_);
    }
    SigpipeBlock(const SigpipeBlock &) = delete;
    SigpipeBlock &operator=(const SigpipeBlock &) = delete;
    ~SigpipeBlock()
    {
        if (!wasPending_) {
            timespec zero {};
            while (::sigtimedwait(&set_, nullptr, &zero) == SIGPIPE) {
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }

private:
    sigset_t set_ {};
    sigset_t old_ {};
    bool wasPending_ = false;
};

// A posix_spawn object, initialised and destroyed with its scope.
template <typename T, int (*Init)(T *), int (*Destroy)(T *)>
class SpawnObject {
public:
    SpawnObject() { Init(&object_); }
    SpawnObject(const SpawnObject &) = delete;
    SpawnObject &operator=(const SpawnObject &) = delete;
    ~SpawnObject() { Destroy(&object_); }
    T *get() { return &object_; }

private:
    T object_ {};
};

using SpawnActions =
    SpawnObject<posix_spawn_file_actions_t, ::posix_spawn_file_actions_init, ::posix_spawn_file_actions_destroy>;
using SpawnAttributes = SpawnObject<posix_spawnattr_t, ::posix_spawnattr_init, ::posix_spawnattr_destroy>;

}  // namespace facdata
