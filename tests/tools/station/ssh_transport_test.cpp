// Provisioning through a real ssh, as a station reaches a board: an sshd of the test's own
// (a host key and a station key made for the test, a free port on 127.0.0.1) whose
// configuration ends with the manual's block that forces facdata-agent, here the build's
// agent on a device folder the test laid out. The station's --connect is the manual's ssh
// line; the manual's board commands run through it, and the device folder is then read
// directly to show that the forced agent wrote it.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "program_run.h"
#include "readme_blocks.h"
#include "temp_device.h"
#include "token_files.h"

namespace zuvtest {
namespace {

using nlohmann::json;

constexpr const char *kSshd = "/usr/sbin/sshd";
// Where the manual's board has its agent; the test's block runs the build's instead.
constexpr const char *kBoardAgent = "/usr/bin/facdata-agent";
constexpr const char *kHun = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

std::string ReadmeBlock(const std::string &name)
{
    return zuvtest::ReadmeBlock(FACDATA_README, name);
}

// One word for a POSIX shell (and for --connect, which splits as a shell does): quoted
// unless it is plain.
std::string Quoted(const std::string &word)
{
    if (!word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                                "_@%+=:,./-") == std::string::npos) {
        return word;
    }
    std::string quoted = "'";
    for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string Joined(const std::vector<std::string> &words)
{
    std::string line;
    for (const std::string &word : words) line += (line.empty() ? "" : " ") + Quoted(word);
    return line;
}

std::string CurrentUser()
{
    const passwd *entry = ::getpwuid(::geteuid());
    return entry != nullptr ? entry->pw_name : "";
}

// A port of 127.0.0.1 that nothing listens on now; 0 when none could be had.
int FreePort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

// Every process below `root`, from /proc. sshd serves each connection in a session of its
// own, which a signal to the listener's group does not reach.
std::vector<pid_t> Descendants(pid_t root)
{
    std::multimap<pid_t, pid_t> children;
    if (DIR *proc = ::opendir("/proc")) {
        while (const dirent *entry = ::readdir(proc)) {
            pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
            if (pid <= 0) continue;
            std::string stat = ReadText("/proc/" + std::string(entry->d_name) + "/stat");
            size_t end = stat.rfind(')');
            if (end == std::string::npos) continue;
            std::istringstream fields(stat.substr(end + 1));
            std::string state;
            pid_t parent = 0;
            if (fields >> state >> parent) children.emplace(parent, pid);
        }
        ::closedir(proc);
    }
    std::vector<pid_t> found {root};
    for (size_t i = 0; i < found.size(); ++i) {
        auto [first, last] = children.equal_range(found[i]);
        for (auto it = first; it != last; ++it) found.push_back(it->second);
    }
    found.erase(found.begin());
    return found;
}

// An sshd in the foreground with its own configuration, keys and log in `dir`, stopped
// with every session it serves when this goes.
class SshServer {
public:
    explicit SshServer(std::string dir) : dir_(std::move(dir)) {}
    SshServer(const SshServer &) = delete;
    SshServer &operator=(const SshServer &) = delete;
    ~SshServer() { Stop(); }

    std::string Path(const std::string &name) const { return dir_ + "/" + name; }
    int Port() const { return port_; }
    std::string Log() const { return ReadText(Path("sshd.log")); }

