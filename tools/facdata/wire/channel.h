// Frames over a pair of descriptors (the agent's standard input and output, or the pipes
// to an agent the station started), with a deadline on every wait.
#pragma once

#include <optional>
#include <string>

#include "facdata/wire/frames.h"

namespace facdata::wire {

// The peer closed the stream, stalled past the deadline, or sent bytes that are no frame.
struct ChannelError {
    std::string message;
    bool malformed = false;  // the bytes broke the framing (a closing error frame is owed)
};

// A wait that the wake descriptor cut short: the peer is not at fault, but a frame may
// be half sent or half read, and the channel is not used again.
struct ChannelWoken {};

class Channel {
public:
    // Reads `in` and writes `out`, which it does not own.
    Channel(int in, int out);

    // Milliseconds a Send or Receive may wait for the peer; negative: no bound.
    void SetTimeout(int milliseconds) { timeoutMs_ = milliseconds; }
    // A descriptor whose readiness to read ends any wait at once with ChannelWoken (an
    // interrupt's); negative: none.
    void SetWake(int fd) { wake_ = fd; }

    void Send(const Json &message);
    // The next message; nothing when the peer closed the stream between frames. A frame
    // whose payload is not a JSON object throws ProtocolError; a bad length, a stream
    // that ends inside a frame, or a stall throws ChannelError.
    std::optional<Json> Receive();

private:
    bool Fill();  // reads more into buffer_; false at the end of the stream

    int in_;
    int out_;
    int timeoutMs_ = -1;
    int wake_ = -1;
    Bytes buffer_;
    size_t start_ = 0;
};

}  // namespace facdata::wire
