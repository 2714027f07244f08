#include "facdata/station/agent_link.h"

#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <poll.h>

#include "facdata/common/child_process.h"
#include "facdata/common/errors.h"
#include "facdata/common/interrupts.h"
#include "facdata/common/output.h"
#include "facdata/wire/channel.h"
#include "facdata/station/agent_client.h"
#include "zuvsim_control.h"

extern char **environ;

namespace facdata {
namespace {

double g_timeout = 60;
std::function<void(const wire::Json &, const std::string &)> g_onRecovery;

int TimeoutMs()
{
    return static_cast<int>(g_timeout * 1000);
}

}  // namespace

void SetAgentTimeout(double seconds)
{
    if (!(seconds > 0 && seconds <= 3600)) throw UsageError {"--timeout takes 0 to 3600 seconds"};
    g_timeout = seconds;
}

std::vector<std::string> SplitCommand(std::string_view command)
{
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    char quote = 0;
    for (size_t i = 0; i < command.size(); ++i) {
        char c = command[i];
        if (quote != 0) {
            if (c == quote) {
                quote = 0;
            } else if (c == '\\' && quote == '"' && i + 1 < command.size()) {
                word += command[++i];
            } else {
                word += c;
            }
        } else if (c == '\'' || c == '"') {
            quote = c;
            inWord = true;
        } else if (c == '\\' && i + 1 < command.size()) {
            word += command[++i];
            inWord = true;
        } else if (c == ' ' || c == '\t' || c == '\n') {
            if (inWord) words.push_back(std::move(word));
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (quote != 0) throw UsageError {std::string("--connect: a ") + quote + " is not closed"};
    if (inWord) words.push_back(std::move(word));
    if (words.empty()) throw UsageError {"--connect needs a program to run"};
    return words;
}

namespace {

// An agent's standard error, carried to the station's a line at a time, each line escaped
// after the agent's name: it is the agent's text (a board's, over ssh), never the tool's,
// and what the agent leaves running holds this pipe, not the station's standard error.
// It stops when the link ends, whoever still holds the pipe.
class ErrorRelay {
public:
    // `from` is the pipe's end to read; throws std::system_error when no thread starts.
    ErrorRelay(Fd from, std::string name) : from_(std::move(from)), name_(std::move(name))
    {
        OpenPipe(stop_, "the agent's standard error");
        thread_ = std::thread([this] { Run(); });
    }
    ErrorRelay(const ErrorRelay &) = delete;
    ErrorRelay &operator=(const ErrorRelay &) = delete;
    ~ErrorRelay()
    {
        stop_.write.reset();  // the thread reads its end of file
        thread_.join();
    }

private:
    static constexpr size_t kLongestLine = 4096;
    static constexpr int kLastReads = 16;  // after the stop: what is left, not more

    void Run()
    {
        std::string pending;
        bool stopping = false;
        for (int last = 0; !stopping || last < kLastReads;) {
            pollfd fds[2] = {{from_.get(), POLLIN, 0}, {stop_.read.get(), POLLIN, 0}};
            int ready = ::poll(fds, stopping ? 1 : 2, stopping ? 0 : -1);
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0 || (ready == 0 && stopping)) break;
            if (fds[1].revents != 0) stopping = true;
            if (fds[0].revents == 0) continue;
            char chunk[4096];
            ssize_t n = ::read(from_.get(), chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // every writer has closed it
            if (stopping) ++last;
            pending.append(chunk, static_cast<size_t>(n));
            for (size_t end; (end = pending.find('\n')) != std::string::npos || pending.size() >= kLongestLine;) {
                size_t cut = end == std::string::npos ? kLongestLine : end;
                Say(pending.substr(0, cut));
                pending.erase(0, end == std::string::npos ? cut : cut + 1);
            }
        }
        if (!pending.empty()) Say(pending);
    }

    // One write a line, so that the station's own lines do not cut into it.
    void Say(const std::string &line) const
    {
        std::string text = "facdata: agent " + Escaped(name_) + ": " + Escaped(line) + "\n";
        for (size_t done = 0; done < text.size();) {
            ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }

    Fd from_;
    std::string name_;
    Pipe stop_;
    std::thread thread_;
};

class ChildTransport : public Transport {
public:
    explicit ChildTransport(std::vector<std::string> words) : program_(words.front())
    {
        OpenPipe(in_, "the agent");
        OpenPipe(out_, "the agent");
        Pipe err;
        OpenPipe(err, "the agent");
        try {
            std::string name = program_.substr(program_.rfind('/') + 1);
            relay_.emplace(std::move(err.read), name);
        } catch (const std::system_error &) {
            err.write.reset();  // no thread to carry it: the agent writes to the station's own
        }
        SpawnActions actions;
        ::posix_spawn_file_actions_adddup2(actions.get(), in_.read.get(), STDIN_FILENO);
        ::posix_spawn_file_actions_adddup2(actions.get(), out_.write.get(), STDOUT_FILENO);
        if (err.write.valid()) ::posix_spawn_file_actions_adddup2(actions.get(), err.write.get(), STDERR_FILENO);
        // Its own process group: a transport's helpers (ssh, qemu) end with it.
        SpawnAttributes attributes;
        ::posix_spawnattr_setpgroup(attributes.get(), 0);
        ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETPGROUP);
        std::vector<char *> argv;
        for (std::string &word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        int spawned = ::posix_spawnp(&pid, program_.c_str(), actions.get(), attributes.get(), argv.data(), environ);
        if (spawned != 0) {
            errno = spawned;
            throw Failure {"cannot start the agent " + program_ + ": " + SystemReason()};
        }
        group_.emplace(pid);
        in_.read.reset();
        out_.write.reset();
        err.write.reset();
        channel_.emplace(out_.read.get(), in_.write.get());
        channel_->SetTimeout(TimeoutMs());
    }

    ~ChildTransport() override
    {
        // End of input is the agent's sign to go; it is given the timeout to do so, unless
        // it has already stalled past one.
        channel_.reset();
        in_.write.reset();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(stalled_ ? 0 : TimeoutMs());
        while (!group_->Ended() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        group_->Reap();
        relay_.reset();
    }

    std::optional<wire::Json> Exchange(const wire::Json &request) override
    {
        SigpipeBlock quiet;
        // An interrupt cuts a wait short until a device's write is under way; that one is
        // waited for, so that the device's outcome is known.
        channel_->SetWake(interrupts::Wake());
        try {
            channel_->Send(request);
            return channel_->Receive();
        } catch (const wire::ChannelError &) {
            stalled_ = true;
            throw;
        } catch (const wire::ChannelWoken &) {
            stalled_ = true;  // the frame may be half sent or half read: the link is over
            throw interrupts::StoppedBy(interrupts::Signal(), "while the station waited for the agent's answer to " +
                                                                  request.value("op", std::string("a request")));
        }
    }

    std::string Name() const override { return program_; }

private:
    std::string program_;
    Pipe in_;                          // the agent's standard input: written here
    Pipe out_;                         // its standard output: read here
    std::optional<ErrorRelay> relay_;  // declared before the group: it stops once the child is gone
    std::optional<ChildGroup> group_;
    std::optional<wire::Channel> channel_;
    bool stalled_ = false;  // the connection broke or stalled: the agent is not waited for
};

}  // namespace

std::unique_ptr<Transport> StartAgent(std::vector<std::string> words)
{
    if (words.empty()) throw UsageError {"--connect needs a program to run"};
    return std::make_unique<ChildTransport>(std::move(words));
}

AgentLink::AgentLink(std::unique_ptr<Transport> transport) : transport_(std::move(transport))
{
    identity_ = client::Identify(*this);
    if (identity_.recovery.is_object() && g_onRecovery) {
        wire::Json doc = identity_.recovery;
        doc.erase("text");
        g_onRecovery(doc, identity_.recoveryText);
    }
    // This station's library holds both catalogues; the device's version picks one.
    ZuvSimSetServiceVersion(identity_.serviceVersion);
    rows_ = facdata::Catalogue();
    if (DeviceScheme(rows_) != identity_.scheme) {
        throw Failure {"the agent's catalogue does not match its security service's version"};
    }
}

AgentLink::~AgentLink() = default;

wire::Json AgentLink::Call(std::string_view name, wire::Json fields)
{
    std::string op(name);
    int64_t id = nextId_++;
    fields["v"] = wire::kProtocol;
    fields["id"] = id;
    fields["op"] = op;
    std::optional<wire::Json> answer;
    try {
        answer = transport_->Exchange(fields);
    } catch (const wire::ChannelError &e) {
        throw NoAnswer {{"the connection to the agent broke during " + op + ": " + e.message}};
    } catch (const wire::ProtocolError &e) {
        throw Failure {"the agent's answer to " + op + " is outside the protocol: " + e.message};
    }
    if (!answer) throw NoAnswer {{"the agent " + transport_->Name() + " ended without answering " + op}};
    const wire::Json &a = *answer;
    auto ok = a.find("ok");
    auto gotId = a.find("id");
    if (ok == a.end() || !ok->is_boolean() || gotId == a.end() || !gotId->is_number_integer()) {
        throw Failure {"the agent's answer to " + op + " is outside the protocol"};
    }
    if (!ok->get<bool>()) {
        std::string message = "the agent failed without a reason";
        auto error = a.find("error");
        if (error != a.end() && error->is_object() && error->contains("message") && (*error)["message"].is_string())
            message = (*error)["message"].get<std::string>().substr(0, 4096);
        throw Failure {message};
    }
    if (gotId->get<int64_t>() != id) throw Failure {"the agent answered another request than " + op};
    wire::Json result = a;
    result.erase("v");
    result.erase("id");
    result.erase("ok");
    return result;
}

void OnDeviceRecovery(std::function<void(const wire::Json &, const std::string &)> listener)
{
    g_onRecovery = std::move(listener);
}

}  // namespace facdata