    // The host key, the station's key (authorized for the current user) and a
    // known-hosts file naming the host key; then sshd on a free port, its configuration
    // ending with `match`. What went wrong, or "".
    std::string Start(const std::string &match)
    {
        for (const char *key : {"host_key", "station_key"}) {
            ProgramRun made = RunProgram({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", key, "-f", Path(key)});
            if (made.status != 0) return std::string("ssh-keygen: ") + made.out + made.err;
        }
        WriteText(Path("authorized_keys"), ReadText(Path("station_key.pub")), 0600);
        // Without privileges sshd serves only its own user; as root it needs the
        // privilege separation folder, which the package's service would make.
        if (::geteuid() == 0 && ::access("/run/sshd", F_OK) != 0 && ::mkdir("/run/sshd", 0755) != 0) {
            return "cannot make /run/sshd";
        }
        // Another test may take the port between the look and sshd's bind: a new port then.
        for (int attempt = 0; attempt < 5; ++attempt) {
            port_ = FreePort();
            if (port_ == 0) return "no free port on 127.0.0.1";
            WriteText(Path("known_hosts"),
                      "[127.0.0.1]:" + std::to_string(port_) + " " + ReadText(Path("host_key.pub")));
            WriteText(Path("sshd_config"), "HostKey " + Path("host_key") + "\nPort " + std::to_string(port_) +
                                               "\nListenAddress 127.0.0.1\nAuthorizedKeysFile " +
                                               Path("authorized_keys") +
                                               "\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                                               "PermitRootLogin prohibit-password\nStrictModes no\nUsePAM no\n"
                                               "PidFile " +
                                               Path("sshd.pid") + "\n" + match);
            std::string failed = Spawn();
            if (failed.empty()) return "";
            if (failed.find("Address already in use") == std::string::npos) return failed;
        }
        return "no port could be bound: " + Log();
    }

    // The listener and every session it serves.
    void Stop()
    {
        if (pid_ <= 0) return;
        std::vector<pid_t> sessions = Descendants(pid_);
        ::kill(-pid_, SIGTERM);
        for (pid_t pid : sessions) ::kill(pid, SIGKILL);
        for (int i = 0; i < 500 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (i == 499) {
                ::kill(-pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
            }
        }
        pid_ = -1;
    }

    // The manual's ssh line, to this server as the current user, with `remote` as the
    // command asked for ("" for none); the host key is looked up in `knownHosts`.
    std::vector<std::string> Ssh(const std::string &remote, const std::string &knownHosts = "") const
    {
        std::vector<std::string> words {"ssh",
                                        "-F",
                                        "/dev/null",
                                        "-i",
                                        Path("station_key"),
                                        "-p",
                                        std::to_string(port_),
                                        "-o",
                                        "StrictHostKeyChecking=yes",
                                        "-o",
                                        "UserKnownHostsFile=" + (knownHosts.empty() ? Path("known_hosts") : knownHosts),
                                        "-o",
                                        "BatchMode=yes",
                                        CurrentUser() + "@127.0.0.1"};
        if (!remote.empty()) words.push_back(remote);
        return words;
    }
    std::string Connect(const std::string &remote, const std::string &knownHosts = "") const
    {
        return Joined(Ssh(remote, knownHosts));
    }

private:
    // sshd started in a group of its own; "" once it listens, else why it did not.
    std::string Spawn()
    {
        std::vector<std::string> argv {kSshd, "-D", "-e", "-f", Path("sshd_config")};
        std::vector<char *> args;
        for (std::string &arg : argv) args.push_back(arg.data());
        args.push_back(nullptr);
        std::string path = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
        std::vector<char *> env {path.data(), nullptr};
        std::string log = Path("sshd.log");
        ::unlink(log.c_str());
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        int failed = ::posix_spawn(&pid_, kSshd, &actions, &attributes, args.data(), env.data());
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        if (failed != 0) {
            pid_ = -1;
            return std::string("cannot start ") + kSshd;
        }
        const std::string listening = "Server listening on 127.0.0.1 port " + std::to_string(port_) + ".";
        for (int i = 0; i < 1000; ++i) {
            if (Log().find(listening) != std::string::npos) return "";
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return "sshd ended: " + Log();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        Stop();
        return "sshd did not listen within 10 s: " + Log();
    }

    std::string dir_;
    int port_ = 0;
    pid_t pid_ = -1;
};

// The README's TAG = VALUE list of every catalogue item.
std::map<std::string, std::string> ItemsOf(const std::string &text)
{
    std::map<std::string, std::string> items;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        size_t equals = line.find('=');
        if (line.empty() || line[0] == '#' || equals == std::string::npos) continue;
        std::istringstream tag(line.substr(0, equals));
        std::istringstream value(line.substr(equals + 1));
        std::string t;
        std::string v;
        tag >> t;
        value >> v;
        items[t] = v;
    }
    return items;
}

// A report of the sanitized build's agent: it reaches the station's standard error through
// ssh, and the station does not look at how the agent ended (a leak found at its exit
// fails nothing else).
bool SanitizerReported(const std::string &err)
{
    return err.find("Sanitizer") != std::string::npos || err.find("runtime error:") != std::string::npos;
}

class SshTransportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::access(kSshd, X_OK) != 0) {
            GTEST_SKIP() << kSshd << " is missing (Debian: openssh-server; scripts/install-deps.sh installs it)";
        }
        ASSERT_FALSE(CurrentUser().empty());
        ProgramRun keys = Tool({"keygen", "--out", work_.Path("keys")});
        ASSERT_EQ(keys.status, 0) << keys.err;
        ProgramRun init = Tool({"init", "--device", Device(), "--pubkey", work_.Path("keys/public.pem"),
                                "--service-version", "2", "--hun", kHun});
        ASSERT_EQ(init.status, 0) << init.err;
        std::string block = ReadmeBlock("board-sshd");
        ASSERT_NE(block, "") << "no board-sshd block in " << FACDATA_README;
        std::string match = SshdBlock(block);
        ASSERT_NE(match, "") << "the board-sshd block needs one `Match User NAME` and one `ForceCommand " << kBoardAgent
                             << " ...`:\n"
                             << block;
        server_ = std::make_unique<SshServer>(work_.Path("ssh"));
        std::filesystem::create_directory(work_.Path("ssh"));
        std::string failed = server_->Start(match);
        ASSERT_EQ(failed, "");
    }

