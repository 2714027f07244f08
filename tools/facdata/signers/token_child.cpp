/*
 * Runs a token's signer as a child process and lets several threads share the one socket to it.
 * FrameWriter and FrameReader build and parse payloads; ReadFrame and WriteFrame move frames
 * without a deadline, TokenChild's Send and Receive with one. Call numbers a request, writes it
 * under the mutex and waits; one waiting thread at a time reads for all and files what it reads in
 * answers_. The first loss is kept in lost_, kills the process group and fails the calls that have
 * no answer yet.
 */
#include "facdata/signers/token_child.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "facdata/common/errors.h"

extern char **environ;

namespace facdata {
namespace {

constexpr size_t kHeader = 4;

// Secrets a run may hold in its environment; the child is given its PIN on its socket.
constexpr std::string_view kSecretNames[] = {"FACDATA_PKCS11_PIN", "FACDATA_PASSPHRASE"};

uint32_t LengthOf(const uint8_t *header)
{
    // Big-endian: the bytes 0, 0, 1, 2 give 258. Widening to uint32_t before the shift keeps a
    // first byte of 128 or more out of the sign bit of an int.
    return (uint32_t {header[0]} << 24) | (uint32_t {header[1]} << 16) | (uint32_t {header[2]} << 8) | header[3];
}

// What the child's ending is called, from its wait status.
std::string Ending(const siginfo_t &info)
{
    if (info.si_code == CLD_EXITED) return "exited with status " + std::to_string(info.si_status);
    return "was ended by signal " + std::to_string(info.si_status);
}

}  // namespace

// The length's four bytes are held free from the start, so Framed can fill them in place without
// moving the payload.
FrameWriter::FrameWriter() : bytes_(kHeader, 0) {}

FrameWriter::~FrameWriter()
{
    OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

FrameWriter &FrameWriter::Byte(uint8_t value)
{
    bytes_.push_back(value);
    return *this;
}

FrameWriter &FrameWriter::Int(int32_t value)
{
    // Shifting the unsigned bits keeps a negative value intact: -1 goes out as four 0xFF bytes and
    // FrameReader::Int turns them back into -1.
    auto bits = static_cast<uint32_t>(value);
    for (int shift = 24; shift >= 0; shift -= 8) bytes_.push_back(static_cast<uint8_t>(bits >> shift));
    return *this;
}

FrameWriter &FrameWriter::Text(std::string_view text)
{
    return Blob(ByteView(reinterpret_cast<const uint8_t *>(text.data()), text.size()));
}

FrameWriter &FrameWriter::Blob(ByteView bytes)
{
    Int(static_cast<int32_t>(bytes.size()));
    // Grown by hand, so that a PIN is never left behind in a buffer given up by a growth.
    if (bytes_.capacity() < bytes_.size() + bytes.size()) {
        Bytes grown;
        // With 20 bytes held and 30 to add, room for 100 is reserved; the assignment keeps that
        // room, so the insert below does not reallocate.
        grown.reserve(2 * (bytes_.size() + bytes.size()));
        grown = bytes_;
        OPENSSL_cleanse(bytes_.data(), bytes_.size());
        bytes_.swap(grown);
    }
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
}

const Bytes &FrameWriter::Framed()
{
    // The length leaves out the header itself. It is worked out anew on each call, so more may be
    // appended after Framed and the frame taken again.
    auto length = static_cast<uint32_t>(bytes_.size() - kHeader);
    for (size_t i = 0; i < kHeader; ++i) bytes_[i] = static_cast<uint8_t>(length >> (8 * (kHeader - 1 - i)));
    return bytes_;
}

ByteView FrameReader::Take(size_t size)
{
    // at_ never passes the payload's size, so the subtraction cannot wrap, whereas at_ + size
    // could on a huge length.
    if (size > payload_.size() - at_) throw Failure {"the token's signer sent a frame cut short"};
    ByteView taken = payload_.subspan(at_, size);
    at_ += size;
    return taken;
}

uint8_t FrameReader::Byte()
{
    return Take(1)[0];
}

int32_t FrameReader::Int()
{
    return static_cast<int32_t>(LengthOf(Take(4).data()));
}

std::string FrameReader::Text()
{
    Bytes bytes = Blob();
    return std::string(bytes.begin(), bytes.end());
}

Bytes FrameReader::Blob()
{
    // A negative length becomes a huge unsigned one, -1 for example 4294967295, which Take then
    // refuses.
    auto size = static_cast<uint32_t>(Int());
    ByteView bytes = Take(size);
    return Bytes(bytes.begin(), bytes.end());
}

bool ReadFrame(int fd, Bytes &payload)
{
    auto readAll = [fd](uint8_t *into, size_t size) {
        // A stream socket may hand over a frame in pieces, so reading goes on until `size` bytes
        // are in; a read of 0 is the other side's end.
        for (size_t got = 0; got < size;) {
            ssize_t n = ::read(fd, into + got, size - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            got += static_cast<size_t>(n);
        }
        return true;
    };
    uint8_t header[kHeader];
    if (!readAll(header, kHeader)) return false;
    uint32_t length = LengthOf(header);
    // Tested before the buffer is sized, so a bad header cannot ask for up to 4 GiB. A length of 0
    // is valid and gives an empty payload.
    if (length > kMaxTokenFrame) return false;
    payload.assign(length, 0);
    return readAll(payload.data(), length);
}

bool WriteFrame(int fd, const Bytes &frame)
{
    for (size_t sent = 0; sent < frame.size();) {
        ssize_t n = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

TokenChild::TokenChild(const std::string &program, std::chrono::seconds timeout) : timeout_(timeout)
{
    int fds[2];
    // Close-on-exec keeps the station's end out of the child, which would otherwise hold its own
    // peer open and never see it close. The dup2 onto standard input clears the flag for the
    // child's copy.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        throw Failure {"cannot make a socket for the token's signer: " + SystemReason()};
    }
    socket_ = Fd(fds[0]);
    Fd theirs(fds[1]);
    SpawnActions actions;
    ::posix_spawn_file_actions_adddup2(actions.get(), theirs.get(), STDIN_FILENO);
    // Its standard output is the station's results: nothing of the module's goes there.
    ::posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // Its own process group, so that whatever the module starts (a p11-kit remote's ssh)
    // is ended with it; no signal blocked, as this thread may have SIGPIPE blocked.
    SpawnAttributes attributes;
    sigset_t none;
    sigemptyset(&none);
    ::posix_spawnattr_setpgroup(attributes.get(), 0);
    ::posix_spawnattr_setsigmask(attributes.get(), &none);
    ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    std::vector<char *> env;
    for (char **at = environ; *at != nullptr; ++at) {
        std::string_view entry(*at);
        bool secret = false;
        for (std::string_view name : kSecretNames) {
            // The '=' must follow the name directly: FACDATA_PASSPHRASE=x is dropped,
            // FACDATA_PASSPHRASE_DIR=x stays.
            secret = secret ||
                     (entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=');
        }
        if (!secret) env.push_back(*at);
    }
    env.push_back(nullptr);
    // Named as the program it is, where /proc/self/exe stands for it.
    char name[4096];
    ssize_t named = ::readlink(program.c_str(), name, sizeof(name) - 1);
    std::string shown = named > 0 ? std::string(name, static_cast<size_t>(named)) : program;
    std::string mode(kTokenSignerMode);
    char *argv[] = {shown.data(), mode.data(), nullptr};
    int failed = ::posix_spawn(&pid_, program.c_str(), actions.get(), attributes.get(), argv, env.data());
    if (failed != 0) {
        // posix_spawn returns its error instead of setting errno, which is where SystemReason
        // finds the reason.
        errno = failed;
        throw Failure {"cannot start the token's signer " + program + ": " + SystemReason()};
    }
    group_.emplace(pid_);
    ::fcntl(socket_.get(), F_SETFL, O_NONBLOCK);
}

TokenChild::~TokenChild()
{
    // Its end closed first: a child between calls sees it and ends; the group's kill and
    // the reap follow in ChildGroup.
    socket_.reset();
}

void TokenChild::LoseHeld(const TokenChildLost &lost)
{
    // Needs mutex_ held. The first loss stays: when Abandon kills the child, the reading thread
    // then sees the socket close, and that later reason must not replace the real one.
    if (!lost_) lost_ = lost;
    group_->KillGroup();
    changed_.notify_all();
}

void TokenChild::Abandon(const TokenChildLost &lost)
{
    std::lock_guard<std::mutex> hold(mutex_);
    LoseHeld(lost);
}

std::string TokenChild::HowItEnded() const
{
    // Its socket closes as it ends; its status follows within moments. It stays to be
    // reaped by ChildGroup.
    siginfo_t info {};
    // Up to 100 looks 2 ms apart, about 200 ms in all. With WNOHANG waitid also returns 0 when
    // nothing has ended, so si_pid is cleared before each look to tell the two apart.
    for (int tries = 0; tries < 100; ++tries) {
        info.si_pid = 0;
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) {
            return Ending(info);
        }
        ::usleep(2000);
    }
    return "closed its socket";
}

void TokenChild::Send(const Bytes &frame, Clock::time_point deadline)
{
    for (size_t sent = 0; sent < frame.size();) {
        ssize_t n = ::send(socket_.get(), frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) throw TokenChildLost {TokenChildLost::Kind::kEnded, HowItEnded()};
        // The socket's buffer is full here. The result of the poll below is not needed, since the
        // next round tries the send again and comes back to this deadline.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            throw TokenChildLost {TokenChildLost::Kind::kTimedOut,
                                  "did not answer within " + std::to_string(timeout_.count()) + " s"};
        }
        pollfd ready {socket_.get(), POLLOUT, 0};
        (void)::poll(&ready, 1, static_cast<int>(left));
    }
}

Bytes TokenChild::Receive(Clock::time_point deadline)
{
    for (;;) {
        // One read may bring several answers or part of one, so the inbox is looked at before the
        // socket. With 20 bytes held and a length of 10, 14 are taken and 6 stay for the next
        // call.
        if (inbox_.size() >= kHeader) {
            uint32_t length = LengthOf(inbox_.data());
            if (length > kMaxTokenFrame) {
                throw TokenChildLost {TokenChildLost::Kind::kFailed, "the token's signer sent a frame too long"};
            }
            if (inbox_.size() >= kHeader + length) {
                Bytes payload(inbox_.begin() + kHeader, inbox_.begin() + static_cast<long>(kHeader + length));
                inbox_.erase(inbox_.begin(), inbox_.begin() + static_cast<long>(kHeader + length));
                return payload;
            }
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            throw TokenChildLost {TokenChildLost::Kind::kTimedOut,
                                  "did not answer within " + std::to_string(timeout_.count()) + " s"};
        }
        pollfd ready {socket_.get(), POLLIN, 0};
        int polled = ::poll(&ready, 1, static_cast<int>(left));
        if (polled < 0 && errno != EINTR) throw TokenChildLost {TokenChildLost::Kind::kFailed, SystemReason()};
        // A poll that ran out goes round once more and is reported as a timeout by the check of
        // `left`.
        if (polled <= 0) continue;
        uint8_t buf[4096];
        ssize_t n = ::read(socket_.get(), buf, sizeof(buf));
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) throw TokenChildLost {TokenChildLost::Kind::kEnded, HowItEnded()};
        inbox_.insert(inbox_.end(), buf, buf + n);
    }
}

Bytes TokenChild::Call(const Bytes &frame)
{
    std::unique_lock<std::mutex> held(mutex_);
    if (lost_) throw *lost_;
    // Answers come in the order of the requests, so a request's place in that order is enough to
    // find its answer. The mutex is held from here through Send, which keeps frames whole and in
    // the order of their numbers.
    const uint64_t mine = sent_;
    // The child starts on a request at once when none is before it; else once the one
    // before it is answered.
    if (sent_ == answered_) progress_ = Clock::now();
    try {
        Send(frame, Clock::now() + timeout_);
    } catch (const TokenChildLost &lost) {
        LoseHeld(lost);
        throw *lost_;
    }
    ++sent_;
    for (;;) {
        // Looked for before lost_, so an answer that was already read still reaches its caller
        // after the child is lost.
        if (auto found = answers_.find(mine); found != answers_.end()) {
            Bytes answer = std::move(found->second);
            answers_.erase(found);
            return answer;
        }
        if (lost_) throw *lost_;
        if (reading_) {
            changed_.wait(held);
            continue;
        }
        // This thread reads the next answer, whoever's it is.
        reading_ = true;
        // The bound runs from the last answer, not from this request's sending: with 10 s, a
        // request sent at 1 s behind one answered at 4 s has until 14 s.
        const Clock::time_point deadline = progress_ + timeout_;
        // Unlocked while reading, so other threads can send meanwhile; reading_ keeps a second
        // thread away from inbox_.
        held.unlock();
        Bytes answer;
        std::optional<TokenChildLost> lost;
        try {
            answer = Receive(deadline);
        } catch (const TokenChildLost &e) {
            lost = e;
        }
        held.lock();
        reading_ = false;
        if (lost) {
            LoseHeld(*lost);
        } else {
            // The answer may belong to another thread, so all are woken: its owner takes it, and
            // one of those still waiting reads next.
            answers_.emplace(answered_++, std::move(answer));
            progress_ = Clock::now();
            changed_.notify_all();
        }
    }
}

}  // namespace facdata
