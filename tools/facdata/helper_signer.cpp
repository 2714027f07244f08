// The signing helper: an external program that signs for a key facdata never sees (a
// signing server's client, an HSM's own tool). It is run without a shell, once a
// signature, and nothing it prints is trusted before it checks out against the public key.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <memory>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "crypto.h"
#include "signers.h"

// Handed to posix_spawnp, so the helper inherits this process's environment. POSIX leaves the
// declaration to the program.
extern char **environ;

namespace facdata {
namespace {

using zuvfactory::ByteView;
using zuvfactory::Padding;

// An RSA signature is as long as its modulus: 2048 bits are 256 bytes.
constexpr size_t kSignatureLen = 256;
// What is kept of the helper's output: a signature is 256 bytes, a reason a few lines.
constexpr size_t kMaxOutputLen = 1 << 16;
// One limit for the whole run: the exchange over the pipes and the wait for the exit share it.
constexpr auto kHelperTimeout = std::chrono::seconds(60);

// The sole owner of a descriptor, with -1 for none. Copies are forbidden because two owners would
// close the same number twice, the second time perhaps hitting a descriptor opened since.
class Fd {
public:
    Fd() = default;
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { Close(); }
    int get() const { return fd_; }
    void Reset(int fd)
    {
        Close();
        fd_ = fd;
    }
    void Close()
    {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

struct Pipe {
    Fd read;
    Fd write;
};

void OpenPipe(Pipe &pipe)
{
    int fds[2];
    // Close-on-exec: a helper started by another thread must not hold this pipe open.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw Failure {"cannot make a pipe for the signing helper: " + SystemReason()};
    pipe.read.Reset(fds[0]);
    pipe.write.Reset(fds[1]);
}

// A started helper; one that is still running when this goes is killed and reaped.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    ~Child()
    {
        // pid_ is -1 once the helper has been reaped. The test matters: kill with -1 would signal
        // every process this one may signal.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        // Waits again when a signal interrupts it, so that no zombie is left.
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    // The wait status once the helper ends by `deadline`; nothing when it does not.
    std::optional<int> WaitUntil(std::chrono::steady_clock::time_point deadline)
    {
        // waitpid has no timeout, so this asks without blocking and sleeps 2 ms between tries. The
        // deadline is tested after the question, so a helper that has already ended is still
        // reaped when the time is up.
        for (;;) {
            int status = 0;
            pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                // Its number may now be given to another process; the destructor must not signal
                // it.
                pid_ = -1;
                return status;
            }
            if (done < 0 && errno != EINTR) return std::nullopt;
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            ::usleep(2000);
        }
    }

private:
    pid_t pid_;
};

// SIGPIPE blocked on this thread while it writes to a helper that may have gone; a
// SIGPIPE raised meanwhile is taken before the mask is put back.
class SigpipeBlock {
public:
    SigpipeBlock()
    {
        sigemptyset(&set_);
        sigaddset(&set_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        // Remembered so that the destructor leaves alone a SIGPIPE that was there before this
        // object.
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
        ::pthread_sigmask(SIG_BLOCK, &set_, &old_);
    }
    SigpipeBlock(const SigpipeBlock &) = delete;
    SigpipeBlock &operator=(const SigpipeBlock &) = delete;
    ~SigpipeBlock()
    {
        if (!wasPending_) {
            timespec zero {};
            // With a zero timeout the call returns at once when nothing is pending, which ends the
            // loop.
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

// Destroys the action list on every way out, also when starting the helper throws.
class SpawnActions {
public:
    SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
    SpawnActions(const SpawnActions &) = delete;
    SpawnActions &operator=(const SpawnActions &) = delete;
    ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    posix_spawn_file_actions_t *get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_ {};
};

// `status` is the raw value from waitpid, not an exit code; it has to be read with the W...
// macros.
struct HelperRun {
    int status = 0;
    Bytes out;
    std::string err;
};

// The helper's standard error for a message: its end, trimmed.
std::string Shown(std::string err)
{
    constexpr size_t kShownLen = 4096;
    // Of 5000 bytes the last 4096 are kept, after "...".
    if (err.size() > kShownLen) err = "..." + err.substr(err.size() - kShownLen);
    while (!err.empty() && (err.back() == '\n' || err.back() == '\r' || err.back() == ' ')) err.pop_back();
    return err.empty() ? "(nothing on its standard error)" : err;
}

// Starts the helper with the algorithm and the key file as arguments, feeds it `input` and
// collects both outputs in one poll loop, then waits for its end. Writing everything first and
// reading afterwards could deadlock, each side waiting on a full pipe. How the helper ended is
// left for the caller to judge.
HelperRun RunHelper(const std::string &program, const char *algorithm, const std::string &publicKeyFile, ByteView input)
{
    Pipe in;
    Pipe out;
    Pipe err;
    OpenPipe(in);
    OpenPipe(out);
    OpenPipe(err);
    // The copies that dup2 makes lose close-on-exec, so the helper keeps its three standard
    // streams while the original pipe ends close in it.
    SpawnActions actions;
    ::posix_spawn_file_actions_adddup2(actions.get(), in.read.get(), STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(actions.get(), out.write.get(), STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(actions.get(), err.write.get(), STDERR_FILENO);
    // argv takes pointers to writable characters, hence the local copies.
    std::string algorithmArg = algorithm;
    std::string keyArg = publicKeyFile;
    std::string programArg = program;
    char *argv[] = {programArg.data(), algorithmArg.data(), keyArg.data(), nullptr};
    pid_t pid = -1;
    int spawned = ::posix_spawnp(&pid, program.c_str(), actions.get(), nullptr, argv, environ);
    if (spawned != 0) {
        // posix_spawnp returns the error number and need not set errno, which SystemReason
        // reports.
        errno = spawned;
        throw Failure {"cannot run the signing helper " + program + ": " + SystemReason()};
    }
    // From here every throw kills and reaps the helper. Declared after the pipes, it goes before
    // they do.
    Child child(pid);
    // The helper's ends must be closed here: while this process held a write end of out or err,
    // reading would never reach the end of the stream.
    in.read.Close();
    out.write.Close();
    err.write.Close();
    ::fcntl(in.write.get(), F_SETFL, O_NONBLOCK);

    SigpipeBlock sigpipe;
    auto deadline = std::chrono::steady_clock::now() + kHelperTimeout;
    HelperRun run;
    size_t written = 0;
    // Nothing to write, so the helper sees the end of its input at once.
    if (input.empty()) in.write.Close();
    // Ends when both outputs are closed; input not yet written does not keep it going.
    while (out.read.get() >= 0 || err.read.get() >= 0) {
        // poll skips a negative descriptor and reports no events for it, so closed pipes can stay
        // in the array.
        pollfd fds[3] = {{in.write.get(), POLLOUT, 0}, {out.read.get(), POLLIN, 0}, {err.read.get(), POLLIN, 0}};
        // Worked out anew on each pass, so a helper that trickles output cannot stretch the limit.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw Failure {"the signing helper " + program + " did not answer within " +
                                              std::to_string(kHelperTimeout.count()) + " s; " + Shown(run.err)};
        int ready = ::poll(fds, 3, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) throw Failure {"cannot wait for the signing helper: " + SystemReason()};
        // A timeout or an interrupting signal; the next pass checks the deadline.
        if (ready <= 0) continue;
        // An error event counts too: when the helper has closed its input, the write fails and the
        // pipe is closed below.
        if (fds[0].revents != 0) {
            ssize_t n = ::write(in.write.get(), input.data() + written, input.size() - written);
            // A write may take only a part: after 65536 of 100000 bytes the next one starts at
            // offset 65536 with 34464 left.
            if (n > 0) written += static_cast<size_t>(n);
            // A helper that stops reading is judged by its exit status and its output.
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) in.write.Close();
        }
        for (int i = 1; i < 3; ++i) {
            // A hang-up without data also goes on to read, which then returns 0 and closes the
            // pipe.
            if (fds[i].revents == 0) continue;
            Fd &fd = i == 1 ? out.read : err.read;
            char buf[4096];
            ssize_t n = ::read(fd.get(), buf, sizeof(buf));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                fd.Close();
            } else if (i == 1) {
                // Beyond the limit the output is still read but dropped, so the helper does not
                // block on a full pipe. The size is tested before adding, so up to 65535 + 4096
                // bytes can be held.
                if (run.out.size() < kMaxOutputLen) run.out.insert(run.out.end(), buf, buf + n);
            } else if (run.err.size() < kMaxOutputLen) {
                run.err.append(buf, static_cast<size_t>(n));
            }
        }
    }
    // A helper that closed its outputs early may still be reading; the end of its input lets it
    // finish.
    in.write.Close();
    std::optional<int> status = child.WaitUntil(deadline);
    if (!status) throw Failure {"the signing helper " + program + " did not end within " +
                                std::to_string(kHelperTimeout.count()) + " s; " + Shown(run.err)};
    run.status = *status;
    return run;
}

class HelperSigner : public zuvfactory::Signer {
public:
    // The public key is loaded once, here, from publicKeyFile_, which must therefore be declared
    // before publicPem_. The helper is given the path at every call.
    HelperSigner(std::string program, std::string publicKeyFile)
        : program_(std::move(program)), publicKeyFile_(std::move(publicKeyFile)), publicPem_(LoadPublicKey(publicKeyFile_))
    {
    }

    Bytes SignMessage(ByteView message, Padding padding, int pssSaltLen) const override
    {
        // The algorithm name passed to the helper has no room for a salt length, so any other one
        // is refused before it is started.
        if (padding == Padding::kPss && pssSaltLen != zuvfactory::kPssSaltLen) {
            throw Failure {"a signing helper signs PSS with a 32-byte salt only"};
        }
        const char *algorithm = padding == Padding::kPss ? "rsa2048-sha256-pss" : "rsa2048-sha256-pkcs1";
        Bytes signature = Signature(algorithm, message);
        // Catches a helper that signs with another key or another padding, before the signature
        // reaches the caller.
        if (!SignatureValid(publicPem_, message, padding, pssSaltLen, signature)) throw Mismatch(algorithm);
        return signature;
    }

    // Takes the same way through Signature, but the result is checked with BlockOpensTo against
    // the message itself.
    Bytes PrivateEncrypt(ByteView message) const override
    {
        Bytes block = Signature("rsa2048-pkcs1-raw", message);
        if (!BlockOpensTo(publicPem_, block, message)) throw Mismatch("rsa2048-pkcs1-raw");
        return block;
    }

    std::string PublicPem() const override { return publicPem_; }

private:
    Bytes Signature(const char *algorithm, ByteView message) const
    {
        HelperRun run = RunHelper(program_, algorithm, publicKeyFile_, message);
        std::string what = "the signing helper " + program_ + " " + algorithm;
        // Tested first, as an exit status means something only for a process that exited by
        // itself.
        if (WIFSIGNALED(run.status)) {
            throw Failure {what + " was ended by signal " + std::to_string(WTERMSIG(run.status)) + ": " + Shown(run.err)};
        }
        if (WEXITSTATUS(run.status) != 0) {
            throw Failure {what + " failed with exit status " + std::to_string(WEXITSTATUS(run.status)) + ": " +
                           Shown(run.err)};
        }
        // The length must match exactly: a newline after the signature makes 257 bytes and is
        // refused. Output cut at the limit is far longer than 256 and fails here too.
        if (run.out.size() != kSignatureLen) {
            throw Failure {what + " printed " + std::to_string(run.out.size()) + " bytes, not a " +
                           std::to_string(kSignatureLen) + "-byte signature: " + Shown(run.err)};
        }
        return run.out;
    }

    Failure Mismatch(const char *algorithm) const
    {
        return Failure {"the signing helper " + program_ + " " + algorithm + " printed a signature that the public key " +
                        publicKeyFile_ + " does not accept"};
    }

    std::string program_;
    std::string publicKeyFile_;
    std::string publicPem_;
};

}  // namespace

// Only loads the public key; the helper is first run when a signature is asked for.
std::unique_ptr<zuvfactory::Signer> OpenHelperSigner(const std::string &program, const std::string &publicKeyFile)
{
    return std::make_unique<HelperSigner>(program, publicKeyFile);
}

}  // namespace facdata
