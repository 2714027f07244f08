#include "facdata/wire/channel.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <poll.h>
#include <unistd.h>

namespace facdata::wire {
namespace {

using Clock = std::chrono::steady_clock;

// Waits for `fd` to be ready for `events` until `deadline` (none when unset), or until
// `wake` is readable.
void Await(int fd, short events, int wake, std::optional<Clock::time_point> deadline, const char *what)
{
    for (;;) {
        int wait = -1;
        if (deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0) throw ChannelError {std::string("the peer stalled: no ") + what + " within the timeout"};
            wait = static_cast<int>(left);
        }
        pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
        int n = ::poll(p, wake >= 0 ? 2 : 1, wait);
        if (n > 0 && p[1].revents != 0) throw ChannelWoken {};
        if (n > 0) return;
        if (n < 0 && errno != EINTR) throw ChannelError {std::string("poll: ") + std::strerror(errno)};
    }
}

}  // namespace

Channel::Channel(int in, int out) : in_(in), out_(out) {}

void Channel::Send(const Json &message)
{
    Bytes frame = EncodeFrame(message);
    std::optional<Clock::time_point> deadline;
    if (timeoutMs_ >= 0) deadline = Clock::now() + std::chrono::milliseconds(timeoutMs_);
    size_t done = 0;
    while (done < frame.size()) {
        Await(out_, POLLOUT, wake_, deadline, "room to write");
        ssize_t n = ::write(out_, frame.data() + done, frame.size() - done);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) throw ChannelError {std::string("the peer closed the connection: ") + std::strerror(errno)};
        done += static_cast<size_t>(n);
    }
}

bool Channel::Fill()
{
    // Keeps the buffer from growing past one frame and a read.
    if (start_ > 0) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(start_));
        start_ = 0;
    }
    uint8_t chunk[65536];
    for (;;) {
        ssize_t n = ::read(in_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return true;  // the caller polls again
        if (n < 0) throw ChannelError {std::string("read: ") + std::strerror(errno)};
        if (n == 0) return false;
        buffer_.insert(buffer_.end(), chunk, chunk + n);
        return true;
    }
}

std::optional<Json> Channel::Receive()
{
    std::optional<Clock::time_point> deadline;
    if (timeoutMs_ >= 0) deadline = Clock::now() + std::chrono::milliseconds(timeoutMs_);
    for (;;) {
        std::span<const uint8_t> pending(buffer_.data() + start_, buffer_.size() - start_);
        std::span<const uint8_t> payload;
        size_t consumed = 0;
        std::string why;
        Cut cut = CutFrame(pending, &payload, &consumed, &why);
        if (cut == Cut::kMalformed) throw ChannelError {why, true};
        if (cut == Cut::kFrame) {
            start_ += consumed;
            return ParseMessage(payload);
        }
        Await(in_, POLLIN, wake_, deadline, "frame");
        if (!Fill()) {
            if (pending.empty()) return std::nullopt;
            throw ChannelError {"the peer closed the connection inside a frame", true};
        }
    }
}

}  // namespace facdata::wire