    std::string Device() const { return work_.Path("device"); }

    // The README's block for this test's sshd: its user in place of the manual's, and the
    // build's agent on the test's device in place of the board's, with the sanitizers'
    // settings of the test (sshd gives its sessions an environment of its own).
    std::string SshdBlock(const std::string &block) const
    {
        std::string agent = Quoted(FACDATA_AGENT_PATH) + " --device " + Quoted(Device());
        std::string settings;
        for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
            if (const char *value = std::getenv(name)) settings += " " + std::string(name) + "=" + Quoted(value);
        }
        if (!settings.empty()) agent = "env" + settings + " " + agent;
        std::istringstream lines(block);
        std::string out;
        int users = 0;
        int forced = 0;
        const std::string forceCommand = "ForceCommand " + std::string(kBoardAgent);
        for (std::string line; std::getline(lines, line);) {
            size_t start = line.find_first_not_of(' ');
            std::string body = start == std::string::npos ? "" : line.substr(start);
            if (body.rfind("Match User ", 0) == 0) {
                line = "Match User " + CurrentUser();
                ++users;
            } else if (body.rfind(forceCommand, 0) == 0 &&
                       (body.size() == forceCommand.size() || body[forceCommand.size()] == ' ')) {
                line = line.substr(0, start) + "ForceCommand " + agent + body.substr(forceCommand.size());
                ++forced;
            }
            out += line + "\n";
        }
        return users == 1 && forced == 1 ? out : "";
    }

