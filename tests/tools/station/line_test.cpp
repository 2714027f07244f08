// A factory line end to end, run with the commands of the tool's README ("Running a
// line", "Auditing a line"): the ledger made and its pools added (two more ranges an
// operator set up wrongly refused), stations serving queues of simulated devices through
// their agents, each queue with a line the station refuses, faults while they run
// (stations killed, the database restarted, the token's socket dropped, the token
// server's group killed and started again, or stopped for longer than the stations' token
// bound), the devices that did not pass queued again, the shift's checks and an auditor's
// checkpoints. Then the line's promises are held against the devices and the ledger: no
// value on two devices, every device all-new, every record on a device entered with a
// verified outcome, no verified entry for a batch that never reached its device, nothing
// bound that no device holds, and the counts agreeing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <csignal>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "p11kit_server.h"
#include "postgres_cluster.h"
#include "program_run.h"
#include "readme_blocks.h"
#include "temp_device.h"
#include "token_files.h"

namespace zuvtest {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char *kPin = "4321";
// The tags drawn from the line's pools (the README's pools block adds them), and those the
// queue gives: a board serial of each device's own and a test result.
const std::vector<std::string> kPoolTags = {"MACBT", "MACWLAN", "SN"};
const std::vector<std::string> kIdentityTags = {"MACBT", "MACWLAN", "SN", "BSN"};
constexpr size_t kRecordsPerDevice = 5;  // the pool tags, BSN and TMMI
constexpr int kPerStation = 10;
// The whole line; under the sanitizers, where each program costs several times as much,
// a part of it (six stations) with the same faults.
constexpr int kLineDevices = FACDATA_SANITIZED ? 60 : 200;
// The first and at most four of devices queued again; faults whose point a round did not
// reach (its stations all ended before) come in the next.
constexpr int kRounds = 5;
// A round that takes longer than this has a station that hangs.
constexpr auto kRoundLimit = std::chrono::seconds(240);
// The stations' --token-timeout: short, to keep the line quick.
constexpr int kTokenTimeout = 2;
// What a station says of a token call ended at its bound: a device's result, or a warning
// of the key's opening tried again.
constexpr const char *kPastTheBound = "the token did not answer within";

// What the line's programs must not take from the test's environment.
const std::vector<std::string> kUnset = {"ZUV_LOG_FILE",           "ZUV_DEVICE_DIR",     "FACDATA_LEDGER",
                                         "FACDATA_PASSPHRASE",     "FACDATA_PKCS11_PIN", "PKCS11_MODULE_PATH",
                                         "P11_KIT_SERVER_ADDRESS", "SOFTHSM2_CONF",      "RERUN",
                                         "TOKEN_TIMEOUT"};

std::string ReadmeBlock(const std::string &name)
{
    return zuvtest::ReadmeBlock(FACDATA_README, name);
}

std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string UtcNow(std::chrono::seconds back)
{
    std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - back);
    std::tm utc {};
    ::gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// The JSON documents of a file, one a line; a line cut short by a kill is skipped.
std::vector<json> Documents(const std::string &path)
{
    std::vector<json> docs;
    std::istringstream lines(ReadText(path));
    for (std::string line; std::getline(lines, line);) {
        json doc = json::parse(line, nullptr, false);
        if (doc.is_object()) docs.push_back(std::move(doc));
    }
    return docs;
}

size_t Occurrences(const std::string &text, const std::string &part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

size_t LinesIn(const std::string &path)
{
    std::string text = ReadText(path);
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A README block run by bash -eu in a process group of its own (a kill ends the block
// and the station it started; the agents the station started have groups of their own),
// its standard output and error in files.
class Shell {
public:
    Shell(const std::string &block, const std::vector<std::string> &env, const std::string &out)
        : out_(out), err_(out + ".err")
    {
        std::vector<std::string> argv {"/bin/bash", "-euo", "pipefail", "-c", block};
        std::vector<char *> args;
        for (std::string &arg : argv) args.push_back(arg.data());
        args.push_back(nullptr);
        std::vector<std::string> entries = ChildEnvironment(env, kUnset);
        std::vector<char *> envp;
        for (std::string &entry : entries) envp.push_back(entry.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        if (::posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), envp.data()) != 0) pid_ = -1;
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }
    Shell(const Shell &) = delete;
    Shell &operator=(const Shell &) = delete;
    ~Shell()
    {
        if (Running()) {
            Kill();
            Wait();
        }
    }

    bool Running() const { return pid_ > 0 && !status_; }
    // True once the block has ended (its status then kept).
    bool Ended()
    {
        if (status_) return true;
        if (pid_ <= 0) {
            status_ = -1;
            return true;
        }
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return true;
    }
    int Wait()
    {
        while (!Ended()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return *status_;
    }
    void Kill() const { ::kill(-pid_, SIGKILL); }
    const std::string &Out() const { return out_; }
    std::string Err() const { return ReadText(err_); }

private:
    std::string out_;
    std::string err_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// The faults of a round, each at a random point of its progress.
struct Faults {
    int kills = 0;
    bool restartDatabase = false;
    bool dropToken = false;
    bool restartToken = false;  // the server's whole group killed, then started on the same socket
    bool stopToken = false;     // the group stopped until a call outlasted the bound, then continued
};

// What the run did, for the line the lead quotes.
struct Figures {
    int stations = 0;
    int refused = 0;  // the refused lines' results
    int kills = 0;
    int restarts = 0;
    int drops = 0;
    int tokenRestarts = 0;
    int tokenStops = 0;
    int tokenTimeouts = 0;  // the token's calls ended at its bound (a device failed, an opening tried again)
    int unstarted = 0;      // stations ended by a fault before their first device
    int rounds = 0;
};

struct Device {
    std::string dir;
    std::string bsn;
    std::string digest;                        // the hun's SHA-256, from its results
    std::map<std::string, std::string> drawn;  // pool tag -> the value its results name
    std::set<std::string> signedDrawn;         // the pool tags whose value a result shows signed
    bool passed = false;
};

class LineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *seed = std::getenv("LINE_TEST_SEED");
        seed_ = seed != nullptr ? std::stoul(seed) : std::random_device()();
        std::cout << "line test seed " << seed_ << " (LINE_TEST_SEED=" << seed_ << " runs it again)" << std::endl;
        random_.seed(seed_);
        fs::create_directories(Path("bin"));
        fs::create_directories(Path("shift"));
        fs::create_directories(Path("devices"));
        fs::create_symlink(FACDATA_PLAIN_PATH, Path("bin/facdata"));
        shiftStart_ = UtcNow(std::chrono::seconds(5));
        fs::create_directories(Path("audit"));
        for (const char *block : {"line-pools", "line-station", "after-a-shift", "audit"}) {
            ASSERT_NE(ReadmeBlock(block), "") << "no " << block << " block in " << FACDATA_README;
        }
    }

    std::string Path(const std::string &name) const { return dir_.Path(name); }

    // The line's environment: the README's variables and the test's facdata first in PATH.
    std::vector<std::string> Env(std::vector<std::string> more = {}) const
    {
        const char *path = std::getenv("PATH");
        std::vector<std::string> env {"PATH=" + Path("bin") + ":" + (path != nullptr ? path : "/usr/bin:/bin"),
                                      "LEDGER=" + ledger_,
                                      "KEY=" + key_,
                                      "MODULE=" + module_,
                                      "TOKEN_SERVER=" + (server_ ? server_->Address() : ""),
                                      "SHIFT=" + Path("shift"),
                                      "SHIFT_START=" + shiftStart_,
                                      "TOKEN_TIMEOUT=" + std::to_string(kTokenTimeout),
                                      "AUDIT=" + Path("audit"),
                                      "CHECKPOINT_KEY=" + Path("checkpoint-keys/private.pem"),
                                      "CHECKPOINT_PUB=" + Path("checkpoint-keys/public.pem"),
                                      "STATION_PUB=" + stationPub_};
        env.insert(env.end(), more.begin(), more.end());
        return env;
    }

    // Runs a README block to its end; its exit status, the block's errors said on failure.
    int RunBlock(const std::string &name, const std::string &out)
    {
        Shell shell(ReadmeBlock(name), Env(), out);
        int status = shell.Wait();
        if (status != 0) ADD_FAILURE() << name << ": exit " << status << "\n" << ReadText(out) << shell.Err();
        return status;
    }

    ProgramRun Tool(std::vector<std::string> args) const
    {
        args.insert(args.begin(), FACDATA_PLAIN_PATH);
        return RunProgram(args, {}, "", kUnset);
    }

    // `each(i)` for every device, four at a time.
    void ForEachDevice(const std::function<void(size_t)> &each) const
    {
        std::vector<std::thread> threads;
        for (size_t t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                for (size_t i = t; i < devices_.size(); i += 4) each(i);
            });
        }
        for (std::thread &thread : threads) thread.join();
    }

    // `count` devices laid out for the key's public half `pubkey`, of both service
    // versions.
    void MakeDevices(int count, const std::string &pubkey)
    {
        devices_.resize(count);
        std::mutex failed;
        std::string why;
        ForEachDevice([&](size_t i) {
            Device &device = devices_[i];
            device.dir = Path("devices/" + std::to_string(i));
            std::string number = std::to_string(i + 1);
            device.bsn = "BSN" + std::string(13 - number.size(), '0') + number;
            ProgramRun init =
                Tool({"init", "--device", device.dir, "--pubkey", pubkey, "--service-version", i % 2 == 0 ? "2" : "1"});
            std::lock_guard<std::mutex> lock(failed);
            if (init.status != 0) why += init.err;
        });
        ASSERT_EQ(why, "");
    }

    // A line the station refuses before it draws or signs anything for the device `i`: a
    // tag drawn twice, a tag the catalogue does not hold, a tag with no pool, by turns.
    std::string RefusedLine(int i, int turn) const
    {
        static const char *const kRefusals[] = {"--allocate MACBT MACBT", "BSNN X --allocate MACBT MACWLAN SN",
                                                "BSN BSN0000000000000 --allocate MACBT MACSLE"};
        return "--connect '" + std::string(FACDATA_AGENT_PATH) + " --device " + devices_[i].dir + "' " +
               kRefusals[turn % 3] + "\n";
    }

    std::string QueueLine(int i) const
    {
        return "--connect '" + std::string(FACDATA_AGENT_PATH) + " --device " + devices_[i].dir + "' BSN " +
               devices_[i].bsn + " TMMI PASS --allocate MACBT MACWLAN SN\n";
    }

    // One round: a station for each `kPerStation` of `queued`, all at once, with `faults`
    // at random points of the round's progress (those made are taken off); then each
    // device's results taken in.
    void Round(const std::vector<int> &queued, bool rerun, Faults &faults)
    {
        ++figures_.rounds;
        struct Station {
            std::vector<int> devices;
            std::unique_ptr<Shell> shell;
            bool killed = false;
        };
        std::vector<Station> stations;
        for (size_t at = 0; at < queued.size(); at += kPerStation) {
            Station station;
            std::string name = "st-" + std::to_string(++figures_.stations);
            // Line 1 is refused; the devices' lines follow it.
            std::string queue = RefusedLine(queued[at], figures_.stations);
            for (size_t i = at; i < std::min(queued.size(), at + kPerStation); ++i) {
                station.devices.push_back(queued[i]);
                queue += QueueLine(queued[i]);
            }
            WriteText(Path("shift/" + name + ".queue"), queue);
            std::vector<std::string> env {"STATION=" + name, "QUEUE=" + Path("shift/" + name + ".queue")};
            if (rerun) env.push_back("RERUN=1");
            // Only a station opens the token, whose engine's leaks are suppressed.
            if (!leakOptions_.empty()) env.push_back(leakOptions_);
            station.shell =
                std::make_unique<Shell>(ReadmeBlock("line-station"), Env(env), Path("shift/" + name + ".results"));
            stations.push_back(std::move(station));
        }

        // Each fault once its point of the progress (results in, of devices queued) is passed.
        enum class Fault { kKill, kRestart, kDrop, kTokenRestart, kTokenStop };
        std::vector<std::pair<double, Fault>> due;
        std::uniform_real_distribution<double> point(0.05, 0.7);
        for (int i = 0; i < faults.kills; ++i) due.emplace_back(point(random_), Fault::kKill);
        if (faults.restartDatabase) due.emplace_back(point(random_), Fault::kRestart);
        if (faults.dropToken) due.emplace_back(point(random_), Fault::kDrop);
        if (faults.restartToken) due.emplace_back(point(random_), Fault::kTokenRestart);
        if (faults.stopToken) due.emplace_back(point(random_), Fault::kTokenStop);
        std::sort(due.begin(), due.end());
        auto deadline = std::chrono::steady_clock::now() + kRoundLimit;
        for (size_t next = 0;;) {
            bool running = false;
            size_t results = 0;
            std::vector<Station *> live;
            for (Station &station : stations) {
                results += LinesIn(station.shell->Out());
                if (!station.shell->Ended()) {
                    running = true;
                    live.push_back(&station);
                }
            }
            if (!running) break;
            if (std::chrono::steady_clock::now() > deadline) {
                for (Station *station : live) station->shell->Kill();
                FAIL() << live.size() << " station(s) still running after " << kRoundLimit.count() << " s";
            }
            if (next < due.size() && static_cast<double>(results) >= due[next].first * queued.size()) {
                switch (due[next].second) {
                    case Fault::kKill: {
                        Station *victim = live[std::uniform_int_distribution<size_t>(0, live.size() - 1)(random_)];
                        victim->shell->Kill();
                        victim->killed = true;
                        --faults.kills;
                        ++figures_.kills;
                        break;
                    }
                    case Fault::kRestart:
                        PostgresCluster::Shared().Restart();
                        faults.restartDatabase = false;
                        ++figures_.restarts;
                        break;
                    case Fault::kDrop:
                        server_->Stop(SIGTERM);
                        ASSERT_TRUE(server_->Start()) << ReadText(Path("server.log"));
                        faults.dropToken = false;
                        ++figures_.drops;
                        break;
                    case Fault::kTokenRestart:
                        server_->Stop(SIGKILL);
                        ASSERT_TRUE(server_->Start()) << ReadText(Path("server.log"));
                        faults.restartToken = false;
                        ++figures_.tokenRestarts;
                        break;
                    case Fault::kTokenStop: {
                        // Stopped until a station's call has outlasted its bound, or no station
                        // is left to make one.
                        auto pastTheBound = [&] {
                            size_t count = 0;
                            for (Station *station : live)
                                count +=
                                    Occurrences(ReadText(station->shell->Out()) + station->shell->Err(), kPastTheBound);
                            return count;
                        };
                        const size_t before = pastTheBound();
                        server_->Signal(SIGSTOP);
                        while (pastTheBound() == before && std::chrono::steady_clock::now() < deadline &&
                               std::any_of(live.begin(), live.end(),
                                           [](Station *station) { return !station->shell->Ended(); })) {
                            std::this_thread::sleep_for(std::chrono::milliseconds(50));
                        }
                        server_->Signal(SIGCONT);
                        faults.stopToken = false;
                        ++figures_.tokenStops;
                        break;
                    }
                }
                ++next;
                continue;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }

        for (Station &station : stations) {
            std::string err = station.shell->Err();
            // 0 or 1: every device passed, or not; anything else is the station's own failure.
            int status = station.shell->Wait();
            EXPECT_TRUE(station.killed || status == 0 || status == 1)
                << "a station ended with " << status << ": " << err;
            EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
            EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
            std::vector<json> docs = Documents(station.shell->Out());
            // A station opens its key and its ledger once, before its queue, and a fault then
            // ends it; once serving it outlives every fault but its own kill: each of its
            // lines has a result, the refused first line's among them.
            bool unstarted = !station.killed && status == 1 && docs.empty();
            figures_.unstarted += unstarted;
            if (unstarted) ++reasons_["a station ended before its queue: " + err.substr(0, 300)];
            figures_.tokenTimeouts += Occurrences(ReadText(station.shell->Out()) + err, kPastTheBound);
            EXPECT_TRUE(station.killed || unstarted || docs.size() == station.devices.size() + 1)
                << "a station left " << station.devices.size() + 1 - docs.size() << " line(s) unserved: " << err;
            for (const json &doc : docs) {
                size_t line = doc.value("line", size_t {0});
                ASSERT_TRUE(line >= 1 && line <= station.devices.size() + 1) << doc.dump();
                if (line == 1) {
                    EXPECT_EQ(doc.value("gate", true), false) << doc.dump();
                    EXPECT_FALSE(doc.contains("batch") && doc["batch"].is_string()) << "signed: " << doc.dump();
                    ++figures_.refused;
                    continue;
                }
                Device &device = devices_[station.devices[line - 2]];
                TakeResult(device, doc);
                if (!doc.value("gate", false))
                    ++reasons_[doc.value("error", std::string("no error given")).substr(0, 300)];
            }
        }
    }

    // A device's result: the device it names, the pool values it was given (the same ones
    // once a signature holds them; a run that signed nothing gave its values back), and
    // whether it passed.
    static void TakeResult(Device &device, const json &doc)
    {
        SCOPED_TRACE(device.dir + ": " + doc.dump());
        if (doc.contains("device") && doc["device"].is_string()) {
            std::string digest = doc["device"];
            EXPECT_TRUE(device.digest.empty() || device.digest == digest) << "the device changed its hun";
            device.digest = digest;
        }
        for (const json &item : doc.value("items", json::array())) {
            if (!item.contains("pool")) continue;
            std::string tag = item["tag"];
            std::string value = item["pool"]["value"];
            auto [at, first] = device.drawn.emplace(tag, value);
            if (device.signedDrawn.count(tag)) {
                EXPECT_EQ(at->second, value) << "a device drew a second value of " << tag;
            }
            at->second = value;
            if (item.contains("ledger")) device.signedDrawn.insert(tag);
        }
        if (doc.value("gate", false)) device.passed = true;
    }

    // The stored items of a device through the library: tag -> (value, signature).
    std::map<std::string, std::pair<std::string, std::string>> Stored(const Device &device) const
    {
        std::map<std::string, std::pair<std::string, std::string>> stored;
        ProgramRun run = Tool({"inspect", "--json", "--all", "--device", device.dir});
        json doc = json::parse(run.out, nullptr, false);
        if (!doc.is_object()) {
            ADD_FAILURE() << device.dir << ": inspect: " << run.out << run.err;
            return stored;
        }
        for (const json &item : doc["items"]) {
            if (item.value("status", "") != "stored") continue;
            std::string tag = item["tag"];
            EXPECT_EQ(item["library"]["status"], "verified") << device.dir << " " << tag;
            std::string value;
            std::string signature;
            for (const json &field : item["fields"]) {
                if (field["name"] == "value" && field["text"].is_string()) value = field["text"];
                if (field["name"] == "signature" && field["text"].is_string()) signature = Lower(field["text"]);
            }
            stored[tag] = {value, signature};
        }
        return stored;
    }

    // The devices that did not pass are each all-old or all-new, as their agent shows them
    // (an agent's start first puts back what an unfinished batch changed).
    void ExpectAllOrNothing(const std::vector<int> &failed)
    {
        for (int i : failed) {
            const Device &device = devices_[i];
            ProgramRun read = Tool({"--timeout", "30", "read", "--json", "--all", "--connect",
                                    std::string(FACDATA_AGENT_PATH) + " --device " + device.dir});
            json doc = json::parse(read.out, nullptr, false);
            ASSERT_TRUE(doc.is_object()) << device.dir << ": " << read.out << read.err;
            std::map<std::string, std::string> status;
            for (const json &item : doc["items"]) status[item["tag"]] = item["status"];
            std::set<std::string> states;
            for (const char *tag : {"MACBT", "MACWLAN", "SN", "BSN", "TMMI"}) states.insert(status[tag]);
            EXPECT_TRUE(states == std::set<std::string> {"absent"} || states == std::set<std::string> {"verified"})
                << device.dir << " is half-written: " << read.out;
        }
    }

    // One station with a key file on the SQLite default, killed once, its devices queued
    // again until all passed.
    void ServeOneStationOnAFile()
    {
        ASSERT_EQ(Tool({"keygen", "--out", Path("keys")}).status, 0);
        key_ = Path("keys/private.pem");
        stationPub_ = Path("keys/public.pem");
        ledger_ = Path("line.ledger");
        SetUpLedger();
        MakeDevices(kPerStation, Path("keys/public.pem"));
        RunLine({1, false, false});
    }

    // The ledger made and its pools added, as the README's block does; then the ranges of
    // an operator who set up two more MAC tags over the first two's addresses, refused;
    // and the auditor's checkpoint key.
    void SetUpLedger()
    {
        ASSERT_EQ(RunBlock("line-pools", Path("shift/pools.out")), 0);
        for (const auto &[tag, range] :
             {std::pair {"MACBT2", "001122000000-0011220FFFFF"}, std::pair {"LANMAC", "0011221FFF00-0011222000FF"}}) {
            ProgramRun added = Tool({"pool", "add", tag, range, "--ledger", ledger_});
            EXPECT_EQ(added.status, 1) << tag << " " << range << " was added: " << added.out;
            EXPECT_NE(added.err.find("share one space"), std::string::npos) << added.err;
        }
        ASSERT_EQ(Tool({"keygen", "--out", Path("checkpoint-keys")}).status, 0);
    }

    // Serves every device through rounds of stations until all passed, with `faults` in the
    // first round and, where its stations ended before their points, the next ones.
    void RunLine(Faults faults)
    {
        std::vector<int> queued(devices_.size());
        for (size_t i = 0; i < queued.size(); ++i) queued[i] = static_cast<int>(i);
        for (int round = 0; round < kRounds && !queued.empty(); ++round) {
            Round(queued, round > 0, faults);
            if (::testing::Test::HasFatalFailure()) return;
            queued.clear();
            for (size_t i = 0; i < devices_.size(); ++i) {
                if (!devices_[i].passed) queued.push_back(static_cast<int>(i));
            }
            if (round == 0) ExpectAllOrNothing(queued);
        }
        ASSERT_TRUE(queued.empty()) << queued.size() << " device(s) did not pass in " << kRounds << " rounds; "
                                    << "what the stations said, with how often:" << Reasons();
        EXPECT_EQ(faults.kills, 0) << "the line ended before its faults were made";
        EXPECT_FALSE(faults.restartDatabase || faults.dropToken || faults.restartToken || faults.stopToken)
            << "the line ended before its faults were made";
    }

    // The shift's checks (the README's block), then the line's promises held against the
    // devices and the ledger.
    void ExpectLineWhole()
    {
        ASSERT_EQ(RunBlock("after-a-shift", Path("shift/after.out")), 0) << "the ledger's chain does not verify";
        ASSERT_EQ(RunBlock("audit", Path("shift/audit.out")), 0) << "the ledger does not meet its checkpoints";
        json ledger = json::parse(ReadText(Path("shift/ledger.json")));
        json shown = json::parse(ReadText(Path("shift/signatures.json")));
        json pools = json::parse(ReadText(Path("shift/pools.json")));
        json report = json::parse(ReadText(Path("shift/report.json")));
        EXPECT_EQ(json::parse(ReadText(Path("shift/bound.json")))["bound"], json::array())
            << "a value is bound that no device holds";
        EXPECT_GE(figures_.refused, figures_.stations / 2) << "the refused lines' results are missing";

        std::map<std::string, const Device *> byDigest;
        for (const Device &device : devices_) {
            ASSERT_EQ(device.digest.size(), 64u) << device.dir;
            EXPECT_TRUE(byDigest.emplace(device.digest, &device).second) << "two devices with one hun";
        }
        // Each signature's state as the shift's report gives it, and its entry.
        std::map<uint64_t, std::string> state;
        for (const json &signature : shown["signatures"]) state[signature["seq"]] = signature["state"];
        std::map<uint64_t, json> signatures;
        // Each record a signature entry is for: device, tag, value and signature.
        std::map<std::vector<std::string>, uint64_t> recorded;
        for (const json &entry : ledger["entries"]) {
            if (entry["kind"] != "signature") continue;
            signatures[entry["seq"]] = entry;
            recorded[{entry["device"], entry["tag"], entry["value"], Lower(entry["signature"])}] = entry["seq"];
        }
        ASSERT_EQ(state.size(), signatures.size()) << "the shift's report and the export disagree";
        auto verified = [&](uint64_t seq) { return state[seq] == "verified" || state[seq] == "settled verified"; };

        // The batches each device committed, from the agent's record of its outcomes.
        std::map<std::string, std::set<std::string>> committed;
        for (const Device &device : devices_) {
            std::istringstream lines(ReadText(device.dir + "/facdata.batches"));
            for (std::string line; std::getline(lines, line);) {
                if (line.size() > 33 && line.substr(33) == "committed") {
                    committed[device.digest].insert(Lower(line.substr(0, 32)));
                }
            }
        }

        // Every record on a device is a verified entry of the ledger, and its pool values
        // the ones its results named; no value on two devices.
        std::map<std::string, std::map<std::string, std::string>> owner;  // tag -> value -> device
        size_t records = 0;
        std::vector<std::map<std::string, std::pair<std::string, std::string>>> storedOf(devices_.size());
        ForEachDevice([&](size_t i) { storedOf[i] = Stored(devices_[i]); });
        for (size_t i = 0; i < devices_.size(); ++i) {
            const Device &device = devices_[i];
            auto &stored = storedOf[i];
            std::set<std::string> tags;
            for (const auto &[tag, record] : stored) tags.insert(tag);
            EXPECT_EQ(tags, (std::set<std::string> {"BSN", "MACBT", "MACWLAN", "SN", "TMMI"})) << device.dir;
            EXPECT_EQ(stored["BSN"].first, device.bsn) << device.dir;
            EXPECT_EQ(stored["TMMI"].first, "PASS") << device.dir;
            for (const std::string &tag : kPoolTags) {
                EXPECT_EQ(stored[tag].first, device.drawn.count(tag) ? device.drawn.at(tag) : "?")
                    << device.dir << " holds a " << tag << " its pool did not bind to it";
            }
            for (const std::string &tag : kIdentityTags) {
                auto [at, first] = owner[tag].emplace(stored[tag].first, device.dir);
                EXPECT_TRUE(first) << tag << " " << stored[tag].first << " is on " << at->second << " and "
                                   << device.dir;
            }
            for (const auto &[tag, record] : stored) {
                ++records;
                auto entry = recorded.find({device.digest, tag, record.first, record.second});
                if (entry == recorded.end()) {
                    ADD_FAILURE() << device.dir << " " << tag << ": no ledger entry holds its record";
                    continue;
                }
                EXPECT_TRUE(verified(entry->second))
                    << device.dir << " " << tag << ": its entry " << entry->second << " is " << state[entry->second];
            }
        }

        // An entry whose batch never reached its device is never verified.
        size_t verifiedEntries = 0;
        std::map<std::string, int> states;
        for (const auto &[seq, signature] : signatures) {
            ++states[state[seq]];
            EXPECT_TRUE(byDigest.count(signature["device"])) << "an entry for no device of the line: " << seq;
            bool reached = committed[signature["device"]].count(Lower(signature["batch"])) != 0;
            if (verified(seq)) ++verifiedEntries;
            EXPECT_TRUE(reached || !verified(seq))
                << "entry " << seq << " is " << state[seq] << ", but its batch never reached its device";
        }
        EXPECT_EQ(records, devices_.size() * kRecordsPerDevice);
        EXPECT_GE(verifiedEntries, records);

        // The shift's report and the MES rows: every device there, each with what it holds.
        EXPECT_EQ(report["devices"], devices_.size());
        EXPECT_EQ(report["requeue"], json::array()) << "every device passed, yet the report queues some again";
        EXPECT_EQ(report["pools"].size(), kPoolTags.size());
        std::istringstream rows(ReadText(Path("shift/devices.csv")));
        std::string header;
        std::getline(rows, header);
        EXPECT_EQ(header,
                  "device,station,batch,time,verified,BSN,BSN_state,MACBT,MACBT_state,MACWLAN,MACWLAN_state,"
                  "SN,SN_state,TMMI,TMMI_state\r");
        size_t rowCount = 0;
        for (std::string row; std::getline(rows, row); ++rowCount) {
            std::vector<std::string> fields;
            std::istringstream cells(row.substr(0, row.size() - 1));
            for (std::string cell; std::getline(cells, cell, ',');) fields.push_back(cell);
            ASSERT_EQ(fields.size(), 15u) << row;
            auto device = byDigest.find(fields[0]);
            ASSERT_NE(device, byDigest.end()) << "a row of no device of the line: " << row;
            EXPECT_EQ(fields[4], "yes") << row;
            EXPECT_EQ(fields[5], device->second->bsn) << row;
            EXPECT_EQ(fields[7], device->second->drawn.at("MACBT")) << row;
            EXPECT_EQ(fields[9], device->second->drawn.at("MACWLAN")) << row;
            EXPECT_EQ(fields[11], device->second->drawn.at("SN")) << row;
            EXPECT_EQ(fields[13], "PASS") << row;
        }
        EXPECT_EQ(rowCount, devices_.size());

        int64_t used = 0;
        for (const json &pool : pools["pools"]) {
            SCOPED_TRACE(pool.dump());
            EXPECT_EQ(pool["used"], devices_.size());
            EXPECT_EQ(pool["boundUnverified"], 0);
            used += pool["used"].get<int64_t>();
        }
        EXPECT_EQ(pools["pools"].size(), kPoolTags.size());
        EXPECT_EQ(used, static_cast<int64_t>(devices_.size() * kPoolTags.size()));

        std::string spread;
        for (const auto &[name, count] : states) spread += ", " + name + " " + std::to_string(count);
        size_t settled = 0;
        for (const json &entry : ledger["entries"]) {
            settled += entry["kind"] == "outcome" && entry["outcome"].get<std::string>().rfind("settled", 0) == 0;
        }
        spread += "; " + std::to_string(settled) + " settled by a later run";
        size_t checkpoints = 0;
        for (const auto &file : fs::directory_iterator(Path("audit")))
            checkpoints += file.path().extension() == ".checkpoint";
        std::cout << "line: " << devices_.size() << " devices, " << figures_.stations << " stations, "
                  << figures_.refused << " refused lines, " << checkpoints << " checkpoints, " << figures_.kills
                  << " kills, " << figures_.restarts << " database restarts, " << figures_.drops
                  << " token socket drops, " << figures_.tokenRestarts << " token server restarts, "
                  << figures_.tokenStops << " token server stops (" << figures_.tokenTimeouts
                  << " calls past the token's bound), " << figures_.unstarted
                  << " stations ended before their first device, " << figures_.rounds << " rounds, "
                  << ledger["entries"].size() << " entries, " << signatures.size() << " signatures ("
                  << spread.substr(2) << "), seed " << seed_ << std::endl;
    }

    TempDir dir_ {"facdata-line"};
    unsigned seed_ = 0;
    std::mt19937 random_;
    std::string shiftStart_;
    std::string ledger_;
    std::string key_;
    std::string module_;
    std::string leakOptions_;
    std::string stationPub_;  // the stations' public key, which their checkpoints are signed with
    std::unique_ptr<P11KitServer> server_;
    std::vector<Device> devices_;
    Figures figures_;
    // Why devices failed and stations ended early, over every round: what a line that did
    // not pass shows.
    std::map<std::string, int> reasons_;

    std::string Reasons() const
    {
        std::string said;
        for (const auto &[reason, count] : reasons_) said += "\n  " + std::to_string(count) + "x " + reason;
        return said;
    }
};

// Twenty stations of ten devices each on one PostgreSQL ledger and one token behind a
// p11-kit server; stations killed, the database restarted, the token's socket dropped, its
// server's group killed and started again, and stopped past the stations' token bound,
// while they run.
TEST_F(LineTest, TwentyStationsThroughKillsAndRestarts)
{
    std::string missing = MissingForSharedToken();
    if (!missing.empty()) GTEST_SKIP() << "needs the packages" << missing << " (scripts/install-deps.sh installs them)";
    std::string noServer = PostgresCluster::Missing();
    if (!noServer.empty()) GTEST_SKIP() << noServer;

    ASSERT_EQ(MakeSoftHsmToken(Path("token"), kPin), "");
    WriteText(Path("token/pin"), std::string(kPin) + "\n", 0600);
    // Beside the engine's: libpqxx keeps the error result of a transaction begun on a
    // connection the server closed (the restart). The plain tool, which the line runs, has
    // no suppression of its own (the test build's has).
    WriteText(Path("engine-leaks.supp"), std::string(kEngineLeaks) + "leak:PQmakeEmptyPGresult\n");
    leakOptions_ = "LSAN_OPTIONS=fast_unwind_on_malloc=0:suppressions=" + Path("engine-leaks.supp");
    ProgramRun pub = RunProgram({FACDATA_PLAIN_PATH, "getpub", "--key", "pkcs11:token=factory;object=fackey",
                                 "--pkcs11-module", SoftHsmModule(), "--out", Path("token.pem")},
                                {"SOFTHSM2_CONF=" + Path("token/softhsm2.conf"), leakOptions_}, "", kUnset);
    ASSERT_EQ(pub.status, 0) << pub.err;
    server_ = std::make_unique<P11KitServer>(Path("token.sock"), Path("token/softhsm2.conf"), SoftHsmModule(),
                                             Path("server.log"));
    ASSERT_TRUE(server_->Start()) << ReadText(Path("server.log"));
    key_ = "pkcs11:token=factory;object=fackey;pin-source=file:" + Path("token/pin");
    module_ = kClientModule;
    ledger_ = PostgresCluster::Shared().NewDatabase();

    stationPub_ = Path("token.pem");
    SetUpLedger();
    MakeDevices(kLineDevices, Path("token.pem"));
    RunLine({3, true, true, true, true});
    if (HasFatalFailure()) return;
    EXPECT_GT(figures_.tokenTimeouts, 0) << "no token call outlasted its bound while the server was stopped";
    ExpectLineWhole();
}

// One station on the SQLite default with a key file, killed once and its devices queued
// again.
TEST_F(LineTest, OneStationOnAnSqliteFile)
{
    ServeOneStationOnAFile();
    if (HasFatalFailure()) return;
    EXPECT_EQ(figures_.kills, 1);
    ExpectLineWhole();
}

// The shift report of a small line (one station on a ledger file, killed once and its
// devices queued again, then one more board whose batch rolls back) opened in headless
// Chromium: the figures the page shows are those ledger show counts and the report's JSON
// gives, its bars are drawn, the rolled-back board is the one to queue again, and the page
// fetches and runs nothing. The screenshot is kept as build/test-artifacts/shift-report.png.
TEST_F(LineTest, TheShiftReportInABrowser)
{
    if (!fs::exists("/usr/bin/chromium") || !fs::exists("/usr/bin/chromedriver")) {
        GTEST_SKIP() << "needs chromium and chromium-driver (scripts/install-deps.sh installs them)";
    }
    ServeOneStationOnAFile();
    if (HasFatalFailure()) return;
    ExpectLineWhole();
    if (HasFatalFailure()) return;
    // One more board, whose read-back fails: its batch rolls back, its MAC stays bound to it,
    // and it is the board to queue again.
    std::string board = Path("devices/extra");
    ASSERT_EQ(Tool({"init", "--device", board, "--pubkey", stationPub_, "--service-version", "2"}).status, 0);
    WriteText(Path("extra.queue"), "--connect 'env ZUV_SIM_FAIL=OEMINFO_READ_FOR_REUSE " +
                                       std::string(FACDATA_AGENT_PATH) + " --device " + board +
                                       "' BSN BSN0000000009999 MSPES new --allocate MACBT\n");
    ProgramRun failing =
        Tool({"station", "--key", key_, "--station-id", "st-9", "--queue", Path("extra.queue"), "--ledger", ledger_});
    ASSERT_EQ(failing.status, 1) << failing.out << failing.err;
    std::string boardDigest = json::parse(failing.out.substr(0, failing.out.find('\n')))["device"];
    ProgramRun reported = Tool({"ledger", "report", "--ledger", ledger_, "--since", shiftStart_, "--html",
                                Path("shift/report.html"), "--json"});
    ASSERT_EQ(reported.status, 0) << reported.err;
    WriteText(Path("shift/report.json"), reported.out);

    fs::create_directories(FACDATA_TEST_ARTIFACTS);
    std::string screenshot = std::string(FACDATA_TEST_ARTIFACTS) + "/shift-report.png";
    fs::remove(screenshot);
    // Bounded: a browser that hangs fails the test in seconds, not at ctest's timeout.
    ProgramRun browser = RunProgram(
        {"/usr/bin/timeout", "60", "/usr/bin/python3", FACDATA_REPORT_PAGE, Path("shift/report.html"), screenshot},
        {"HOME=" + Path("")}, "", kUnset);
    ASSERT_EQ(browser.status, 0) << browser.err;
    json page = json::parse(browser.out);
    json report = json::parse(ReadText(Path("shift/report.json")));
    EXPECT_TRUE(fs::exists(screenshot) && fs::file_size(screenshot) > 10000) << screenshot;
    std::cout << "the shift report's screenshot: " << screenshot << std::endl;

    auto counted = [&](std::vector<std::string> filter) {
        std::vector<std::string> args {"ledger",  "show",      "--ledger", ledger_,
                                       "--since", shiftStart_, "--count",  "--json"};
        args.insert(args.end(), filter.begin(), filter.end());
        ProgramRun show = Tool(args);
        EXPECT_EQ(show.status, 0) << show.err;
        return json::parse(show.out)["count"];
    };
    json all = counted({});
    EXPECT_EQ(page["summary"]["devices"], std::to_string(all["devices"].get<int>()));
    EXPECT_EQ(page["summary"]["batches"], std::to_string(all["batches"].get<int>()));
    EXPECT_EQ(page["summary"]["signatures"], std::to_string(all["signatures"].get<int>()));
    EXPECT_EQ(page["summary"]["first-passed"], std::to_string(report["firstPass"]["passed"].get<int>()));
    char yield[16];
    std::snprintf(yield, sizeof yield, "%.1f%%", 100 * report["firstPass"]["yield"].get<double>());
    EXPECT_EQ(page["summary"]["first-pass-yield"], yield);
    EXPECT_LE(report["firstPass"]["passed"], all["devices"]);
    EXPECT_EQ(page["summary"]["requeue-count"], "1");
    EXPECT_EQ(page["requeue"], json::array({boardDigest}));

    ASSERT_EQ(page["stations"].size(), report["stations"].size()) << page["stations"];
    for (const json &station : report["stations"]) {
        std::string name = station["station"];
        json counts = counted({"--station", name});
        EXPECT_EQ(page["stations"][name]["devices"], std::to_string(counts["devices"].get<int>())) << name;
        EXPECT_EQ(page["stations"][name]["batches"], std::to_string(counts["batches"].get<int>())) << name;
        int perHour = 0;
        for (int n : station["perHour"]) perHour += n;
        EXPECT_EQ(page["bars"][name], perHour) << name;
    }
    EXPECT_EQ(page["flatBars"], 0) << "bars of devices drawn with no height";
    // Each failed batch is a batch that did not end verified: the unsettled and rolled back.
    int failed = 0;
    for (const json &cause : page["causes"]) failed += std::stoi(cause["batches"].get<std::string>());
    int passedBatches = 0;
    for (const json &station : report["stations"]) passedBatches += station["passed"].get<int>();
    EXPECT_EQ(failed + passedBatches, all["batches"].get<int>());
    for (const char *state : {"pending", "unknown", "rolled back"}) {
        int shown = 0;
        for (const json &cause : page["causes"]) {
            if (cause["state"] == state) shown += std::stoi(cause["batches"].get<std::string>());
        }
        EXPECT_EQ(shown, counted({"--state", state})["batches"].get<int>()) << state;
    }
    for (const json &pool : report["pools"]) {
        std::string tag = pool["tag"];
        EXPECT_EQ(page["pools"][tag]["free"], std::to_string(pool["free"].get<int>())) << tag;
        EXPECT_EQ(page["pools"][tag]["used-in-window"], std::to_string(devices_.size())) << tag;
        EXPECT_EQ(page["pools"][tag]["bound"], tag == "MACBT" ? "1" : "0") << tag;
    }
    EXPECT_EQ(page["fetched"], 0) << "the page fetched something";
    EXPECT_EQ(page["scripts"], 0);
}

}  // namespace
}  // namespace zuvtest
