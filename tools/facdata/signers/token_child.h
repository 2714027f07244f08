// A token's signer in a process of its own: the facdata program started again in a hidden
// mode, on one end of a socket pair. Everything that reaches the token (its module, the
// engine, a p11-kit client's connection to its server) lives and dies with that process,
// so that a module whose server went away is dropped with it, and a call that the token
// does not answer is ended from outside by killing the process.
//
// Requests and answers are frames: a 4-byte big-endian length, then that many bytes. The
// station writes a request and the child answers each in the order it was sent, one after
// another; several threads' requests may be on their way at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "facdata/common/bytes.h"
#include "facdata/common/child_process.h"
#include "factory/signer.h"

namespace facdata {

using zuvfactory::ByteView;

// The one argument that starts facdata as a token's signer, its socket on standard input.
inline constexpr std::string_view kTokenSignerMode = "--serve-token-signer";
// Serves a token's signer on standard input until the station closes its end (or goes),
// then ends the process. facdata's main hands a run in kTokenSignerMode here.
[[noreturn]] void ServeTokenSigner();

// The largest frame either side takes: a message to sign is a record's bytes.
inline constexpr size_t kMaxTokenFrame = size_t {1} << 20;

// A frame being written: bytes, 32-bit integers and length-prefixed strings after its
// length. Its bytes are wiped when it goes: a request may hold the PIN.
class FrameWriter {
public:
    FrameWriter();
    ~FrameWriter();
    FrameWriter(const FrameWriter &) = delete;
    FrameWriter &operator=(const FrameWriter &) = delete;

    FrameWriter &Byte(uint8_t value);
    FrameWriter &Int(int32_t value);
    FrameWriter &Text(std::string_view text);
    FrameWriter &Blob(ByteView bytes);
    // The frame, its length filled in.
    const Bytes &Framed();

private:
    Bytes bytes_;
};

// A received frame's payload, read in the order it was written; a Failure when it ends
// early or a length runs past it.
class FrameReader {
public:
    explicit FrameReader(ByteView payload) : payload_(payload) {}

    uint8_t Byte();
    int32_t Int();
    std::string Text();
    Bytes Blob();

private:
    ByteView Take(size_t size);

    ByteView payload_;
    size_t at_ = 0;
};

// One whole frame's payload from `fd`, blocking; false at its end or on an error.
bool ReadFrame(int fd, Bytes &payload);
// A whole frame to `fd`, blocking; false when it cannot be written.
bool WriteFrame(int fd, const Bytes &frame);

// Why a child stopped serving: it did not answer within the bound (and was killed), or it
// ended, or its answer made no sense.
struct TokenChildLost {
    enum class Kind { kTimedOut, kEnded, kFailed } kind;
    std::string reason;  // "did not answer within 10 s", "was ended by signal 11", or a failure's message
};

// The station's side of one signer process: started in a process group of its own,
// killed with its group when this goes, when a call outlasts the bound or when Abandon
// says so. Every call may come from several threads.
class TokenChild {
public:
    // Starts `program` in kTokenSignerMode, without the secrets of this environment.
    TokenChild(const std::string &program, std::chrono::seconds timeout);
    ~TokenChild();
    TokenChild(const TokenChild &) = delete;
    TokenChild &operator=(const TokenChild &) = delete;

    // The answer to `frame` (a FrameWriter's Framed()), its payload. The child is given
    // the bound for each of its operations: for a request queued behind others, from the
    // answer before it. TokenChildLost, for this call and every later one, once the child
    // is lost.
    Bytes Call(const Bytes &frame);
    // Kills the child: later and pending calls are lost with `lost`.
    void Abandon(const TokenChildLost &lost);

private:
    using Clock = std::chrono::steady_clock;

    void Send(const Bytes &frame, Clock::time_point deadline);
    Bytes Receive(Clock::time_point deadline);
    std::string HowItEnded() const;
    void LoseHeld(const TokenChildLost &lost);

    const std::chrono::seconds timeout_;
    Fd socket_ {-1};
    pid_t pid_ = -1;
    std::optional<ChildGroup> group_;

    std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t sent_ = 0;      // requests written
    uint64_t answered_ = 0;  // answers read
    Clock::time_point progress_ {};
    bool reading_ = false;               // a thread is reading the next answer
    std::map<uint64_t, Bytes> answers_;  // read, not yet taken by their callers
    std::optional<TokenChildLost> lost_;
    Bytes inbox_;  // bytes read past the last whole answer; the reading thread's only
};

}  // namespace facdata
