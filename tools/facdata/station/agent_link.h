// The station's side of a connection to a device's agent: the agent started without a
// shell (--connect PROGRAM ARG..., or the tool's own agent for a device folder), and one
// request at a time carried to it with its answer's envelope checked. What each request
// asks and how its answer is checked: agent_client.h.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "facdata/common/errors.h"
#include "facdata/rules/catalogue_rules.h"
#include "facdata/common/bytes.h"
#include "facdata/wire/frames.h"

namespace facdata {

// Where a device is: a simulated device's folder (--device) or a command that reaches
// its agent (--connect).
struct DeviceTarget {
    std::string dir;
    std::string connect;
    // A device folder served by facdata-agent as a child, not in this process: the
    // in-process agent serves one device at a time (a station with devices in flight).
    bool ownAgent = false;
};

// How long the station waits for any answer of an agent (--timeout SECONDS).
void SetAgentTimeout(double seconds);

// "ssh -p 2222 root@dut 'facdata-agent --state /data/fac'" as its words: split at blanks,
// with '...' and "..." taken as they are (a backslash escapes the next character outside
// single quotes). Nothing is expanded. UsageError for an empty command or an open quote.
std::vector<std::string> SplitCommand(std::string_view command);

// A request that got no answer: the connection broke or stalled, or the agent ended.
struct NoAnswer : Failure {};

// What an agent said of the device when the connection opened.
struct DeviceIdentity {
    std::string agent;
    std::string library;
    int32_t serviceVersion = 0;
    Padding scheme = Padding::kPkcs1;  // what the device's catalogue checks
    Bytes hun;                         // the 32 bytes records are signed for
    std::optional<Bytes> commandHun;   // what commands are checked against
    wire::Json platform;
    wire::Json recovery;       // an interrupted batch the agent finished or rolled back
    std::string recoveryText;  // and in words: "recovered DEVICE: what was done"
};

// What carries one request to an agent and its answer back.
class Transport {
public:
    virtual ~Transport() = default;
    // The answer to `request`; nothing when the agent ended without one. Throws
    // wire::ChannelError when the connection broke or stalled, wire::ProtocolError when
    // the answer is no JSON object.
    virtual std::optional<wire::Json> Exchange(const wire::Json &request) = 0;
    // What the agent is, for messages ("ssh", "/usr/bin/facdata-agent").
    virtual std::string Name() const = 0;
};

// The agent started as a child without a shell, on its standard input and output; ended
// (given the timeout, then killed with its process group) when this goes.
std::unique_ptr<Transport> StartAgent(std::vector<std::string> words);

class AgentLink {
public:
    // Asks the agent who the device is (client::Identify). Failure when it does not answer
    // within the timeout, or answers outside the protocol.
    explicit AgentLink(std::unique_ptr<Transport> transport);
    ~AgentLink();
    AgentLink(const AgentLink &) = delete;
    AgentLink &operator=(const AgentLink &) = delete;

    const DeviceIdentity &Identity() const { return identity_; }
    // The device's catalogue, as this station's copy of the library holds it for the
    // device's security service version.
    const Rows &Catalogue() const { return rows_; }

    // What the agent is, for messages ("ssh", "/usr/bin/facdata-agent").
    std::string AgentName() const { return transport_->Name(); }

    // One request (wire/ops.h names them); its answer's fields when it succeeded. Failure
    // with the agent's message when it refused or failed, or when the answer is no answer
    // to it; NoAnswer when the connection broke or the agent ended without an answer.
    wire::Json Call(std::string_view op, wire::Json fields = wire::Json::object());

private:
    std::unique_ptr<Transport> transport_;
    int64_t nextId_ = 1;
    DeviceIdentity identity_;
    Rows rows_;
};

// Told when an agent says it finished or rolled back an interrupted batch as it started:
// the recovery as a document, and in words.
void OnDeviceRecovery(std::function<void(const wire::Json &recovery, const std::string &text)> listener);

// Opens a link to the device of a subcommand: the agent --connect runs, or the agent served
// in this process for a device folder (the embedded default; with ownAgent, facdata-agent
// installed beside this program). UsageError when neither is given.
std::unique_ptr<AgentLink> Connect(const DeviceTarget &target);

}  // namespace facdata
