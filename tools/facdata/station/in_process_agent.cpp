/*
 * Serves an agent session by direct calls, while still encoding and cutting a frame in each
 * direction, so that a message meets the same framing as between two processes. A request is
 * framed, cut, parsed and handled, and its answer takes the same way back.
 */
#include "facdata/station/in_process_agent.h"

#include "facdata/devicefolder/device.h"
#include "facdata/devicefolder/library_log.h"
#include "facdata/wire/channel.h"

namespace facdata::agent {
namespace {

class InProcessTransport : public Transport {
public:
    // The simulated device's own leftovers are put right first, by the station; the
    // session's lines come from the simulation's capture.
    explicit InProcessTransport(const Options &options)
        : device_(RecoverSimulatedDevice(options.device)), session_(WithCapture(options))
    {
        if (device_) session_.AddDeviceRecovery(*device_);
    }

    std::optional<wire::Json> Exchange(const wire::Json &request) override
    {
        if (closed_) return std::nullopt;
        // Through the frames both ways, as over a pipe.
        wire::Bytes in = wire::EncodeFrame(request);
        std::span<const uint8_t> payload;
        size_t consumed = 0;
        std::string why;
        wire::Json answer;
        bool close = false;
        if (wire::CutFrame(in, &payload, &consumed, &why) != wire::Cut::kFrame) {
            answer = Session::Malformed(why);
            close = true;
        } else {
            answer = session_.Handle(wire::ParseMessage(payload), close);
        }
        // Takes effect from the next request: the answer to the one that closed the session is
        // still returned, and later exchanges get nothing.
        closed_ = close;
        wire::Bytes out = wire::EncodeFrame(answer);
        if (wire::CutFrame(out, &payload, &consumed, &why) != wire::Cut::kFrame) throw wire::ChannelError {why, true};
        return wire::ParseMessage(payload);
    }

    std::string Name() const override { return "the agent in this process"; }

private:
    // Static, since it runs in the initialiser list before the session exists; the copy leaves the
    // caller's options as they were.
    static Options WithCapture(Options options)
    {
        options.log = CapturedLibraryLines();
        return options;
    }

    // Must stay declared before session_: members are initialised in this order, and the recovery
    // has to run before the session starts.
    std::optional<Recovery> device_;
    Session session_;
    bool closed_ = false;
};

}  // namespace

std::unique_ptr<Transport> InProcessAgent(const Options &options)
{
    return std::make_unique<InProcessTransport>(options);
}

}  // namespace facdata::agent
