#include "facdata/agent/session.h"

#include <array>
#include <string_view>

#include <cstdlib>

#include <sys/stat.h>

#include "facdata/agent/device_services.h"
#include "facdata/agent/handlers.h"
#include "facdata/agent/state_folder.h"
#include "facdata/common/device_lock.h"
#include "facdata/common/errors.h"
#include "facdata/wire/channel.h"
#include "facdata/wire/ops.h"

namespace facdata::agent {
namespace {

struct Op {
    std::string_view name;
    Handler handle;
};

constexpr std::array kOps = {
    // Reads.
    Op {wire::op::kIdentify, Identify},
    Op {wire::op::kRead, ReadItems},
    Op {wire::op::kStored, StoredItems},
    Op {wire::op::kFieldGet, FieldGet},
    Op {wire::op::kTestResultGet, TestResultGet},
    Op {wire::op::kNal, Nal},
    Op {wire::op::kCommandCheck, CommandCheck},
    // Writes.
    Op {wire::op::kChallenge, Challenge},
    Op {wire::op::kKeyCheck, KeyCheck},
    Op {wire::op::kWrite, Write},
    Op {wire::op::kBatch, BatchOutcome},
    Op {wire::op::kFieldSet, FieldSet},
    Op {wire::op::kTestResultSet, TestResultSet},
};

Handler Find(std::string_view name)
{
    for (const Op &op : kOps) {
        if (op.name == name) return op.handle;
    }
    return nullptr;
}

// The request's id when it has a valid one, else 0 (the answer must still carry one).
int64_t IdOf(const wire::Json &request)
{
    auto it = request.find("id");
    if (it == request.end() || !it->is_number_integer()) return 0;
    // Compared as unsigned first, since 18446744073709551615 would become -1 as an int64_t.
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(wire::kMaxId)) return 0;
    int64_t id = it->get<int64_t>();
    return id >= 0 && id <= wire::kMaxId ? id : 0;
}

}  // namespace

Session::Session(const Options &options) : options_(options)
{
    SetLockWait(options_.wait);
    // The simulated services find their device through the environment; the platform's
    // own know it.
    if (!options_.device.empty()) {
        struct stat st {};
        if (::stat(options_.device.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            throw UsageError {"no device directory at " + options_.device};
        ::setenv("ZUV_DEVICE_DIR", options_.device.c_str(), 1);
        // The simulated log service writes to standard error, which is the station's
        // terminal: its lines go nowhere unless a file is named for them.
        if (!options_.log && std::getenv("ZUV_LOG_FILE") == nullptr) ::setenv("ZUV_LOG_FILE", "/dev/null", 1);
    }
    UseLibraryLines(options_.log);
    std::string state = !options_.state.empty()    ? options_.state
                        : !options_.device.empty() ? options_.device
                                                   : std::string(kDefaultStateDir);
    recovery_ = OpenState(state);
}

Session::~Session()
{
    if (options_.log) UseLibraryLines(nullptr);
}

wire::Json Session::recovery() const
{
    if (!recovery_) return nullptr;
    wire::Json doc = RecoveryJson(*recovery_);
    doc["text"] = RecoveryText(*recovery_);
    return doc;
}

void Session::AddDeviceRecovery(const Recovery &device)
{
    // Both left things pending: the folder's look saw all the session's did (a journal,
    // then temporary files, then a missing lock), so its words stand.
    if (!recovery_ || (!device.skipped.empty() && !recovery_->skipped.empty())) {
        recovery_ = device;
        return;
    }
    // The session's own recovery says what happened to its batch; the folder's temporary
    // files are counted with it.
    if (recovery_->skipped.empty()) recovery_->tempsRemoved += device.tempsRemoved;
}

wire::Json Session::Malformed(const std::string &why)
{
    return wire::ErrorAnswer(0, wire::kMalformed, why);
}

wire::Json Session::Handle(const wire::Json &request, bool &close)
{
    int64_t id = IdOf(request);
    close = false;
    try {
        wire::Fields fields(request);
        if (fields.Number("v", 0, wire::kMaxId) != wire::kProtocol) {
            close = true;
            return wire::ErrorAnswer(id, wire::kBadVersion,
                                     "this agent speaks version " + std::to_string(wire::kProtocol));
        }
        fields.Number("id", 0, wire::kMaxId);
        std::string op = fields.Text("op", 32);
        Handler handle = Find(op);
        if (handle == nullptr) {
            close = true;
            return wire::ErrorAnswer(id, wire::kUnknownOp, "no request is named \"" + op + "\"");
        }
        HunOnce hun;
        return wire::Answer(id, handle(*this, fields));
    } catch (const wire::ProtocolError &e) {
        close = wire::Closes(e.code);
        return wire::ErrorAnswer(id, e.code, e.message);
    } catch (const Failure &e) {
        return wire::ErrorAnswer(id, wire::kRefused, e.message);
    } catch (const UsageError &e) {
        return wire::ErrorAnswer(id, wire::kRefused, e.message);
    } catch (const std::exception &e) {
        return wire::ErrorAnswer(id, wire::kFailed, e.what());
    }
}

int Serve(Session &session, int in, int out)
{
    wire::Channel channel(in, out);
    for (;;) {
        std::optional<wire::Json> request;
        try {
            request = channel.Receive();
        } catch (const wire::ProtocolError &e) {
            try {
                channel.Send(Session::Malformed(e.message));
            } catch (const wire::ChannelError &) {
                // The station has gone: nothing more to say.
            }
            return 1;
        } catch (const wire::ChannelError &e) {
            if (e.malformed) {
                try {
                    channel.Send(Session::Malformed(e.message));
                } catch (const wire::ChannelError &) {
                    // The station has gone: nothing more to say.
                }
            }
            return 1;
        }
        if (!request) return 0;
        bool close = false;
        wire::Json answer = session.Handle(*request, close);
        try {
            try {
                channel.Send(answer);
            } catch (const wire::ProtocolError &e) {
                // An answer over the frame bound (many long log lines) is said as a failure.
                channel.Send(wire::ErrorAnswer(answer.value("id", int64_t {0}), e.code, e.message));
            }
        } catch (const wire::ChannelError &) {
            return 1;
        }
        if (close) return 1;
    }
}

}  // namespace facdata::agent
