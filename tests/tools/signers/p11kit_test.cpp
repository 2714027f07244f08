// Stations that share one token through a p11-kit server: the server in front of a
// SoftHSM2 token on a unix socket, each station's facdata on p11-kit's client module.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "catalogue_values.h"
#include "metrics_text.h"
#include "common/handle.h"
#include "facdata/signers/signers.h"
#include "program_run.h"
#include "temp_device.h"
#include "p11kit_server.h"
#include "token_files.h"

namespace zuvtest {
namespace {

constexpr const char *kPin = "4321";
const std::vector<std::string> kUnset = {"ZUV_LOG_FILE",       "ZUV_DEVICE_DIR",     "FACDATA_PASSPHRASE",
                                         "FACDATA_PKCS11_PIN", "PKCS11_MODULE_PATH", "P11_KIT_SERVER_ADDRESS"};
// A station's runs: the token only through the socket.
const std::vector<std::string> kToolUnset = {"SOFTHSM2_CONF",      "ZUV_LOG_FILE",       "ZUV_DEVICE_DIR",
                                             "FACDATA_PKCS11_PIN", "PKCS11_MODULE_PATH", "FACDATA_PASSPHRASE"};

// A socket between the stations and the server that passes everything on, and drops a
// connection once its station has sent more than `dropAfter` bytes: the server's socket
// lost at a point of the run the test chooses.
class DroppingProxy {
public:
    DroppingProxy(std::string path, std::string server) : path_(std::move(path)), server_(std::move(server))
    {
        ::unlink(path_.c_str());
        listener_ = zuv::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address = Address(path_);
        if (!listener_.valid() ||
            ::bind(listener_.get(), reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
            ::listen(listener_.get(), 64) != 0) {
            listener_.reset();
            return;
        }
        acceptor_ = std::thread([this] { Accept(); });
    }
    DroppingProxy(const DroppingProxy &) = delete;
    DroppingProxy &operator=(const DroppingProxy &) = delete;
    ~DroppingProxy()
    {
        stop_ = true;
        if (acceptor_.joinable()) acceptor_.join();
        for (std::thread &link : links_) link.join();
    }

    bool Listening() const { return listener_.valid(); }
    std::string Address() const { return "unix:path=" + path_; }
    void DropAfter(long bytes) { dropAfter_ = bytes; }
    // The most bytes a station sent on one connection since the last call.
    long TakeMostSent() { return mostSent_.exchange(0); }

private:
    static sockaddr_un Address(const std::string &path)
    {
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof(address.sun_path) - 1);
        return address;
    }

