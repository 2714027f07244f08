// The signing helper: an external program that signs for a key facdata never sees (a
// signing server's client, an HSM's own tool). It is run without a shell, once a
// signature, in a process group of its own that ends with it, and nothing it prints is
// trusted before it checks out against the public key.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "facdata/common/child_process.h"
#include "common/handle.h"
#include "facdata/signers/key_io.h"
#include "facdata/signers/signers.h"
#include "factory/record_format.h"

extern char **environ;

namespace facdata {
namespace {

using zuvfactory::ByteView;
using zuvfactory::kSignatureLen;
using zuvfactory::Padding;

// What is kept of the helper's standard error: a reason is a few lines.
constexpr size_t kMaxErrorLen = 1 << 16;
// How often a helper that prints nothing is looked at, to see whether it has ended.
constexpr int kTickMs = 10;

struct HelperRun {
    int status = 0;
    Bytes out;
    std::string err;
};

// The helper's standard error for a message: its end, trimmed.
std::string Shown(std::string err)
{
    constexpr size_t kShownLen = 4096;
    if (err.size() > kShownLen) err = "..." + err.substr(err.size() - kShownLen);
    while (!err.empty() && (err.back() == '\n' || err.back() == '\r' || err.back() == ' ')) err.pop_back();
    return err.empty() ? "(nothing on its standard error)" : err;
}

enum class Read { kSome, kDry, kEnd, kOverflow };

// One read of what `fd` holds now into the run: standard output up to one byte more than
// a signature, standard error up to its bound (the rest is read and dropped). Closes `fd`
// at its end.
Read ReadSome(Fd &fd, bool isOut, HelperRun &run)
{
    char buf[4096];
    size_t want = isOut ? kSignatureLen + 1 - run.out.size() : sizeof(buf);
    ssize_t n = ::read(fd.get(), buf, std::min(want, sizeof(buf)));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return Read::kDry;
    if (n <= 0) {
        fd.reset();
        return Read::kEnd;
    }
    if (isOut) {
        run.out.insert(run.out.end(), buf, buf + n);
        return run.out.size() <= kSignatureLen ? Read::kSome : Read::kOverflow;
    }
    if (run.err.size() < kMaxErrorLen)
        run.err.append(buf, std::min(static_cast<size_t>(n), kMaxErrorLen - run.err.size()));
    return Read::kSome;
}

HelperRun RunHelper(const HelperOptions &options, const char *algorithm, ByteView input)
{
    Pipe in;
    Pipe out;
    Pipe err;
    OpenPipe(in, "the signing helper");
    OpenPipe(out, "the signing helper");
    OpenPipe(err, "the signing helper");
    SpawnActions actions;
    ::posix_spawn_file_actions_adddup2(actions.get(), in.read.get(), STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(actions.get(), out.write.get(), STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(actions.get(), err.write.get(), STDERR_FILENO);
    // Its own process group: whatever it starts can be ended with it.
    SpawnAttributes attributes;
    ::posix_spawnattr_setpgroup(attributes.get(), 0);
    ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETPGROUP);
    std::vector<std::string> words {options.program};
    words.insert(words.end(), options.args.begin(), options.args.end());
    words.emplace_back(algorithm);
    words.push_back(options.publicKeyFile);
    std::vector<char *> argv;
    for (std::string &word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int spawned = ::posix_spawnp(&pid, options.program.c_str(), actions.get(), attributes.get(), argv.data(), environ);
    if (spawned != 0) {
        errno = spawned;
        throw Failure {"cannot run the signing helper " + options.program + ": " + SystemReason()};
    }
    ChildGroup helper(pid);
    in.read.reset();
    out.write.reset();
    err.write.reset();
    for (const Fd *fd : {&in.write, &out.read, &err.read}) ::fcntl(fd->get(), F_SETFL, O_NONBLOCK);

    SigpipeBlock sigpipe;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
    HelperRun run;
    auto tooLong = [&] {
        return Failure {"the signing helper " + options.program + " did not end within " +
                        std::to_string(options.timeoutSeconds) + " s; " + Shown(run.err)};
    };
    auto overflow = [&] {
        return Failure {"the signing helper " + options.program + " " + algorithm + " printed more than " +
                        std::to_string(kSignatureLen) + " bytes: " + Shown(run.err)};
    };
    size_t written = 0;
    if (input.empty()) in.write.reset();
    // Until the helper ends: a child it leaves behind may hold its output open for ever.
    while (!helper.Ended()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw tooLong();
        pollfd fds[3] = {{in.write.get(), POLLOUT, 0}, {out.read.get(), POLLIN, 0}, {err.read.get(), POLLIN, 0}};
        int ready = ::poll(fds, 3, static_cast<int>(std::min<long>(left.count(), kTickMs)));
        if (ready < 0 && errno != EINTR) throw Failure {"cannot wait for the signing helper: " + SystemReason()};
        if (ready <= 0) continue;
        if (fds[0].revents != 0) {
            ssize_t n = ::write(in.write.get(), input.data() + written, input.size() - written);
            if (n > 0) written += static_cast<size_t>(n);
            // A helper that stops reading is judged by its exit status and its output.
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) in.write.reset();
        }
        if (fds[1].revents != 0 && ReadSome(out.read, true, run) == Read::kOverflow) throw overflow();
        if (fds[2].revents != 0) ReadSome(err.read, false, run);
    }
    // What it printed before it ended is in the pipes; what is left of its group goes
    // first, so that nothing adds to them while they are emptied.
    in.write.reset();
    helper.KillGroup();
    for (Read got = Read::kSome; got == Read::kSome;) got = ReadSome(out.read, true, run);
    if (run.out.size() > kSignatureLen) throw overflow();
    for (size_t reads = 0; reads <= kMaxErrorLen / 4096 && ReadSome(err.read, false, run) == Read::kSome; ++reads) {
    }
    run.status = helper.Reap();
    return run;
}

class HelperSigner : public zuvfactory::Signer {
public:
    explicit HelperSigner(HelperOptions options)
        : options_(std::move(options)), publicPem_(LoadPublicKey(options_.publicKeyFile))
    {}

    Bytes SignMessage(ByteView message, Padding padding, int pssSaltLen) const override
    {
        if (padding == Padding::kPss && pssSaltLen != zuvfactory::kPssSaltLen) {
            throw Failure {"a signing helper signs PSS with a 32-byte salt only"};
        }
        const char *algorithm = padding == Padding::kPss ? "rsa2048-sha256-pss" : "rsa2048-sha256-pkcs1";
        Bytes signature = Signature(algorithm, message);
        if (!SignatureValid(publicPem_, message, padding, pssSaltLen, signature)) throw Mismatch(algorithm);
        return signature;
    }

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
        HelperRun run = RunHelper(options_, algorithm, message);
        std::string what = "the signing helper " + options_.program + " " + algorithm;
        if (WIFSIGNALED(run.status)) {
            throw Failure {what + " was ended by signal " + std::to_string(WTERMSIG(run.status)) + ": " +
                           Shown(run.err)};
        }
        if (WEXITSTATUS(run.status) != 0) {
            throw Failure {what + " failed with exit status " + std::to_string(WEXITSTATUS(run.status)) + ": " +
                           Shown(run.err)};
        }
        if (run.out.size() != kSignatureLen) {
            throw Failure {what + " printed " + std::to_string(run.out.size()) + " bytes, not a " +
                           std::to_string(kSignatureLen) + "-byte signature: " + Shown(run.err)};
        }
        return run.out;
    }

    Failure Mismatch(const char *algorithm) const
    {
        return Failure {"the signing helper " + options_.program + " " + algorithm +
                        " printed a signature that the public key " + options_.publicKeyFile + " does not accept"};
    }

    HelperOptions options_;
    std::string publicPem_;
};

}  // namespace

std::unique_ptr<zuvfactory::Signer> OpenHelperSigner(const HelperOptions &options)
{
    if (options.timeoutSeconds < kMinHelperTimeout || options.timeoutSeconds > kMaxHelperTimeout) {
        throw UsageError {"--signing-helper-timeout takes " + std::to_string(kMinHelperTimeout) + " to " +
                          std::to_string(kMaxHelperTimeout) + " seconds"};
    }
    return std::make_unique<HelperSigner>(options);
}

}  // namespace facdata