    // The plain station, with no device of the test's environment to fall back on.
    ProgramRun Tool(const std::vector<std::string> &args) const
    {
        std::vector<std::string> argv {FACDATA_PLAIN_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProgram(argv, {}, "", {"ZUV_DEVICE_DIR", "ZUV_LOG_FILE", "FACDATA_PASSPHRASE"});
    }

    // The device folder read directly, not through ssh: each tag's status and value.
    std::map<std::string, std::pair<std::string, std::string>> DeviceItems() const
    {
        ProgramRun read = Tool({"--json", "read", "--device", Device(), "--all"});
        json doc = json::parse(read.out, nullptr, false);
        std::map<std::string, std::pair<std::string, std::string>> items;
        if (!doc.is_object() || !doc.contains("items")) return items;
        for (const json &item : doc["items"]) {
            items[item.value("tag", "")] = {item.value("status", ""), item.value("value", "")};
        }
        return items;
    }

    TempDir work_ {"zuvssh"};
    std::unique_ptr<SshServer> server_;
};

// The manual's board commands as they stand, with the manual's kind of ssh line: every
// catalogue item provisioned with a key file and read back with --require-all, each
// command signed and checked. The agent the board forces wrote the test's device.
TEST_F(SshTransportTest, TheManualsBoardCommandsRunThroughSsh)
{
    std::string block = ReadmeBlock("board-over-ssh");
    ASSERT_NE(block, "") << "no board-over-ssh block in " << FACDATA_README;
    const std::string items = ReadText(FACDATA_CATALOGUE_ITEMS);
    WriteText(work_.Path("items.txt"), items);
    std::string bin = std::filesystem::path(FACDATA_PLAIN_PATH).parent_path().string();
    const char *path = std::getenv("PATH");
    ProgramRun run =
        RunProgram({"/bin/bash", "-euo", "pipefail", "-c", "cd " + Quoted(work_.path()) + "\n" + block},
                   {"PATH=" + bin + ":" + (path != nullptr ? path : "/usr/bin:/bin"),
                    "CONNECT=" + server_->Connect("facdata-agent"), "KEY=" + work_.Path("keys/private.pem")},
                   "", {"ZUV_DEVICE_DIR", "ZUV_LOG_FILE", "FACDATA_PASSPHRASE"});
    ASSERT_EQ(run.status, 0) << run.out << run.err << "\nsshd:\n" << server_->Log();
    EXPECT_FALSE(SanitizerReported(run.err)) << run.err;
    EXPECT_NE(server_->Log().find("Accepted publickey for " + CurrentUser() + " from 127.0.0.1"), std::string::npos)
        << server_->Log();

    auto stored = DeviceItems();
    for (const auto &[tag, value] : ItemsOf(items)) {
        EXPECT_EQ(stored[tag], std::make_pair(std::string("verified"), value)) << tag;
    }
    EXPECT_EQ(stored["CTEI"].first, "absent");
}

// Whatever the client asks to run, the session is the agent's: a station whose connect
// line names another program provisions the device, and a plain ssh asking for a shell
// command gets the agent's answer to a frame, never the command's output.
TEST_F(SshTransportTest, TheForcedAgentWinsOverWhatTheClientAsks)
{
    ProgramRun provision = Tool({"--timeout", "30", "provision", "--connect", server_->Connect("/bin/true"), "--key",
                                 work_.Path("keys/private.pem"), "MACBT", "0123456789AB"});
    ASSERT_EQ(provision.status, 0) << provision.out << provision.err;
    EXPECT_FALSE(SanitizerReported(provision.err)) << provision.err;
    EXPECT_EQ(DeviceItems()["MACBT"], std::make_pair(std::string("verified"), std::string("0123456789AB")));

    std::vector<std::string> argv = server_->Ssh("");
    argv.insert(argv.end(), {"echo", "a-shell-ran"});
    const std::string request = json {{"v", 1}, {"id", 7}, {"op", "identify"}}.dump();
    std::string frame {static_cast<char>(request.size() >> 24), static_cast<char>(request.size() >> 16),
                       static_cast<char>(request.size() >> 8), static_cast<char>(request.size())};
    ProgramRun identify = RunProgram(argv, {}, frame + request);
    ASSERT_EQ(identify.status, 0) << identify.err;
    EXPECT_EQ(identify.out.find("a-shell-ran"), std::string::npos) << identify.out;
    ASSERT_GE(identify.out.size(), 4u) << identify.err;
    const auto *bytes = reinterpret_cast<const unsigned char *>(identify.out.data());
    size_t length = (size_t {bytes[0]} << 24) | (size_t {bytes[1]} << 16) | (size_t {bytes[2]} << 8) | bytes[3];
    ASSERT_EQ(identify.out.size(), 4 + length) << identify.out;
    json answer = json::parse(identify.out.substr(4), nullptr, false);
    EXPECT_EQ(answer.value("ok", false), true) << answer.dump();
    EXPECT_EQ(answer.value("id", 0), 7);
    EXPECT_EQ(answer.value("protocol", 0), 1);
    EXPECT_EQ(answer.value("hun", ""), kHun);
}

// A board whose host key is not the one the station knows is refused by ssh before the
// agent is reached: the run fails with ssh's reason and the device is as it was.
TEST_F(SshTransportTest, AnUnknownHostKeyEndsTheRunBeforeAnythingIsWritten)
{
    ProgramRun other = RunProgram(
        {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "other", "-f", server_->Path("other_host_key")});
    ASSERT_EQ(other.status, 0) << other.err;
    WriteText(server_->Path("other_known_hosts"),
              "[127.0.0.1]:" + std::to_string(server_->Port()) + " " + ReadText(server_->Path("other_host_key.pub")));
    auto before = Snapshot(Device());

    ProgramRun provision = Tool({"--timeout", "30", "provision", "--connect",
                                 server_->Connect("facdata-agent", server_->Path("other_known_hosts")), "--key",
                                 work_.Path("keys/private.pem"), "MACBT", "0123456789AB"});
    EXPECT_EQ(provision.status, 1) << provision.out << provision.err;
    EXPECT_NE(provision.err.find("Host key verification failed"), std::string::npos) << provision.err;
    EXPECT_EQ(Snapshot(Device()), before);
    EXPECT_EQ(server_->Log().find("Accepted publickey"), std::string::npos) << server_->Log();
}

}  // namespace
}  // namespace zuvtest