    void Accept()
    {
        while (!stop_) {
            pollfd ready {listener_.get(), POLLIN, 0};
            if (::poll(&ready, 1, 20) <= 0) continue;
            zuv::UniqueFd station(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            zuv::UniqueFd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_un address = Address(server_);
            if (!station.valid() || !server.valid() ||
                ::connect(server.get(), reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
                continue;
            }
            links_.emplace_back([this, a = std::move(station), b = std::move(server)]() mutable { Pass(a, b); });
        }
    }

    // Both ways until either end closes, the station's bytes counted.
    void Pass(zuv::UniqueFd &station, zuv::UniqueFd &server)
    {
        long sent = 0;
        std::array<pollfd, 2> fds {{{station.get(), POLLIN, 0}, {server.get(), POLLIN, 0}}};
        char buf[16384];
        while (!stop_) {
            if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
            for (size_t i = 0; i < fds.size(); ++i) {
                if (fds[i].revents == 0) continue;
                ssize_t n = ::read(fds[i].fd, buf, sizeof(buf));
                if (n <= 0) return;
                if (i == 0) {
                    sent += n;
                    long most = mostSent_.load();
                    while (sent > most && !mostSent_.compare_exchange_weak(most, sent)) {
                    }
                    if (dropAfter_ > 0 && sent > dropAfter_) return;  // closed, both ends
                }
                for (ssize_t off = 0; off < n;) {
                    ssize_t w = ::write(fds[1 - i].fd, buf + off, static_cast<size_t>(n - off));
                    if (w <= 0) return;
                    off += w;
                }
            }
        }
    }

    std::string path_;
    std::string server_;
    zuv::UniqueFd listener_ {-1};
    std::atomic<bool> stop_ {false};
    std::atomic<long> dropAfter_ {0};
    std::atomic<long> mostSent_ {0};
    std::thread acceptor_;
    std::vector<std::thread> links_;
};

// A facdata station serving a queue that the test feeds a line at a time on its standard
// input, with SIGPIPE as a shell leaves it (the tests' own runs ignore it, and a child
// would inherit that); its results are read one line at a time as they come.
class StationRun {
public:
    StationRun(const std::vector<std::string> &args, const std::vector<std::string> &env,
               const std::vector<std::string> &unset, const std::string &out)
        : out_(out), err_(out + ".err")
    {
        std::vector<std::string> argv {FACDATA_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char *> words;
        for (std::string &arg : argv) words.push_back(arg.data());
        words.push_back(nullptr);
        std::vector<std::string> entries = ChildEnvironment(env, unset);
        std::vector<char *> envp;
        for (std::string &entry : entries) envp.push_back(entry.data());
        envp.push_back(nullptr);
        int queue[2];
        if (::pipe2(queue, O_CLOEXEC) != 0) return;
        zuv::UniqueFd read(queue[0]);
        queue_ = zuv::UniqueFd(queue[1]);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, read.get(), STDIN_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        posix_spawnattr_setsigdefault(&attributes, &pipe);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
        if (::posix_spawn(&pid_, words[0], &actions, &attributes, words.data(), envp.data()) != 0) pid_ = -1;
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }
    StationRun(const StationRun &) = delete;
    StationRun &operator=(const StationRun &) = delete;
    ~StationRun()
    {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            Finish();
        }
    }

    pid_t Pid() const { return pid_; }

    void Feed(const std::string &line)
    {
        std::string text = line + "\n";
        ASSERT_EQ(::write(queue_.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

    // The next device's result, or null when none came within `wait` (the station ended,
    // or is held).
    nlohmann::json Next(std::chrono::seconds wait = std::chrono::seconds(60))
    {
        auto deadline = std::chrono::steady_clock::now() + wait;
        for (;;) {
            std::string out = ReadText(out_);
            size_t end = out.find('\n', taken_);
            if (end != std::string::npos) {
                std::string line = out.substr(taken_, end - taken_);
                taken_ = end + 1;
                return nlohmann::json::parse(line, nullptr, false);
            }
            if (std::chrono::steady_clock::now() > deadline || Ended()) return nullptr;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // The end of the queue; the exit status as a shell gives it (128 + the signal). A
    // station that has not ended within 90 s of it fails the test and is killed.
    int Finish()
    {
        queue_.reset();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (!Ended()) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the station did not end within 90 s of its queue's end";
                ::kill(pid_, SIGKILL);
                deadline = std::chrono::steady_clock::time_point::max();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return *status_;
    }

    std::string Err() const { return ReadText(err_); }
    std::string Out() const { return ReadText(out_); }

private:
    bool Ended()
    {
        if (status_) return true;
        if (pid_ <= 0) {
            status_ = -1;
            return true;
        }
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
    }

    std::string out_;
    std::string err_;
    zuv::UniqueFd queue_ {-1};
    pid_t pid_ = -1;
    std::optional<int> status_;
    size_t taken_ = 0;
};

class SharedTokenTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        root_ = new std::string(MakeTempDir("facdatap11kit"));
        missing_ = new std::string(MissingForSharedToken());
        if (!missing_->empty()) return;
        std::string made = MakeSoftHsmToken(*root_, kPin);
        ASSERT_EQ(made, "");
        WriteText(*root_ + "/pin", std::string(kPin) + "\n", 0600);
        WriteText(*root_ + "/wrong-pin", "1111\n", 0600);
        WriteText(*root_ + "/engine-leaks.supp", kEngineLeaks);
        std::vector<std::string> env {"SOFTHSM2_CONF=" + Conf(), LeakOptions()};
        Setup(
            {FACDATA_PATH, "getpub", "--key", Uri(), "--pkcs11-module", SoftHsmModule(), "--out", *root_ + "/pub.pem"},
            env);
    }

    static void Setup(const std::vector<std::string> &argv, const std::vector<std::string> &env)
    {
        ProgramRun run = RunProgram(argv, env, "", kUnset);
        ASSERT_EQ(run.status, 0) << argv[0] << ": " << run.out << run.err;
    }

    static void TearDownTestSuite()
    {
        RemoveTree(*root_);
        delete root_;
        delete missing_;
    }

    void SetUp() override
    {
        if (!missing_->empty()) {
            GTEST_SKIP() << "needs the packages" << *missing_ << " (scripts/install-deps.sh installs them)";
        }
        dir_ = MakeTempDir("facdatap11kitdev");
        server_ = std::make_unique<P11KitServer>(dir_ + "/token.sock", Conf(), SoftHsmModule(), dir_ + "/server.log");
        ASSERT_TRUE(server_->Start()) << ReadText(dir_ + "/server.log");
    }
    void TearDown() override
    {
        server_.reset();
        if (!dir_.empty()) RemoveTree(dir_);
    }

    static std::string Conf() { return *root_ + "/softhsm2.conf"; }
    // Whole stacks, so that the suppressions see the engine's calls.
    static std::string LeakOptions()
    {
        return "LSAN_OPTIONS=fast_unwind_on_malloc=0:suppressions=" + *root_ + "/engine-leaks.supp";
    }
    static std::string Uri(const std::string &object = "fackey") { return "pkcs11:token=factory;object=" + object; }
    std::string Device(int station) const { return dir_ + "/device" + std::to_string(station); }

    // facdata on the client module, the server's address in its environment; no SoftHSM2
    // configuration: a station reaches the token only through the socket.
    ProgramRun Tool(std::vector<std::string> args) const
    {
        args.insert(args.begin(), FACDATA_PATH);
        return RunProgram(
            args, {"P11_KIT_SERVER_ADDRESS=" + (address_.empty() ? server_->Address() : address_), LeakOptions()}, "",
            kToolUnset);
    }

    void Init(int station) const
    {
        ProgramRun run = Tool({"init", "--force", "--device", Device(station), "--pubkey", *root_ + "/pub.pem",
                               "--service-version", "2", "--hun", std::string(64, 'a') + "0102030405"});
        ASSERT_EQ(run.status, 0) << run.err;
    }

    // A station's provision of every catalogue item through the shared token.
    ProgramRun Provision(int station, const std::string &pin = "pin", const std::string &object = "fackey",
                         size_t items = kItems.size(), const std::vector<std::string> &options = {}) const
    {
        std::vector<std::string> args {"provision",  "--json",          "--device",        Device(station),
                                       "--key",      Uri(object),       "--pkcs11-module", kClientModule,
                                       "--pin-file", *root_ + "/" + pin};
        args.insert(args.end(), options.begin(), options.end());
        for (size_t i = 0; i < items; ++i) args.insert(args.end(), {kItems[i].first, kItems[i].second});
        return Tool(args);
    }

    // Every catalogue item reads back verified, with its value.
    void AllVerified(int station) const
    {
        ProgramRun read = Tool({"read", "--json", "--all", "--device", Device(station)});
        ASSERT_EQ(read.status, 0) << read.err;
        std::map<std::string, nlohmann::json> rows;
        const nlohmann::json doc = nlohmann::json::parse(read.out);
        for (const auto &row : doc["items"]) rows[row["tag"].get<std::string>()] = row;
        for (const auto &[tag, value] : kItems) {
            EXPECT_EQ(rows[tag]["status"], "verified") << "station " << station << " " << tag;
            EXPECT_EQ(rows[tag]["value"], value) << "station " << station << " " << tag;
        }
    }

    // Provisions run at once, one for each station; their runs.
    std::vector<ProgramRun> AtOnce(int stations, const std::function<void()> &meanwhile = {}) const
    {
        std::vector<ProgramRun> runs(stations);
        std::vector<std::thread> threads;
        for (int i = 0; i < stations; ++i) threads.emplace_back([&, i] { runs[i] = Provision(i); });
        if (meanwhile) meanwhile();
        for (std::thread &thread : threads) thread.join();
        return runs;
    }

    static bool Retried(const ProgramRun &run) { return run.err.find("trying again") != std::string::npos; }

    // A station on the client module, as Tool runs facdata, its queue fed by the test.
    std::unique_ptr<StationRun> Station(std::vector<std::string> options, std::vector<std::string> env = {}) const
    {
        std::vector<std::string> args {"station", "--key", Uri(), "--pkcs11-module", kClientModule};
        args.insert(args.end(), options.begin(), options.end());
        env.insert(env.end(), {"P11_KIT_SERVER_ADDRESS=" + server_->Address(), LeakOptions()});
        return std::make_unique<StationRun>(args, env, kToolUnset, dir_ + "/station.out");
    }

    // A queue's line for every catalogue item on the station's device.
    std::string DeviceLine(int station) const
    {
        std::string line = "--device " + Device(station);
        for (const auto &[tag, value] : kItems) line += " " + tag + " " + value;
        return line;
    }

    static std::string *root_;
    static std::string *missing_;
    std::string dir_;
    std::unique_ptr<P11KitServer> server_;
    std::string address_;  // the server's, when empty
};

std::string *SharedTokenTest::root_ = nullptr;
std::string *SharedTokenTest::missing_ = nullptr;

TEST_F(SharedTokenTest, StationProvisionsThroughTheServer)
{
    Init(0);
    ProgramRun run = Provision(0);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    AllVerified(0);
}

// SoftHSM2 fails some simultaneous starts; the retries at opening absorb them.
TEST_F(SharedTokenTest, TwentySimultaneousStationsAllProvision)
{
    constexpr int kStations = 20;
    for (int i = 0; i < kStations; ++i) Init(i);
    std::vector<ProgramRun> runs = AtOnce(kStations);
    int retried = 0;
    for (int i = 0; i < kStations; ++i) {
        EXPECT_EQ(runs[i].status, 0) << "station " << i << ": " << runs[i].out << runs[i].err;
        AllVerified(i);
        retried += Retried(runs[i]) ? 1 : 0;
    }
    std::cout << "stations that opened the token only after a retry: " << retried << " of " << kStations << "\n";
    RecordProperty("retried", retried);
}

// A server started without the token's own configuration (SOFTHSM2_CONF naming a folder
// of no tokens) shows none: the station's opening is tried again, then fails saying so,
// with the device as it was.
TEST_F(SharedTokenTest, AServerWithoutTheTokensConfigurationShowsNoToken)
{
    Init(0);
    const auto before = Snapshot(Device(0));
    server_.reset();
    ASSERT_EQ(::mkdir((dir_ + "/no-tokens").c_str(), 0700), 0);
    WriteText(dir_ + "/elsewhere.conf", "directories.tokendir = " + dir_ + "/no-tokens\n");
    server_ = std::make_unique<P11KitServer>(dir_ + "/token.sock", dir_ + "/elsewhere.conf", SoftHsmModule(),
                                             dir_ + "/server.log");
    ASSERT_TRUE(server_->Start()) << ReadText(dir_ + "/server.log");
    ProgramRun run = Provision(0);
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_TRUE(Retried(run)) << run.err;
    EXPECT_NE(run.out.find(" times); "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(std::string(kClientModule) + " shows no token"), std::string::npos) << run.out;
    EXPECT_EQ(Snapshot(Device(0)), before);
}

TEST_F(SharedTokenTest, OpeningRetriesWhileTheServerRestartsOnly)
{
    Init(0);
    const auto before = Snapshot(Device(0));

    // A PIN the token refuses and a key it does not hold fail at once: a PIN tried again
    // would lock the token.
    const struct {
        const char *pin;
        const char *object;
        const char *says;
    } refusals[] = {
        {"wrong-pin", "fackey", "the token refused the PIN"},
        {"pin", "nokey", "no token and private key match"},
    };
    for (const auto &refusal : refusals) {
        SCOPED_TRACE(refusal.says);
        ProgramRun run = Provision(0, refusal.pin, refusal.object);
        EXPECT_EQ(run.status, 1) << run.out << run.err;
        EXPECT_NE(run.out.find(refusal.says), std::string::npos) << run.out;
        EXPECT_FALSE(Retried(run)) << run.err;
        EXPECT_EQ(Snapshot(Device(0)), before);
    }

    // No server: every try fails, and the run with the last reason.
    server_->Stop(SIGTERM);
    auto start = std::chrono::steady_clock::now();
    ProgramRun away = Provision(0);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(away.status, 1) << away.out << away.err;
    EXPECT_NE(away.out.find("Failed to enumerate slots"), std::string::npos) << away.out;
    EXPECT_NE(away.out.find(" times)"), std::string::npos) << away.out;
    EXPECT_TRUE(Retried(away));
    // Bounded: the waits stop within 5 s; the tries themselves are slow under the
    // sanitizers and on a loaded machine.
    EXPECT_LT(took, std::chrono::seconds(20));
    EXPECT_EQ(Snapshot(Device(0)), before);

    // A server back within the retries: the run goes on as if it had always been there.
    // Back after 2 s of the 5 s window: a station slow to start (the sanitizers' build on
    // two cores) has still found it away at its first try.
    ProgramRun late;
    std::thread station([&] { late = Provision(0); });
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    ASSERT_TRUE(server_->Start());
    station.join();
    EXPECT_EQ(late.status, 0) << late.out << late.err;
    EXPECT_TRUE(Retried(late)) << late.err;
    AllVerified(0);

    // A server that takes connections but does not answer: each try ends at the bound, and
    // the next one reaches the token anew.
    const auto provisioned = Snapshot(Device(0));
    server_->Signal(SIGSTOP);
    start = std::chrono::steady_clock::now();
    ProgramRun held = Provision(0, "pin", "fackey", kItems.size(), {"--token-timeout", "1"});
    took = std::chrono::steady_clock::now() - start;
    server_->Signal(SIGCONT);
    EXPECT_EQ(held.status, 1) << held.out << held.err;
    EXPECT_NE(held.out.find("the token did not answer within 1 s while the private key"), std::string::npos)
        << held.out;
    EXPECT_TRUE(Retried(held));
    // Each try takes its 1 s: the opening window, not the count of tries, ends them, and
    // no wait would have run past the window.
    size_t tried = held.out.find("(tried ");
    ASSERT_NE(tried, std::string::npos) << held.out;
    int tries = std::atoi(held.out.c_str() + tried + 7);
    EXPECT_GE(tries, 2) << held.out;
    EXPECT_LT(tries, facdata::kTokenOpenTries) << held.out;
    long waited = 0;
    for (size_t at = 0; (at = held.err.find("trying again in ", at)) != std::string::npos; ++at)
        waited += std::atol(held.err.c_str() + at + 16);
    EXPECT_LE(waited + (tries - 1) * 1000, facdata::kTokenOpenWindow.count()) << held.err;
    EXPECT_LT(took, std::chrono::seconds(20));
    EXPECT_EQ(Snapshot(Device(0)), provisioned);
}

// The server killed while stations sign: a station whose signatures stopped writes
// nothing, since it signs its whole batch before the batch goes to the device.
TEST_F(SharedTokenTest, ServerKilledMidRunLeavesTheAffectedDevicesAllOld)
{
    constexpr int kStations = 12;
    std::vector<std::map<std::string, std::string>> before;
    for (int i = 0; i < kStations; ++i) {
        Init(i);
        before.push_back(Snapshot(Device(i)));
    }
    std::atomic<bool> done {false};
    // Killed as soon as the first station's device holds its first item.
    std::vector<ProgramRun> runs = AtOnce(kStations, [&] {
        for (int waited = 0; waited < 3000 && !done; ++waited) {
            for (int i = 0; i < kStations && !done; ++i) done = Snapshot(Device(i)) != before[i];
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        server_->Stop(SIGKILL);
    });
    ASSERT_TRUE(done) << "no station wrote before the server was killed";
    int failedSigning = 0;
    int failed = 0;
    for (int i = 0; i < kStations; ++i) {
        SCOPED_TRACE("station " + std::to_string(i));
        if (runs[i].status == 0) {
            AllVerified(i);
            continue;
        }
        ++failed;
        EXPECT_EQ(runs[i].status, 1) << runs[i].out << runs[i].err;
        EXPECT_EQ(Snapshot(Device(i)), before[i]);
        failedSigning += runs[i].out.find("could not sign") != std::string::npos ? 1 : 0;
    }
    EXPECT_GT(failed, 0);
    std::cout << "stations that failed: " << failed << " of " << kStations << ", " << failedSigning
              << " of them with the key open\n";
}

// The socket lost halfway through the batch's signatures, after the key opened: the run
// fails and the device has none of the batch.
TEST_F(SharedTokenTest, SocketLostWhileSigningWritesNothing)
{
    DroppingProxy proxy(dir_ + "/proxy.sock", dir_ + "/token.sock");
    ASSERT_TRUE(proxy.Listening());
    address_ = proxy.Address();
    // What a station sends for one item and for all of them, the key's opening included.
    Init(1);
    ASSERT_EQ(Provision(1, "pin", "fackey", 1).status, 0);
    long one = proxy.TakeMostSent();
    Init(1);
    ASSERT_EQ(Provision(1).status, 0);
    long all = proxy.TakeMostSent();
    ASSERT_GT(all, one);

    Init(0);
    const auto before = Snapshot(Device(0));
    proxy.DropAfter((one + all) / 2);
    ProgramRun run = Provision(0);
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("the token could not sign"), std::string::npos) << run.out;
    EXPECT_EQ(Snapshot(Device(0)), before);
}

// The server restarted while one station serves its queue: the devices whose signatures
// were in flight fail with nothing written, and the station opens its key again and
// provisions the rest.
TEST_F(SharedTokenTest, AStationOpensItsKeyAgainAfterTheServerRestarted)
{
    constexpr int kDevices = 8;
    std::vector<std::map<std::string, std::string>> before;
    std::string queue;
    for (int i = 0; i < kDevices; ++i) {
        Init(i);
        before.push_back(Snapshot(Device(i)));
        queue += "--device " + Device(i);
        for (const auto &[tag, value] : kItems) queue += " " + tag + " " + value;
        queue += "\n";
    }
    WriteText(dir_ + "/queue", queue);
    std::thread restart([&] {
        for (int waited = 0; waited < 5000 && Snapshot(Device(0)) == before[0]; ++waited) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        server_->Stop(SIGKILL);
        ASSERT_TRUE(server_->Start()) << ReadText(dir_ + "/server.log");
    });
    ProgramRun run = Tool({"station", "--queue", dir_ + "/queue", "--key", Uri(), "--pkcs11-module", kClientModule,
                           "--pin-file", *root_ + "/pin"});
    restart.join();
    std::vector<nlohmann::json> docs;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) docs.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(docs.size(), static_cast<size_t>(kDevices)) << run.out << run.err;
    int failed = 0;
    for (int i = 0; i < kDevices; ++i) {
        SCOPED_TRACE("device " + std::to_string(i) + ": " + docs[i].dump());
        if (docs[i]["gate"] == true) {
            AllVerified(i);
            continue;
        }
        ++failed;
        EXPECT_EQ(Snapshot(Device(i)), before[i]);
    }
    EXPECT_EQ(docs.back()["gate"], true) << "the station did not sign again after the restart: " << run.out;
    std::cout << "devices that failed across the restart: " << failed << " of " << kDevices << "\n";
}

// One station serving a queue while its server fails between two devices or under one:
// the device whose signatures met the failure fails, named, with nothing written, within
// about the bound for a server that does not answer; the station goes on, and once the
// server is back the next device passes. A killed or stopped server is the whole group,
// the processes that serve its connections included.
// Its metrics count the device under the token's cause, and the opens it tried again while
// the server was away (a server back only while the next device's key is opened again).
TEST_F(SharedTokenTest, AStationOutlivesItsServersFaults)
{
    constexpr int kBound = 2;
    enum class Fault { kKilledBetween, kKilledWhileSigning, kRestartedBetween, kStoppedPastTheBound, kBackLate };
    const struct {
        const char *name;
        Fault fault;
        const char *says;
    } faults[] = {
        {"killed between devices", Fault::kKilledBetween, "the token could not sign with"},
        {"killed while it signs", Fault::kKilledWhileSigning, "the token could not sign with"},
        {"restarted between devices", Fault::kRestartedBetween, "the token could not sign with"},
        {"stopped for longer than the bound", Fault::kStoppedPastTheBound,
         "the token did not answer within 2 s while signing with"},
        {"killed, back while the key is opened again", Fault::kBackLate, "the token could not sign with"},
    };
    for (const auto &fault : faults) {
        SCOPED_TRACE(fault.name);
        for (int i = 0; i < 3; ++i) Init(i);
        const auto before = Snapshot(Device(1));
        const std::string metrics = dir_ + "/station.prom";
        auto station = Station({"--pin-file", *root_ + "/pin", "--token-timeout", std::to_string(kBound), "--metrics",
                                metrics, "--station-id", "st"});
        station->Feed(DeviceLine(0));
        nlohmann::json first = station->Next();
        ASSERT_EQ(first["gate"], true) << first << station->Err();

        auto start = std::chrono::steady_clock::now();
        switch (fault.fault) {
            case Fault::kKilledBetween:
            case Fault::kBackLate:
                server_->Stop(SIGKILL);
                station->Feed(DeviceLine(1));
                break;
            case Fault::kKilledWhileSigning:
                // Held while the device's signatures reach it, then killed with them unanswered.
                server_->Signal(SIGSTOP);
                station->Feed(DeviceLine(1));
                std::this_thread::sleep_for(std::chrono::milliseconds(kBound * 1000 / 2));
                server_->Stop(SIGKILL);
                break;
            case Fault::kRestartedBetween:
                server_->Stop(SIGKILL);
                ASSERT_TRUE(server_->Start()) << ReadText(dir_ + "/server.log");
                station->Feed(DeviceLine(1));
                break;
            case Fault::kStoppedPastTheBound:
                server_->Signal(SIGSTOP);
                station->Feed(DeviceLine(1));
                break;
        }
        nlohmann::json failed = station->Next();
        auto took = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(failed.is_object()) << "no result for the device in flight; the station's status "
                                        << station->Finish() << ": " << station->Err();
        EXPECT_EQ(failed["gate"], false) << failed;
        EXPECT_NE(failed.value("error", "").find(fault.says), std::string::npos) << failed;
        EXPECT_NE(failed.value("error", "").find("the key is opened again for the next device"), std::string::npos)
            << failed;
        EXPECT_EQ(Snapshot(Device(1)), before);
        // Within a generous multiple of the bound: the sanitizers and a loaded machine are slow.
        EXPECT_LT(took, std::chrono::seconds(5 * kBound));

        if (fault.fault == Fault::kStoppedPastTheBound) {
            server_->Signal(SIGCONT);
        } else if (fault.fault == Fault::kBackLate) {
            // Back 2 s into the open's 5 s of tries: its first try found it away.
            station->Feed(DeviceLine(2));
            std::this_thread::sleep_for(std::chrono::milliseconds(2000));
            ASSERT_TRUE(server_->Start()) << ReadText(dir_ + "/server.log");
        } else if (fault.fault != Fault::kRestartedBetween) {
            ASSERT_TRUE(server_->Start()) << ReadText(dir_ + "/server.log");
        }
        if (fault.fault != Fault::kBackLate) station->Feed(DeviceLine(2));
        nlohmann::json last = station->Next();
        EXPECT_EQ(last["gate"], true) << last << station->Err();
        AllVerified(2);
        EXPECT_EQ(station->Finish(), 1) << station->Err();
        EXPECT_NE(station->Err().find("2 of 3 device(s) passed the gate; failed: 1 token;"), std::string::npos)
            << station->Err();
        std::map<std::string, double> samples = Samples(ReadText(metrics));
        EXPECT_EQ(samples["facdata_station_devices_passed_total{station=\"st\"}"], 2);
        EXPECT_EQ(samples["facdata_station_devices_failed_total{station=\"st\",cause=\"token\"}"], 1);
        if (fault.fault == Fault::kBackLate) {
            EXPECT_GE(samples["facdata_station_token_open_retries_total{station=\"st\"}"], 1) << station->Err();
        }
    }
}

// The PIN reaches the token's signer process on its socket: neither its arguments nor its
// environment hold it, whichever way the station was given it.
TEST_F(SharedTokenTest, TheSignerProcessIsGivenNoPinInItsArgumentsOrEnvironment)
{
    Init(0);
    auto station = Station({}, {std::string("FACDATA_PKCS11_PIN=") + kPin});
    station->Feed(DeviceLine(0));
    nlohmann::json first = station->Next();
    ASSERT_EQ(first["gate"], true) << first << station->Err();
    std::string pid = std::to_string(station->Pid());
    std::istringstream children(ReadText("/proc/" + pid + "/task/" + pid + "/children"));
    int signers = 0;
    for (std::string child; children >> child;) {
        std::string cmdline = ReadText("/proc/" + child + "/cmdline");
        std::string environment = ReadText("/proc/" + child + "/environ");
        if (cmdline.find("--serve-token-signer") == std::string::npos) continue;
        ++signers;
        EXPECT_EQ(cmdline.find(kPin), std::string::npos) << cmdline;
        EXPECT_EQ(environment.find("FACDATA_PKCS11_PIN"), std::string::npos);
        EXPECT_NE(environment.find("P11_KIT_SERVER_ADDRESS="), std::string::npos);
    }
    EXPECT_EQ(signers, 1);
    EXPECT_EQ(station->Finish(), 0) << station->Err();
}

}  // namespace
}  // namespace zuvtest
