// Provisioning through the line's ledger and pools, and facdata station: every signature
// entered before its record is sent, the outcome of each after, values drawn from the
// pools once for a device, and one result a device. Each case against an SQLite file and
// a PostgreSQL database the test makes.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "program_run.h"
#include "facdata/ledger/ledger.h"
#include "facdata/station/shift.h"
#include "metrics_text.h"
#include "postgres_cluster.h"
#include "readme_blocks.h"
#include "temp_device.h"
#include "test_keys.h"

namespace zuvtest {
namespace {

namespace fs = std::filesystem;
using facdata::ledger::Entry;

struct ToolRun : ProgramRun {
    // The JSON document on standard output; null when it is not exactly one document.
    nlohmann::json Json() const { return nlohmann::json::parse(out, nullptr, false); }
};

struct RunOptions {
    std::vector<std::string> env;  // NAME=VALUE
    std::string input;
};

ToolRun Facdata(const std::vector<std::string> &args, const RunOptions &options = {})
{
    std::vector<std::string> argv {FACDATA_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return {RunProgram(argv, options.env, options.input, {"ZUV_LOG_FILE", "ZUV_DEVICE_DIR", "FACDATA_LEDGER"})};
}

std::string ReadAll(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The device's stored items: what a batch writes.
std::map<std::string, std::string> Items(const std::string &dir)
{
    std::map<std::string, std::string> items;
    for (const char *sub : {"/oeminfo", "/nv"}) {
        if (!fs::exists(dir + sub)) continue;
        for (const auto &entry : fs::recursive_directory_iterator(dir + sub)) {
            if (entry.is_regular_file()) items[entry.path().string()] = ReadAll(entry.path().string());
        }
    }
    return items;
}

// A run of the tool that the test feeds, watches and signals while it runs. Its SIGINT and
// SIGTERM are as a terminal's foreground job has them, whatever the test inherited.
class Running {
public:
    explicit Running(const std::vector<std::string> &args, const std::vector<std::string> &env)
    {
        int in[2], out[2], err[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
        std::vector<std::string> argv {FACDATA_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char *> words;
        for (std::string &word : argv) words.push_back(word.data());
        words.push_back(nullptr);
        std::vector<std::string> entries =
            ChildEnvironment(env, {"ZUV_LOG_FILE", "ZUV_DEVICE_DIR", "FACDATA_LEDGER", "FACDATA_TEST_HOLD"});
        std::vector<char *> envp;
        for (std::string &entry : entries) envp.push_back(entry.data());
        envp.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            ::dup2(err[1], STDERR_FILENO);
            ::signal(SIGINT, SIG_DFL);
            ::signal(SIGTERM, SIG_DFL);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::execve(words[0], words.data(), envp.data());
            ::_exit(127);
        }
        ::signal(SIGPIPE, SIG_IGN);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        in_ = in[1];
        fds_[0] = out[0];
        fds_[1] = err[0];
    }
    Running(const Running &) = delete;
    Running &operator=(const Running &) = delete;
    ~Running()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            Finish();
        }
    }

    void Input(const std::string &text)
    {
        ASSERT_GE(in_, 0);
        EXPECT_EQ(::write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    void CloseInput()
    {
        if (in_ >= 0) ::close(in_);
        in_ = -1;
    }
    void Signal(int signal) const { ::kill(pid_, signal); }
    // Reads the run's output until `ready` holds, 30 s at most; whether it held.
    bool WaitFor(const std::function<bool(const ProgramRun &)> &ready)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!ready(run_)) {
            if (std::chrono::steady_clock::now() > until) return false;
            Read(10);
        }
        return true;
    }
    // The run to its end: its input closed, its output read whole, its exit status (128 +
    // the signal that killed it). A run that has not ended within 60 s fails the test and
    // is killed.
    ProgramRun Finish()
    {
        CloseInput();
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (fds_[0] >= 0 || fds_[1] >= 0) {
            if (std::chrono::steady_clock::now() > until) {
                ADD_FAILURE() << "the run did not end within 60 s of its input's end";
                ::kill(pid_, SIGKILL);
                for (int &fd : fds_) {
                    if (fd >= 0) ::close(fd);
                    fd = -1;
                }
                break;
            }
            Read(100);
        }
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        run_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return run_;
    }

private:
    void Read(int timeoutMs)
    {
        pollfd p[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
        if (::poll(p, 2, timeoutMs) <= 0) return;
        std::string *sinks[2] = {&run_.out, &run_.err};
        for (int i = 0; i < 2; ++i) {
            if (p[i].revents == 0) continue;
            char buf[4096];
            ssize_t n = ::read(fds_[i], buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else {
                ::close(fds_[i]);
                fds_[i] = -1;
            }
        }
    }

    pid_t pid_ = -1;
    int in_ = -1;
    int fds_[2] = {-1, -1};
    ProgramRun run_ {-1, "", ""};
};

class LineStation : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override
    {
        std::ofstream(dir_.Path("public.pem")) << TestKey::Shared().PublicPem();
        std::ofstream(dir_.Path("private.pem")) << TestKey::Shared().PrivatePem();
        if (GetParam() == "sqlite") {
            where_ = dir_.Path("line.ledger");
        } else {
            std::string missing = PostgresCluster::Missing();
            if (!missing.empty()) GTEST_SKIP() << missing;
            where_ = PostgresCluster::Shared().NewDatabase();
        }
        facdata::ledger::InitLedger(where_, "line-1");
    }

    std::string Device(int n) const { return dir_.Path("device" + std::to_string(n)); }
    std::string Key() const { return dir_.Path("private.pem"); }
    static std::string Agent(const std::string &device)
    {
        return std::string(FACDATA_AGENT_PATH) + " --device " + device;
    }

    void Init(int n)
    {
        ToolRun init = Facdata(
            {"init", "--force", "--device", Device(n), "--pubkey", dir_.Path("public.pem"), "--service-version", "2"});
        ASSERT_EQ(init.status, 0) << init.err;
    }

    ToolRun Run(std::vector<std::string> args, const RunOptions &options = {}) const
    {
        args.insert(args.end(), {"--ledger", where_});
        return Facdata(args, options);
    }

    // provision --json on device `n` (or over `connect`), as station-1 with the test key.
    ToolRun Provision(int n, std::vector<std::string> items, const RunOptions &options = {},
                      const std::string &connect = "") const
    {
        std::vector<std::string> args {"provision", "--json", "--station-id", "station-1", "--key", Key()};
        if (connect.empty()) {
            args.insert(args.end(), {"--device", Device(n)});
        } else {
            args.insert(args.end(), {"--connect", connect});
        }
        args.insert(args.end(), items.begin(), items.end());
        return Run(args, options);
    }

    void Pool(const std::string &tag, const std::string &range) const
    {
        ToolRun added = Run({"pool", "add", tag, range});
        ASSERT_EQ(added.status, 0) << added.err;
    }

    facdata::ledger::Ledger &Book()
    {
        if (!ledger_) ledger_ = facdata::ledger::OpenLedger(where_);
        return *ledger_;
    }

    Entry EntryAt(uint64_t seq)
    {
        for (const Entry &entry : Book().Entries()) {
            if (entry.seq == seq) return entry;
        }
        ADD_FAILURE() << "no entry " << seq;
        return {};
    }

    std::vector<Entry> SignaturesOf(const std::string &tag)
    {
        std::vector<Entry> found;
        for (const Entry &entry : Book().Entries()) {
            if (entry.kind == "signature" && entry.tag == tag) found.push_back(entry);
        }
        return found;
    }

    void ExpectLedgerWhole()
    {
        ToolRun verify = Run({"ledger", "verify"});
        EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
    }

    // Appends to the ledger fail from now on: the database refuses every new entry.
    void RefuseAppends()
    {
        std::string plant =
            GetParam() == "sqlite"
                ? "CREATE TRIGGER refuse BEFORE INSERT ON entries BEGIN SELECT RAISE(ABORT, 'refused'); END"
                : "CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'refused'; END $$ "
                  "LANGUAGE plpgsql";
        Book().Db().Write([&](facdata::ledger::Sql &sql) { sql.Query(plant); });
        if (GetParam() != "sqlite") {
            Book().Db().Write([&](facdata::ledger::Sql &sql) {
                sql.Query("CREATE TRIGGER refuse BEFORE INSERT ON entries FOR EACH ROW EXECUTE FUNCTION refuse()");
            });
        }
    }

    TempDir dir_ {"line-station"};
    std::string where_;
    std::unique_ptr<facdata::ledger::Ledger> ledger_;
};

// Fail closed: a ledger that takes no entry stops the run before the write is sent.
TEST_P(LineStation, NoSignatureInTheLedgerMeansNothingWritten)
{
    Init(1);
    auto before = Items(Device(1));
    RefuseAppends();
    ToolRun refused = Provision(1, {"MACBT", "0123456789AB", "SN", "SN00000000000001"});
    EXPECT_EQ(refused.status, 1) << refused.out;
    nlohmann::json doc = refused.Json();
    EXPECT_EQ(doc["gate"], false);
    EXPECT_NE(doc.value("error", "").find("ledger did not take"), std::string::npos) << refused.out;
    EXPECT_EQ(Items(Device(1)), before) << "a record reached the device without its ledger entry";
    EXPECT_TRUE(Book().Entries().empty());
}

// Each signature's outcome entry follows it: verified, rolled back after a failed
// read-back, and unknown when the agent was lost, settled when the next connection learns
// the batch's outcome.
TEST_P(LineStation, EverySignatureGetsTheOutcomeOfItsBatch)
{
    const std::string marker = dir_.Path("started");
    // The first agent is killed after `after` service writes; the next one is plain, or
    // none at all (the device is not reached again).
    auto killed = [&](int n, int after, bool again) {
        return "sh -c 'if [ -e " + marker + " ]; then " + (again ? "exec " + Agent(Device(n)) : "exit 3") +
               "; fi; touch " + marker + "; FACDATA_TEST_CRASH_AFTER=" + std::to_string(after) + " exec " +
               Agent(Device(n)) + "'";
    };
    // Values of device `n`'s own: a value goes to one device only.
    auto plain = [](int n) {
        return std::vector<std::string> {"MACBT", "0123456789A" + std::to_string(n), "SN",
                                         "SN0000000000000" + std::to_string(n)};
    };
    const struct {
        const char *name;
        std::vector<std::string> items;
        std::vector<std::string> env;
        std::string connect;
        int status;
        const char *outcome;
        const char *settled;  // empty: none
    } cases[] = {
        {"verified", plain(1), {}, "", 0, "verified", ""},
        // MSPES is a sub-item, whose read-back this fault fails.
        {"read back wrong",
         {"MACWLAN", "0123456789AC", "MSPES", "new"},
         {"ZUV_SIM_FAIL=OEMINFO_READ_FOR_REUSE"},
         "",
         1,
         "rolled back",
         ""},
        {"killed before the commit", plain(3), {}, killed(3, 1, true), 1, "unknown", "settled rolled back"},
        {"killed after the commit", plain(4), {}, killed(4, 3, true), 0, "unknown", "settled verified"},
        {"killed, not reached again", plain(5), {}, killed(5, 1, false), 1, "unknown", ""},
    };
    int n = 0;
    std::set<uint64_t> unknown;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Init(++n);
        fs::remove(marker);
        ToolRun run = Provision(n, c.items, {c.env, ""}, c.connect);
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        nlohmann::json doc = run.Json();
        EXPECT_EQ(doc["gate"], c.status == 0) << run.out;
        ASSERT_EQ(doc["items"].size(), c.items.size() / 2) << run.out;
        for (size_t i = 0; i < doc["items"].size(); ++i) {
            const nlohmann::json &item = doc["items"][i];
            EXPECT_EQ(item["source"], "given");
            Entry signature = EntryAt(item["ledger"]["signature"].get<uint64_t>());
            EXPECT_EQ(signature.kind, "signature");
            EXPECT_EQ(signature.tag, c.items[2 * i]);
            EXPECT_EQ(signature.value, c.items[2 * i + 1]);
            EXPECT_EQ(signature.batch, doc["batch"]);
            EXPECT_EQ(signature.device, doc["device"]);
            EXPECT_EQ(signature.station, "station-1");
            // A passing result says what the device holds, also when a later connection found the batch committed.
            if (c.status == 0) {
                EXPECT_EQ(item["status"], "verified") << item;
            }
            ASSERT_TRUE(item["ledger"].contains("outcome")) << item;
            Entry outcome = EntryAt(item["ledger"]["outcome"].get<uint64_t>());
            EXPECT_EQ(outcome.settles, signature.seq);
            EXPECT_EQ(outcome.outcome, c.outcome) << item;
            if (*c.settled != '\0') {
                ASSERT_TRUE(item["ledger"].contains("settled")) << item;
                Entry settled = EntryAt(item["ledger"]["settled"].get<uint64_t>());
                EXPECT_EQ(settled.settles, signature.seq);
                EXPECT_EQ(settled.outcome, c.settled);
            } else {
                EXPECT_FALSE(item["ledger"].contains("settled")) << item;
                if (std::string(c.outcome) == "unknown") unknown.insert(signature.seq);
            }
        }
    }
    facdata::ledger::VerifyReport report = Book().Verify();
    EXPECT_TRUE(report.ok) << report.problem;
    EXPECT_EQ(std::set<uint64_t>(report.unknown.begin(), report.unknown.end()), unknown);
    EXPECT_TRUE(report.pending.empty());
    ExpectLedgerWhole();
}

// A mistyped ledger is no new, empty one that takes the line's signatures: provision and
// station refuse it before any device is written.
TEST_P(LineStation, AMistypedLedgerTakesNoSignature)
{
    Init(1);
    auto items = Items(Device(1));
    const std::string typo = GetParam() == "sqlite" ? where_ + "r" : PostgresCluster::Shared().NewDatabase();
    ToolRun provision =
        Facdata({"provision", "--key", Key(), "--device", Device(1), "--ledger", typo, "SN", "SN00000000000001"});
    ToolRun station = Facdata({"station", "--key", Key(), "--ledger", typo},
                              {{}, "--device " + Device(1) + " SN SN00000000000001\n"});
    for (const ToolRun &run : {provision, station}) {
        EXPECT_EQ(run.status, 1) << run.out;
        EXPECT_NE(run.err.find("facdata ledger init"), std::string::npos) << run.err;
    }
    EXPECT_EQ(Items(Device(1)), items);
    EXPECT_FALSE(fs::exists(typo));
}

// A station that opens a ledger whose head is not whole (its last entry changed, or the
// head moved) appends nothing to it and writes nothing; nor does `pool add`.
TEST_P(LineStation, ALedgerWithABrokenHeadTakesNothing)
{
    Init(1);
    ASSERT_EQ(Provision(1, {"SN", "SN00000000000001"}).status, 0);
    for (const char *edit : {"UPDATE entries SET note = 'edited' WHERE seq = 2", "UPDATE head SET seq = 1"}) {
        SCOPED_TRACE(edit);
        Book().Db().Write([&](facdata::ledger::Sql &sql) { sql.Query(edit); });
        std::vector<Entry> before = Book().Entries();
        auto items = Items(Device(1));
        ToolRun run = Provision(1, {"--replace", "SN", "SN00000000000002"});
        EXPECT_EQ(run.status, 1) << run.out;
        EXPECT_NE(run.Json().value("error", "").find("facdata ledger verify"), std::string::npos) << run.out;
        ToolRun added = Run({"pool", "add", "SN", "SN00000000000100-SN00000000000199"});
        EXPECT_EQ(added.status, 1) << added.err;
        EXPECT_EQ(Items(Device(1)), items);
        EXPECT_EQ(Book().Entries().size(), before.size());
        EXPECT_EQ(Run({"ledger", "verify"}).status, 1);
        // Put back for the next edit.
        Book().Db().Write([&](facdata::ledger::Sql &sql) {
            sql.Query("UPDATE entries SET note = '' WHERE seq = 2");
            sql.Query("UPDATE head SET seq = 2");
        });
        ExpectLedgerWhole();
    }
}

// The programs a station starts to reach its devices do not inherit where the ledger is
// nor its password: the station keeps them for its own connections.
TEST_P(LineStation, AnAgentInheritsNoneOfTheLedgersVariables)
{
    Init(1);
    const std::string seen = dir_.Path("agent.env");
    std::string agent = "sh -c 'env >" + seen + "; exec " + Agent(Device(1)) + "'";
    ToolRun run = Facdata({"provision", "--json", "--key", Key(), "--connect", agent, "SN", "SN00000000000001"},
                          {{"FACDATA_LEDGER=" + where_, "PGPASSWORD=s3cret"}, ""});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.Json()["items"][0]["ledger"]["signature"], 1) << run.out;
    std::string env = ReadAll(seen);
    ASSERT_NE(env.find("PATH="), std::string::npos) << "the agent's environment was not written";
    EXPECT_EQ(env.find("FACDATA_LEDGER"), std::string::npos) << env;
    EXPECT_EQ(env.find("s3cret"), std::string::npos) << env;
}

// An agent that says failed after its batch committed (as one whose answer does not fit
// a frame does) leaves no rollback in the ledger: the outcome is unknown until the device,
// asked on the same link, says the batch committed, and the result's items are what the
// device holds.
TEST_P(LineStation, OnlyAStatedRollbackIsRolledBack)
{
    Init(1);
    const std::string relay = std::string("'") + FACDATA_SCRIPTED_AGENT_PATH + "' failed-write " + Agent(Device(1));
    ToolRun run = Provision(1, {"SN", "SN00000000000001", "MACBT", "001122000001"}, {}, relay);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    nlohmann::json doc = run.Json();
    EXPECT_EQ(doc["gate"], true) << run.out;
    EXPECT_EQ(doc["outcome"], "committed") << run.out;
    ASSERT_EQ(doc["items"].size(), 2u) << run.out;
    for (const nlohmann::json &item : doc["items"]) {
        EXPECT_EQ(item["status"], "verified") << item;
        std::vector<std::string> outcomes;
        for (const Entry &entry : Book().Entries()) {
            if (entry.kind == "outcome" && entry.settles == item["ledger"]["signature"])
                outcomes.push_back(entry.outcome);
        }
        EXPECT_EQ(outcomes, (std::vector<std::string> {"unknown", "settled verified"})) << item;
    }
    nlohmann::json held = Facdata({"read", "--json", "--device", Device(1), "SN", "MACBT"}).Json();
    for (const nlohmann::json &item : held["items"]) EXPECT_EQ(item["status"], "verified") << held;
    ExpectLedgerWhole();
}

// A device's answer to the write, well framed but each wrong in its own way: the station
// believes only a commit that names each item verified with the value it sent, and a
// rollback that says so; anything else is unknown in the ledger, after one write and one
// signature an item, and the device asked what became of the batch.
TEST_P(LineStation, OnlyAnAnswerThatHoldsIsEnteredAsAnOutcome)
{
    const struct {
        const char *mode;
        int status;
        const char *says;  // in the result's error; empty: it passed
        const char *outcome;
    } cases[] = {
        {"write-committed", 0, "", "verified"},
        {"write-rolled-back", 1, "read-back", "rolled back"},
        {"write-other-value", 1, "committed with another value of SN than given", "unknown"},
        {"write-fewer", 1, "not one item for each item written", "unknown"},
        {"write-other-tag", 1, "an answer for SN names another tag", "unknown"},
        {"write-rollback-verified", 1, "answered a rollback with SN verified", "unknown"},
        {"write-outside", 1, "outside the protocol", "unknown"},
        {"write-busy", 1, "scripted", "unknown"},
        {"write-failed", 1, "scripted", "unknown"},
        {"write-refused", 1, "scripted", "unknown"},
    };
    const std::string log = dir_.Path("agent.log");
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        ++n;
        fs::remove(log);
        const std::string sn = "SN0000000000001" + std::to_string(n % 10);
        const std::string mac = "0011220000" + std::string(n < 10 ? "0" : "") + std::to_string(n);
        uint64_t head = Book().Head().seq;
        std::string agent = std::string("'") + FACDATA_SCRIPTED_AGENT_PATH + "' " + c.mode;
        ToolRun run = Provision(0, {"SN", sn, "MACBT", mac}, {{"FACDATA_SCRIPTED_LOG=" + log}, ""}, agent);
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        nlohmann::json doc = run.Json();
        EXPECT_EQ(doc["gate"], c.status == 0) << run.out;
        if (*c.says != '\0') {
            EXPECT_NE(doc.value("error", "").find(c.says), std::string::npos) << run.out;
        }
        std::string ops = ReadAll(log);
        size_t writes = 0;
        for (size_t at = 0; (at = ops.find("\nwrite\n", at)) != std::string::npos; ++at) ++writes;
        EXPECT_EQ(writes, 1u) << ops;
        // One signature an item, each with exactly its one outcome.
        std::vector<Entry> signatures;
        std::map<uint64_t, std::vector<std::string>> outcomes;
        for (const Entry &entry : Book().Entries()) {
            if (entry.seq <= head) continue;
            if (entry.kind == "signature") signatures.push_back(entry);
            if (entry.kind == "outcome") outcomes[entry.settles].push_back(entry.outcome);
        }
        ASSERT_EQ(signatures.size(), 2u);
        EXPECT_EQ(signatures[0].value, sn);
        EXPECT_EQ(signatures[1].value, mac);
        for (const Entry &signature : signatures) {
            EXPECT_EQ(signature.batch, doc["batch"]);
            EXPECT_EQ(outcomes[signature.seq], std::vector<std::string> {c.outcome}) << signature.tag;
        }
        EXPECT_EQ(outcomes.size(), 2u);
    }
    ExpectLedgerWhole();
}

// A station killed before it entered its batch's outcome leaves the signatures pending;
// the device's next run asks the device what became of that batch and settles them, and
// the ledger's outcomes add up again.
TEST_P(LineStation, ALaterRunSettlesWhatAKilledStationLeftOpen)
{
    // The station serves its device in process: the fault ends the station itself, after
    // the first item's write (before the commit) or after the batch's outcome record.
    const struct {
        const char *name;
        int after;
        const char *answer;
        const char *settled;
    } cases[] = {
        {"before the commit", 1, "rolled back", "settled rolled back"},
        {"after the commit", 3, "committed", "settled verified"},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Init(++n);
        const std::vector<std::string> items {"MACBT", "0123456789A" + std::to_string(n), "SN",
                                              "SN0000000000000" + std::to_string(n)};
        uint64_t head = Book().Head().seq;
        ToolRun killed = Provision(n, items, {{"FACDATA_TEST_CRASH_AFTER=" + std::to_string(c.after)}, ""});
        ASSERT_NE(killed.status, 0) << killed.out;
        std::vector<Entry> left;
        for (const Entry &entry : Book().Entries()) {
            if (entry.seq > head) left.push_back(entry);
        }
        ASSERT_EQ(left.size(), 2u) << "the signatures, and no outcome";
        EXPECT_EQ(Book().Verify().pending.size(), 2u);

        std::vector<std::string> again {"--replace"};
        again.insert(again.end(), items.begin(), items.end());
        ToolRun rerun = Provision(n, again);
        ASSERT_EQ(rerun.status, 0) << rerun.out << rerun.err;
        nlohmann::json doc = rerun.Json();
        ASSERT_EQ(doc["settled"].size(), 1u) << rerun.out;
        EXPECT_EQ(doc["settled"][0]["batch"], left[0].batch);
        EXPECT_EQ(doc["settled"][0]["outcome"], c.answer);
        for (const Entry &signature : left) {
            std::vector<std::string> outcomes;
            for (const Entry &entry : Book().Entries()) {
                if (entry.kind == "outcome" && entry.settles == signature.seq) outcomes.push_back(entry.outcome);
            }
            EXPECT_EQ(outcomes, (std::vector<std::string> {"unknown", c.settled})) << signature.tag;
        }
        facdata::ledger::VerifyReport report = Book().Verify();
        EXPECT_TRUE(report.ok) << report.problem;
        EXPECT_TRUE(report.pending.empty());
        EXPECT_TRUE(report.unknown.empty());
    }
    ExpectLedgerWhole();
}

// A device draws a pool's value once: the same value again whatever became of its batch,
// used once verified there; another device the next one; none left, nothing signed.
TEST_P(LineStation, APoolValueIsBoundToItsDevice)
{
    Pool("MACBT", "001122000000-001122000001");
    for (int n : {1, 2, 3}) Init(n);
    ToolRun rolledBack =
        Provision(1, {"MSPES", "new", "--allocate", "MACBT"}, {{"ZUV_SIM_FAIL=OEMINFO_READ_FOR_REUSE"}, ""});
    EXPECT_EQ(rolledBack.status, 1) << rolledBack.out;
    nlohmann::json mac = rolledBack.Json()["items"][1];
    EXPECT_EQ(mac["tag"], "MACBT");
    EXPECT_EQ(mac["source"], "pool");
    EXPECT_EQ(mac["status"], "rolled back");
    EXPECT_EQ(mac["pool"]["value"], "001122000000");
    EXPECT_EQ(mac["pool"]["state"], "bound to this device, not verified");

    for (const char *round : {"again", "once more over its own value"}) {
        SCOPED_TRACE(round);
        ToolRun run = Provision(1, {"--replace", "--allocate", "MACBT"});
        EXPECT_EQ(run.status, 0) << run.out;
        nlohmann::json item = run.Json()["items"][0];
        EXPECT_EQ(item["status"], "verified");
        EXPECT_EQ(item["value"], "001122000000");
        EXPECT_EQ(item["pool"]["state"], "used");
    }
    ToolRun other = Provision(2, {"SN", "SN00000000000002", "--allocate", "MACBT"});
    EXPECT_EQ(other.status, 0) << other.out;
    EXPECT_EQ(other.Json()["items"][1]["value"], "001122000001");

    size_t signatures = SignaturesOf("MACBT").size() + SignaturesOf("SN").size();
    auto before = Items(Device(3));
    ToolRun exhausted = Provision(3, {"SN", "SN00000000000003", "--allocate", "MACBT"});
    EXPECT_EQ(exhausted.status, 1);
    EXPECT_NE(exhausted.Json().value("error", "").find("pool exhausted"), std::string::npos) << exhausted.out;
    EXPECT_EQ(exhausted.Json()["gate"], false);
    EXPECT_EQ(Items(Device(3)), before);
    EXPECT_EQ(SignaturesOf("MACBT").size() + SignaturesOf("SN").size(), signatures) << "signed for no value";

    ToolRun status = Run({"pool", "status", "MACBT", "--json"});
    EXPECT_NE(status.out.find("\"used\": 2"), std::string::npos) << status.out;
    ExpectLedgerWhole();
}

// A station killed after its device committed a batch holding a pool's value: the
// device's next run settles the batch as verified, and the value is used, not left bound.
TEST_P(LineStation, APoolValueOfABatchSettledVerifiedIsUsed)
{
    Pool("MACBT", "001122000000-001122000009");
    Init(1);
    // SN and MACBT written, then the batch's outcome recorded: the station ends there.
    ToolRun killed =
        Provision(1, {"SN", "SN00000000000001", "--allocate", "MACBT"}, {{"FACDATA_TEST_CRASH_AFTER=3"}, ""});
    ASSERT_NE(killed.status, 0) << killed.out;
    nlohmann::json bound = Run({"pool", "status", "MACBT", "--json"}).Json()["pools"][0];
    EXPECT_EQ(bound["boundUnverified"], 1) << bound;
    ToolRun rerun = Provision(1, {"--replace", "SN", "SN00000000000001"});
    ASSERT_EQ(rerun.status, 0) << rerun.out << rerun.err;
    nlohmann::json doc = rerun.Json();
    ASSERT_EQ(doc["settled"].size(), 1u) << rerun.out;
    EXPECT_EQ(doc["settled"][0]["outcome"], "committed");
    std::vector<Entry> macs = SignaturesOf("MACBT");
    ASSERT_EQ(macs.size(), 1u);
    EXPECT_EQ(macs[0].value, "001122000000");
    nlohmann::json status = Run({"pool", "status", "MACBT", "--json"}).Json()["pools"][0];
    EXPECT_EQ(status["used"], 1) << status;
    EXPECT_EQ(status["boundUnverified"], 0) << status;
    EXPECT_EQ(Run({"pool", "bound", "--json"}).Json().dump().find("001122000000"), std::string::npos);
    ExpectLedgerWhole();
}

// A given identity value that the ledger shows on another device, under another MAC tag
// of the same device, or inside a pool is refused before anything is signed, naming the
// device that holds it.
TEST_P(LineStation, AGivenIdentityHeldElsewhereIsRefusedBeforeSigning)
{
    for (int n : {1, 2, 3}) Init(n);
    ToolRun first = Provision(1, {"MACBT", "001122AA0001", "SN", "SN00000000000001"});
    ASSERT_EQ(first.status, 0) << first.out;
    Pool("MACBT", "001122BB0000-001122BB0009");
    ToolRun drawn = Provision(2, {"--allocate", "MACBT"});
    ASSERT_EQ(drawn.status, 0) << drawn.out;
    const std::string one = first.Json()["device"];
    const std::string two = drawn.Json()["device"];
    const struct {
        int device;
        std::vector<std::string> items;
        std::string says;
    } cases[] = {
        {3, {"SN", "SN00000000000001"}, "SN SN00000000000001 is verified on device " + one},
        {3, {"MACWLAN", "001122AA0001"}, "is verified on device " + one + " (entry 1, as MACBT)"},
        {1, {"--replace", "MACWLAN", "001122AA0001"}, "is verified on this device as MACBT"},
        {3,
         {"MACBT", "001122BB0000"},
         "lies in the pool of MACBT (001122BB0000-001122BB0009), drawn for device " + two},
        {3, {"MACGT", "001122BB0005"}, "lies in the pool of MACBT (001122BB0000-001122BB0009), not drawn yet"},
        {3, {"MACBT", "001122CC0000", "MACWLAN", "001122CC0000"}, "one device has a value under one tag only"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.says);
        size_t entries = Book().Entries().size();
        auto items = Items(Device(c.device));
        ToolRun run = Provision(c.device, c.items);
        EXPECT_EQ(run.status, 1) << run.out;
        std::string error = run.Json().value("error", "");
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        EXPECT_NE(error.find("nothing was signed"), std::string::npos) << error;
        EXPECT_EQ(Book().Entries().size(), entries);
        EXPECT_EQ(Items(Device(c.device)), items);
    }
    ToolRun again = Provision(1, {"--replace", "SN", "SN00000000000001"});
    EXPECT_EQ(again.status, 0) << "a device's own value, given again: " << again.out;
    ExpectLedgerWhole();
}

// A line that signs nothing binds nothing, however it fails before the ledger takes its
// signatures: the next device gets the pool's first value.
TEST_P(LineStation, ARefusedLineBindsNothing)
{
    Pool("MACBT", "001122000000-001122000009");
    Pool("SN", "SN00000000000001-SN00000000000001");
    for (int n : {1, 2, 3}) Init(n);
    ToolRun taken = Provision(1, {"--allocate", "SN"});
    ASSERT_EQ(taken.status, 0) << taken.out;
    const struct {
        const char *name;
        int device;
        std::vector<std::string> items;
        int status;
        const char *says;
    } cases[] = {
        {"a tag drawn twice", 2, {"--allocate", "MACBT", "MACBT"}, 2, "drawn twice"},
        {"an unknown tag given", 2, {"BSNN", "X", "--allocate", "MACBT"}, 2, "BSNN"},
        {"a tag with no pool", 2, {"--allocate", "MACBT", "MACSLE"}, 1, "no pool of MACSLE"},
        {"a pool exhausted after another drew", 2, {"--allocate", "MACBT", "SN"}, 1, "pool exhausted"},
        {"the device holds verified items", 1, {"--allocate", "MACBT", "SN"}, 1, "verified"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        size_t entries = Book().Entries().size();
        ToolRun run = Provision(c.device, c.items);
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        EXPECT_NE((run.out + run.err).find(c.says), std::string::npos) << run.out << run.err;
        EXPECT_EQ(Book().Entries().size(), entries) << "signed";
        ToolRun bound = Run({"pool", "bound", "--json"});
        ASSERT_EQ(bound.status, 0) << bound.err;
        EXPECT_TRUE(bound.Json()["bound"].empty()) << bound.out;
    }
    ToolRun next = Provision(3, {"--allocate", "MACBT"});
    ASSERT_EQ(next.status, 0) << next.out;
    EXPECT_EQ(next.Json()["items"][0]["value"], "001122000000");
    ExpectLedgerWhole();
}

// A value bound to a device that never got it is listed with its device, batch, station
// and time, and released into the pool with its reason entered in the chain; a value
// verified on a device is never released.
TEST_P(LineStation, ABoundValueIsListedAndReleased)
{
    Pool("MACBT", "001122000000-001122000009");
    for (int n : {1, 2, 3}) Init(n);
    ToolRun rolledBack =
        Provision(1, {"MSPES", "new", "--allocate", "MACBT"}, {{"ZUV_SIM_FAIL=OEMINFO_READ_FOR_REUSE"}, ""});
    ASSERT_EQ(rolledBack.status, 1) << rolledBack.out;
    ToolRun verified = Provision(2, {"--allocate", "MACBT"});
    ASSERT_EQ(verified.status, 0) << verified.out;

    ToolRun bound = Run({"pool", "bound", "MACBT", "--json"});
    ASSERT_EQ(bound.status, 0) << bound.err;
    ASSERT_EQ(bound.Json()["bound"].size(), 1u) << bound.out;
    const nlohmann::json listed = bound.Json()["bound"][0];
    EXPECT_EQ(listed["value"], "001122000000");
    EXPECT_EQ(listed["device"], rolledBack.Json()["device"]);
    EXPECT_EQ(listed["batch"], rolledBack.Json()["batch"]);
    EXPECT_EQ(listed["station"], "station-1");
    EXPECT_EQ(listed["state"], "rolled back");
    EXPECT_EQ(listed["signature"], rolledBack.Json()["items"][1]["ledger"]["signature"]);

    const struct {
        std::vector<std::string> args;
        int status;
        const char *says;
    } refusals[] = {
        {{"MACBT", "001122000001", "--reason", "x"}, 1, "verified on device"},
        {{"MACBT", "001122000005", "--reason", "x"}, 1, "bound to no device"},
        {{"MACBT", "001122000000"}, 2, "--reason"},
    };
    for (const auto &refusal : refusals) {
        std::vector<std::string> args {"pool", "release"};
        args.insert(args.end(), refusal.args.begin(), refusal.args.end());
        ToolRun run = Run(args);
        EXPECT_EQ(run.status, refusal.status) << run.out << run.err;
        EXPECT_NE(run.err.find(refusal.says), std::string::npos) << run.err;
    }
    ToolRun released =
        Run({"pool", "release", "MACBT", "001122000000", "--reason", "board 1 scrapped", "--by", "lead-7", "--json"});
    ASSERT_EQ(released.status, 0) << released.err;
    Entry entry = EntryAt(released.Json()["entry"].get<uint64_t>());
    EXPECT_EQ(entry.kind, "release");
    EXPECT_EQ(entry.value, "001122000000");
    EXPECT_EQ(entry.device, rolledBack.Json()["device"]);
    EXPECT_EQ(entry.note, "board 1 scrapped");
    EXPECT_EQ(entry.station, "lead-7");
    EXPECT_TRUE(Run({"pool", "bound", "--json"}).Json()["bound"].empty());
    ToolRun again = Provision(3, {"--allocate", "MACBT"});
    ASSERT_EQ(again.status, 0) << again.out;
    EXPECT_EQ(again.Json()["items"][0]["value"], "001122000000") << "the released value goes out again";
    ExpectLedgerWhole();
}

// Two stations at once for the last value: one provisions its device, the other is told
// the pool is exhausted and signs nothing.
TEST_P(LineStation, TwoStationsRacingForTheLastValueGetItOnce)
{
    Pool("MACBT", "001122000000-001122000000");
    Init(1);
    Init(2);
    auto race = [&](int n) {
        return std::async(std::launch::async, [this, n] { return Provision(n, {"--allocate", "MACBT"}); });
    };
    auto first = race(1);
    auto second = race(2);
    ToolRun runs[] = {first.get(), second.get()};
    int winner = runs[0].status == 0 ? 0 : 1;
    EXPECT_EQ(runs[winner].status, 0) << runs[winner].out;
    EXPECT_EQ(runs[1 - winner].status, 1) << runs[1 - winner].out;
    EXPECT_NE(runs[1 - winner].Json().value("error", "").find("pool exhausted"), std::string::npos)
        << runs[1 - winner].out;
    std::vector<Entry> signatures = SignaturesOf("MACBT");
    ASSERT_EQ(signatures.size(), 1u);
    EXPECT_EQ(signatures[0].device, runs[winner].Json()["device"]);
    ToolRun read = Facdata({"read", "--json", "--device", Device(2 - winner), "MACBT"});
    EXPECT_EQ(read.Json()["items"][0]["status"], "absent") << read.out;
    ExpectLedgerWhole();
}

// The result documents of a station run, one a line of its standard output.
std::vector<nlohmann::json> Documents(const std::string &out)
{
    std::vector<nlohmann::json> docs;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) docs.push_back(nlohmann::json::parse(line, nullptr, false));
    return docs;
}

// One station process over five devices, one of them given a bad line: that one fails
// alone, the four others pass the gate with values of their own. The station writes a
// checkpoint, signed with its key, whenever six entries were entered since the last, and
// those checkpoints show the chain cut back afterwards.
TEST_P(LineStation, AStationServesEveryDeviceOfItsQueue)
{
    Pool("MACBT", "001122000000-0011220000FF");
    for (int n = 1; n <= 5; ++n) Init(n);
    auto before = Items(Device(3));
    std::string queue =
        "# the morning's boards\n"
        "--device " +
        Device(1) +
        " SN SN00000000000001 --allocate MACBT\n"
        "--device " +
        Device(2) +
        " SN SN00000000000002 --allocate MACBT\n"
        "--device " +
        Device(3) +
        " SN\n"
        "\n"
        "--connect '" +
        Agent(Device(4)) +
        "' SN SN00000000000004 --allocate MACBT\n"
        "--device " +
        Device(5) + " MACWLAN 0123456789AC --allocate MACBT\n";
    std::ofstream(dir_.Path("queue")) << queue;
    const std::string checkpoints = dir_.Path("checkpoints");
    ToolRun run = Run({"station", "--key", Key(), "--station-id", "station-2", "--queue", dir_.Path("queue"),
                       "--checkpoint-every", "6", "--checkpoint-dir", checkpoints});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    std::vector<nlohmann::json> docs = Documents(run.out);
    ASSERT_EQ(docs.size(), 5u) << run.out;
    std::set<std::string> macs;
    const int lines[] = {2, 3, 4, 6, 7};
    for (size_t i = 0; i < docs.size(); ++i) {
        const nlohmann::json &doc = docs[i];
        SCOPED_TRACE(doc.dump());
        EXPECT_EQ(doc["line"], lines[i]);
        bool bad = lines[i] == 4;
        EXPECT_EQ(doc["gate"], !bad);
        EXPECT_EQ(doc["ok"], !bad);
        if (bad) {
            EXPECT_NE(doc.value("error", "").find("SN has no value"), std::string::npos);
            continue;
        }
        EXPECT_EQ(doc["device"].get<std::string>().size(), 64u);
        ASSERT_EQ(doc["items"].size(), 2u);
        for (const nlohmann::json &item : doc["items"]) EXPECT_EQ(item["status"], "verified");
        EXPECT_EQ(doc["items"][1]["source"], "pool");
        macs.insert(doc["items"][1]["value"].get<std::string>());
    }
    EXPECT_EQ(macs.size(), 4u) << "a value went to two devices";
    EXPECT_EQ(Items(Device(3)), before);
    for (const Entry &entry : Book().Entries()) EXPECT_EQ(entry.kind == "signature", entry.station == "station-2");
    ExpectLedgerWhole();

    // The range's entry, then four entries a device: checkpoints at 9 and 17.
    std::vector<std::string> audit {"ledger", "verify", "--checkpoint-key", dir_.Path("public.pem"), "--checkpoint"};
    for (uint64_t size : {9, 17}) {
        std::string file = checkpoints + "/line-1-" + std::to_string(size) + ".checkpoint";
        EXPECT_TRUE(fs::exists(file)) << run.err;
        audit.push_back(file);
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(checkpoints), fs::directory_iterator()), 2);
    ToolRun audited = Run(audit);
    EXPECT_EQ(audited.status, 0) << audited.out << audited.err;
    // The last device cut off, and its MAC address given back to the pool: whole in itself.
    std::string last = docs[4]["items"][1]["value"];
    Book().Db().Write([&last](facdata::ledger::Sql &sql) {
        sql.Query("DELETE FROM entries WHERE seq > 13");
        sql.Query("UPDATE head SET seq = 13, hash = (SELECT hash FROM entries WHERE seq = 13)");
        sql.Query("DELETE FROM pool_values WHERE value = ?", {last});
        sql.Query("UPDATE pool_ranges SET handed = 3");
    });
    ExpectLedgerWhole();
    audited = Run(audit);
    EXPECT_EQ(audited.status, 1) << audited.out;
    EXPECT_NE(audited.err.find("line-1-17.checkpoint: the chain is shorter"), std::string::npos) << audited.err;
}

// A line the station cannot read is that line's failure, named by its number, and no
// device is asked.
TEST_P(LineStation, ADeviceLineIsReadStrictly)
{
    const struct {
        std::string line;
        const char *says;
    } cases[] = {
        {"SN SN00000000000001", "starts with --device DIR or --connect"},
        {"--device", "starts with --device DIR or --connect"},
        {"--device " + Device(1), "nothing to provision"},
        {"--device " + Device(1) + " SN", "SN has no value"},
        {"--device " + Device(1) + " --replace SN SN00000000000001", "no option --replace"},
        {"--device " + Device(1) + " SN SN00000000000001 --allocate", "at least one TAG"},
        {"--device " + Device(1) + " --allocate MACBT --ledger x", "no option --ledger"},
        {"--connect 'facdata-agent --device x", "is not closed"},
    };
    std::string queue;
    for (const auto &c : cases) queue += c.line + "\n";
    ToolRun run = Run({"station", "--key", Key()}, {{}, queue});
    EXPECT_EQ(run.status, 1);
    std::vector<nlohmann::json> docs = Documents(run.out);
    ASSERT_EQ(docs.size(), std::size(cases)) << run.out;
    for (size_t i = 0; i < docs.size(); ++i) {
        SCOPED_TRACE(cases[i].line);
        EXPECT_EQ(docs[i]["gate"], false);
        EXPECT_EQ(docs[i]["exit"], 2);
        std::string error = docs[i].value("error", "");
        EXPECT_EQ(error.rfind("line " + std::to_string(i + 1) + ": ", 0), 0u) << error;
        EXPECT_NE(error.find(cases[i].says), std::string::npos) << error;
    }
    EXPECT_FALSE(fs::exists(Device(1)));
    EXPECT_TRUE(Book().Entries().empty());
}

// The lines of a station's standard error that name a device ("[3/10] line 4 ..."), in
// order.
std::vector<std::string> DeviceLinesOf(const std::string &err)
{
    std::vector<std::string> lines;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] == '[') lines.push_back(line);
    }
    return lines;
}

// A shift of ten lines with failures of five kinds. Standard output has the result
// documents, each naming its line's device, given values and pool tags; standard error
// a line for each device (its place, line, device, gate, values or cause and reason) and
// the summary; the metrics file holds the same counts and promtool takes it; the lines to
// run again are the failed ones, each under its reason, and a station run on them with
// --replace reads each as the first run read it.
TEST_P(LineStation, AShiftShowsEachDeviceAndQueuesTheFailedAgain)
{
    Pool("MACBT", "001122000000-001122000001");
    for (int n = 1; n <= 8; ++n) Init(n);
    const std::string fault =
        "env ZUV_SIM_FAIL=OEMINFO_READ_FOR_REUSE " + std::string(FACDATA_AGENT_PATH) + " --device " + Device(7);
    const std::vector<std::string> queue {
        "--device " + Device(1) + " SN SN00000000000001 --allocate MACBT",
        "--device " + Device(2) + " SN 'SN 0000 \"two\"'",
        "--connect \"sh -c 'exit 3' \\\"board's gone\\\"\" SN SN00000000000003",
        "# the afternoon's boards",
        "--device " + Device(1) + " SN SN00000000000005",
        "--device " + Device(5) + " --allocate MACBT",
        "--device " + Device(6) + " --allocate MACBT",
        "--connect '" + fault + "' MACWLAN 0123456789AC MSPES new",
        "--device " + Device(8) + " --replace SN SN00000000000008",
        "--device " + Device(8) + " SN SN00000000000008",
    };
    // The line written back as the station read it (empty: as the queue has it; a line not
    // read has none), and what became of it: its cause, or "" for a pass.
    const std::string gone = R"(--connect 'sh -c '"'"'exit 3'"'"' "board'"'"'s gone"')";
    const struct {
        int line;
        std::string written;
        std::string cause;
    } expected[] = {
        {1, "", ""},
        {2, "", "queue-line"},
        {3, gone + " SN SN00000000000003", "unreachable"},
        {5, "", "holds-verified"},
        {6, "", ""},
        {7, "", "pool"},
        {8, "", "rolled-back"},
        {9, "-", "queue-line"},
        {10, "", ""},
    };
    std::string text;
    for (const std::string &line : queue) text += line + "\n";
    std::ofstream(dir_.Path("queue")) << text;
    const std::string metrics = dir_.Path("station.prom"), rerun = dir_.Path("rerun.queue");
    ToolRun run = Run({"station", "--key", Key(), "--station-id", "st-04", "--queue", dir_.Path("queue"), "--metrics",
                       metrics, "--rerun", rerun});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    std::vector<nlohmann::json> docs = Documents(run.out);
    std::vector<std::string> lines = DeviceLinesOf(run.err);
    ASSERT_EQ(docs.size(), std::size(expected)) << run.out;
    ASSERT_EQ(lines.size(), std::size(expected)) << run.err;
    size_t signatures = 0;
    std::vector<nlohmann::json> failed;
    for (size_t i = 0; i < docs.size(); ++i) {
        const nlohmann::json &doc = docs[i];
        const auto &[number, written, cause] = expected[i];
        SCOPED_TRACE(doc.dump());
        EXPECT_EQ(doc["line"], number);
        EXPECT_EQ(doc["gate"], cause.empty());
        std::string head = "[" + std::to_string(i + 1) + "/9] line " + std::to_string(number) + " ";
        EXPECT_EQ(lines[i].rfind(head, 0), 0u) << lines[i];
        if (written == "-") {
            EXPECT_FALSE(doc.contains("target")) << "a line that was not read names nothing";
        } else {
            const std::string &line = written.empty() ? queue[number - 1] : written;
            EXPECT_EQ(doc.value("queueLine", ""), line);
            // The device as the queue names it: the line's first two words (a command's last
            // quote before the values).
            std::string target = doc["target"].contains("connect") ? line.substr(0, line.rfind("' ") + 1)
                                                                   : line.substr(0, line.find(' ', 9));
            EXPECT_EQ(lines[i].rfind(head + target + ": ", 0), 0u) << lines[i];
            EXPECT_EQ(doc["allocate"], line.find("--allocate MACBT") == std::string::npos
                                           ? nlohmann::json::array()
                                           : nlohmann::json::array({"MACBT"}));
        }
        if (cause.empty()) {
            std::string values;
            for (const nlohmann::json &item : doc["items"])
                values += (values.empty() ? "" : " ") + item["tag"].get<std::string>() + "=" +
                          item["value"].get<std::string>();
            EXPECT_NE(lines[i].find(": passed: " + values + " ["), std::string::npos) << lines[i];
        } else {
            EXPECT_NE(lines[i].find(": FAILED (" + cause + "): "), std::string::npos) << lines[i];
            std::string error = doc["error"];
            EXPECT_NE(lines[i].find(error.substr(0, std::min<size_t>(40, error.find('\n')))), std::string::npos)
                << lines[i];
            failed.push_back(doc);
        }
        if (doc["batch"].is_string()) signatures += doc["items"].size();
    }
    EXPECT_EQ(docs[1]["given"], nlohmann::json::parse(R"([{"tag":"SN","value":"SN 0000 \"two\""}])"));
    EXPECT_EQ(docs[2]["target"]["connect"], "sh -c 'exit 3' \"board's gone\"");
    EXPECT_NE(run.err.find("\nfacdata: station: 3 of 9 device(s) passed the gate; failed: 2 queue-line, 1 "
                           "unreachable, 1 pool, 1 holds-verified, 1 rolled-back; "),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find(" devices/min\n"), std::string::npos) << run.err;

    std::string file = ReadAll(metrics);
    ProgramRun checked = PromtoolCheck(file);
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err << file;
    std::map<std::string, double> samples = Samples(file);
    const std::string station = "station=\"st-04\"";
    EXPECT_EQ(samples["facdata_station_devices_passed_total{" + station + "}"], 3);
    for (const std::string &cause : facdata::Causes()) {
        size_t count = 0;
        for (const auto &e : expected) count += e.cause == cause;
        EXPECT_EQ(samples["facdata_station_devices_failed_total{" + station + ",cause=\"" + cause + "\"}"], count)
            << cause;
    }
    EXPECT_EQ(samples["facdata_station_signatures_total{" + station + "}"], signatures);
    EXPECT_GT(signatures, 0u);
    EXPECT_EQ(samples["facdata_station_token_open_retries_total{" + station + "}"], 0);
    EXPECT_EQ(samples["facdata_station_device_seconds_count{" + station + "}"], 9);
    EXPECT_EQ(samples["facdata_station_device_seconds_bucket{" + station + ",le=\"+Inf\"}"], 9);

    // The lines to run again: a comment naming the line, its cause and reason, then the line.
    std::vector<std::string> again;
    std::istringstream in(ReadAll(rerun));
    for (std::string line; std::getline(in, line);) again.push_back(line);
    ASSERT_EQ(again.size(), 2 * failed.size()) << ReadAll(rerun);
    for (size_t i = 0; i < failed.size(); ++i) {
        int number = failed[i]["line"];
        EXPECT_EQ(again[2 * i].rfind("# line " + std::to_string(number) + ", " + facdata::CauseOf(failed[i]) + ": ", 0),
                  0u)
            << again[2 * i];
        EXPECT_EQ(again[2 * i + 1], failed[i].value("queueLine", queue[number - 1]));
    }
    ToolRun second = Run({"station", "--key", Key(), "--station-id", "st-04", "--queue", rerun, "--replace"});
    std::vector<nlohmann::json> redone = Documents(second.out);
    ASSERT_EQ(redone.size(), failed.size()) << second.out << second.err;
    for (size_t i = 0; i < failed.size(); ++i) {
        SCOPED_TRACE(failed[i].dump());
        EXPECT_EQ(redone[i]["line"], 2 * i + 2) << "each line under its comment";
        for (const char *field : {"target", "given", "allocate", "queueLine", "device"}) {
            EXPECT_EQ(redone[i].contains(field), failed[i].contains(field)) << field;
            if (failed[i].contains(field)) {
                EXPECT_EQ(redone[i][field], failed[i][field]) << field;
            }
        }
    }
    EXPECT_EQ(redone[2]["gate"], true) << "the device that held verified records, with --replace: " << redone[2];
    ExpectLedgerWhole();
}

// The manual's shift as it stands: a queue with a device that holds verified records, its
// line queued again and served with --replace, the results of both runs in one file and
// the metrics of the last.
TEST_P(LineStation, TheManualsShiftRunsAsItStands)
{
    const std::string block = ReadmeBlock(FACDATA_README, "during-a-shift");
    ASSERT_NE(block, "") << "no during-a-shift block in " << FACDATA_README;
    Init(1);
    Init(2);
    ASSERT_EQ(Provision(2, {"SN", "SN00000000000002"}).status, 0);
    for (const char *folder : {"bin", "shift", "textfiles"}) fs::create_directories(dir_.Path(folder));
    fs::create_symlink(FACDATA_PATH, dir_.Path("bin/facdata"));
    std::ofstream(dir_.Path("queue")) << "--device " << Device(1) << " SN SN00000000000001\n"
                                      << "--device " << Device(2) << " SN SN00000000000012\n";
    const char *path = std::getenv("PATH");
    ProgramRun shell =
        RunProgram({"/bin/bash", "-euo", "pipefail", "-c", block},
                   {"PATH=" + dir_.Path("bin") + ":" + (path != nullptr ? path : "/usr/bin:/bin"),
                    "FACDATA_LEDGER=" + where_, "KEY=" + Key(), "STATION=st-04", "QUEUE=" + dir_.Path("queue"),
                    "SHIFT=" + dir_.Path("shift"), "TEXTFILES=" + dir_.Path("textfiles")});
    EXPECT_EQ(shell.status, 0) << shell.out << shell.err;
    std::vector<nlohmann::json> docs = Documents(ReadAll(dir_.Path("shift/st-04.results")));
    ASSERT_EQ(docs.size(), 3u) << shell.err;
    EXPECT_EQ(docs[0]["gate"], true);
    EXPECT_EQ(docs[1]["gate"], false);
    EXPECT_EQ(facdata::CauseOf(docs[1]), "holds-verified") << docs[1];
    EXPECT_EQ(docs[2]["gate"], true) << docs[2];
    EXPECT_EQ(docs[2]["device"], docs[1]["device"]);
    EXPECT_EQ(ReadAll(dir_.Path("shift/st-04.rerun-2")), "");
    std::string metrics = ReadAll(dir_.Path("textfiles/facdata-st-04.prom"));
    EXPECT_EQ(PromtoolCheck(metrics).status, 0) << metrics;
    EXPECT_EQ(Samples(metrics)["facdata_station_devices_passed_total{station=\"st-04\"}"], 1) << metrics;
    ExpectLedgerWhole();
}

// A station whose standard error is a terminal keeps its progress line under the devices'
// lines, rewritten in place, and clears it for the summary; its documents are as ever.
TEST_P(LineStation, OnATerminalTheProgressIsRewrittenInPlace)
{
    Init(1);
    Init(2);
    std::ofstream(dir_.Path("queue")) << "--device " << Device(1) << " SN SN00000000000001\n"
                                      << "--device " << Device(2) << " SN SN00000000000002\n";
    int master = -1, terminal = -1;
    ASSERT_EQ(::openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
    std::vector<std::string> argv {FACDATA_PATH, "station",          "--key",    Key(),
                                   "--queue",    dir_.Path("queue"), "--ledger", where_};
    std::vector<char *> words;
    for (std::string &word : argv) words.push_back(word.data());
    words.push_back(nullptr);
    const std::string out = dir_.Path("station.out");
    pid_t pid = ::fork();
    if (pid == 0) {
        int file = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(file, STDOUT_FILENO);
        ::dup2(terminal, STDERR_FILENO);
        ::execv(words[0], words.data());
        ::_exit(127);
    }
    ::close(terminal);
    // Read until the terminal's far side is closed by the station's end, 30 s at most.
    std::string screen;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
        pollfd p {master, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[4096];
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) break;
        screen.append(buf, static_cast<size_t>(n));
    }
    ::close(master);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << screen;
    // The terminal turns each line feed into a carriage return and a line feed.
    const std::string progress = "station: 1/2 done, 1 passed, 0 failed, ";
    size_t first = screen.find("[1/2] line 1 --device " + Device(1) + ": passed: SN=SN00000000000001");
    size_t shown = screen.find("\r\n" + progress);
    size_t cleared = screen.find("\r\x1b[K[2/2] line 2 ");
    size_t summary = screen.find("\r\x1b[Kfacdata: station: 2 of 2 device(s) passed the gate; ");
    EXPECT_NE(first, std::string::npos) << screen;
    EXPECT_TRUE(first < shown && shown < cleared && cleared < summary && summary != std::string::npos) << screen;
    // Parked at its start, then cleared by the next line.
    EXPECT_EQ(screen.find('\r', shown + 2 + progress.size()) + 1, cleared) << screen;
    EXPECT_EQ(Documents(ReadAll(out)).size(), 2u);
}

// Files the shift cannot write, or a queue of lines to run again that is the queue
// itself, stop the station before it opens its key: nothing is served.
TEST_P(LineStation, AShiftsFilesAreCheckedBeforeAnyDevice)
{
    Init(1);
    std::ofstream(dir_.Path("queue")) << "--device " << Device(1) << " SN SN00000000000001\n";
    const struct {
        std::vector<std::string> args;
        const char *says;
    } cases[] = {
        {{"--metrics", dir_.Path("none/station.prom")}, "none/station.prom"},
        {{"--rerun", dir_.Path("none/rerun.queue")}, "none/rerun.queue"},
        {{"--rerun", dir_.Path("queue")}, "is the queue itself"},
    };
    auto items = Items(Device(1));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.says);
        std::vector<std::string> args {"station", "--key", Key(), "--queue", dir_.Path("queue")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ToolRun run = Run(args);
        EXPECT_EQ(run.status, 2) << run.out << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
    }
    EXPECT_EQ(Items(Device(1)), items);
    EXPECT_EQ(ReadAll(dir_.Path("queue")), "--device " + Device(1) + " SN SN00000000000001\n");
    // With --json standard error is the documents' alone: no device's line, no summary.
    ToolRun quiet = Run({"--json", "station", "--key", Key(), "--queue", dir_.Path("queue")});
    EXPECT_EQ(quiet.status, 0) << quiet.out << quiet.err;
    EXPECT_EQ(Documents(quiet.out).size(), 1u);
    EXPECT_EQ(quiet.err, "");
}

// One kind of fault gives one message and one exit status, whether the tag is given or
// drawn, the device reached by --device or through an agent; the line is named once.
TEST_P(LineStation, OneKindOfFaultOneMessage)
{
    Pool("MACBT", "001122000000-001122000009");
    Init(1);
    const std::string missing = Device(9);
    const struct {
        std::string line;
        int exit;
        std::string says;
    } cases[] = {
        {"--device " + Device(1) + " BSNN X", 2, "no catalogue item has the tag \"BSNN\""},
        {"--device " + Device(1) + " --allocate MACBTT", 2, "no catalogue item has the tag \"MACBTT\""},
        {"--device " + Device(1) + " --allocate TMMI", 2, "TMMI is no identity item"},
        {"--device " + missing + " SN SN00000000000001", 1, "no device directory at " + missing},
        {"--connect '" + Agent(missing) + "' SN SN00000000000001", 1, "no device directory at " + missing},
    };
    std::string queue;
    for (const auto &c : cases) queue += c.line + "\n";
    ToolRun run = Run({"station", "--key", Key()}, {{}, queue});
    EXPECT_EQ(run.status, 1);
    std::vector<nlohmann::json> docs = Documents(run.out);
    ASSERT_EQ(docs.size(), std::size(cases)) << run.out;
    for (size_t i = 0; i < docs.size(); ++i) {
        SCOPED_TRACE(cases[i].line);
        EXPECT_EQ(docs[i]["exit"], cases[i].exit);
        std::string error = docs[i].value("error", "");
        EXPECT_NE(error.find(cases[i].says), std::string::npos) << error;
        EXPECT_EQ(error.find("line " + std::to_string(i + 1)), error.rfind("line " + std::to_string(i + 1))) << error;
    }
    EXPECT_TRUE(Run({"pool", "bound", "--json"}).Json()["bound"].empty());
}

// An interrupt stops a run between devices, never inside a write. The device in flight is
// stopped before its write (nothing entered, nothing written) or let finish, its result
// printed and its outcome entered; no later line is taken, standard error says which line
// was in flight and what it holds, and the exit status is 128 + the signal. A second
// signal ends the run at once, saying what it leaves pending. The device is held at a
// known point by the test build's FACDATA_TEST_HOLD, or by an agent that stops answering.
TEST_P(LineStation, AnInterruptStopsTheRunBetweenDevices)
{
    const std::vector<std::string> items {"MACBT", "0123456789AB", "SN", "SN00000000000001"};
    enum class Left { kVerified, kNothing, kPending };
    const struct Case {
        const char *name;
        bool provision;  // facdata provision of device 1; else a station, device 2 on its second line
        std::string hold;
        bool stalls;        // device 1's agent stops answering after identify
        bool betweenLines;  // the signal comes once line 1's result is out, the queue still open
        std::vector<int> signals;
        int status;
        Left left;  // of device 1, in it and in the ledger
        const char *says;
    } cases[] = {
        {"SIGINT while the write is under way",
         false,
         "write:1",
         false,
         false,
         {SIGINT},
         130,
         Left::kVerified,
         "SIGINT: line 1 was in flight and is done: every item is verified on the device, its outcomes in the "
         "ledger; no later line was taken"},
        {"SIGTERM before the write",
         false,
         "signed:1",
         false,
         false,
         {SIGTERM},
         143,
         Left::kNothing,
         "SIGTERM: line 1 was in flight and is done: its gate failed: stopped by SIGTERM before its write: nothing "
         "was written; no later line was taken"},
        {"SIGINT while the agent is awaited",
         false,
         "",
         true,
         false,
         {SIGINT},
         130,
         Left::kNothing,
         "stopped by SIGINT while the station waited for the agent's answer to challenge: nothing was written"},
        {"SIGTERM between lines",
         false,
         "",
         false,
         true,
         {SIGTERM},
         143,
         Left::kVerified,
         "SIGTERM: no line was in flight (line 1 was the last done); no later line was taken"},
        {"a second signal",
         false,
         "write:2",
         false,
         false,
         {SIGTERM, SIGINT},
         130,
         Left::kPending,
         "SIGINT again: the run ends at once; line 1: batch "},
        {"provision, SIGINT while the write is under way",
         true,
         "write:1",
         false,
         false,
         {SIGINT},
         130,
         Left::kVerified,
         "SIGINT: the device was in flight and is done: every item is verified on it"},
        {"provision, SIGTERM before the write",
         true,
         "signed:1",
         false,
         false,
         {SIGTERM},
         143,
         Left::kNothing,
         "SIGTERM: the device was in flight and is done: it did not pass"},
        {"provision, a second signal",
         true,
         "write:2",
         false,
         false,
         {SIGINT, SIGTERM},
         143,
         Left::kPending,
         "SIGTERM again: the run ends at once; the device: batch "},
    };
    int n = 0;
    // The station's cases one device after the other, then with devices in flight.
    for (size_t pass = 0; pass < 2 * std::size(cases); ++pass) {
        const Case &c = cases[pass % std::size(cases)];
        const std::string parallel = pass < std::size(cases) ? "1" : "4";
        if (c.provision && parallel != "1") continue;
        SCOPED_TRACE(std::string(c.name) + ", --parallel " + parallel);
        ledger_.reset();
        where_ = GetParam() == "sqlite" ? dir_.Path("interrupted" + std::to_string(n) + ".ledger")
                                        : PostgresCluster::Shared().NewDatabase();
        facdata::ledger::InitLedger(where_, "line-1");
        int first = ++n * 2;
        Init(first);
        Init(first + 1);
        auto before = Items(Device(first));
        auto untaken = Items(Device(first + 1));
        std::string held = dir_.Path("held" + std::to_string(n));
        std::vector<std::string> env {"FACDATA_SCRIPTED_MARK=" + held};
        if (!c.hold.empty()) env.push_back("FACDATA_TEST_HOLD=" + c.hold + ":" + held);
        std::string words;
        for (const std::string &item : items) words += " " + item;
        std::string line1 = (c.stalls ? "--connect '" + std::string(FACDATA_SCRIPTED_AGENT_PATH) + " stall'"
                                      : "--device " + Device(first)) +
                            words + "\n";
        std::vector<std::string> args;
        if (c.provision) {
            args = {"provision", "--json", "--station-id", "station-1", "--key", Key(), "--device", Device(first)};
            args.insert(args.end(), items.begin(), items.end());
        } else {
            args = {"--timeout", "60", "station", "--station-id", "station-1", "--key", Key(), "--parallel", parallel};
        }
        args.insert(args.end(), {"--ledger", where_});
        auto start = std::chrono::steady_clock::now();
        Running run(args, env);
        if (!c.provision) {
            run.Input(line1);
            if (!c.betweenLines) run.Input("--device " + Device(first + 1) + words + "\n");
        }
        if (c.betweenLines) {
            ASSERT_TRUE(run.WaitFor([](const ProgramRun &r) { return r.out.find('\n') != std::string::npos; }));
        } else {
            ASSERT_TRUE(run.WaitFor([&](const ProgramRun &) { return fs::exists(held); })) << "never held";
        }
        for (int signal : c.signals) {
            run.Signal(signal);
            // Apart, so that the second is not taken with the first.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ProgramRun done = run.Finish();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << "the wait was not cut short";
        EXPECT_EQ(done.status, c.status) << done.out << done.err;
        EXPECT_NE(done.err.find(c.says), std::string::npos) << done.err;

        std::vector<nlohmann::json> docs =
            c.provision
                ? (done.out.empty() ? std::vector<nlohmann::json> {}
                                    : std::vector<nlohmann::json> {nlohmann::json::parse(done.out, nullptr, false)})
                : Documents(done.out);
        ASSERT_EQ(docs.size(), c.left == Left::kPending ? 0u : 1u) << done.out;
        if (!docs.empty()) {
            EXPECT_EQ(docs[0]["gate"], c.left == Left::kVerified) << docs[0];
            EXPECT_EQ(docs[0].contains("interrupted"), !c.betweenLines) << docs[0];
        }
        if (!c.stalls) {
            EXPECT_EQ(Items(Device(first)) == before, c.left != Left::kVerified);
        }
        if (!c.provision) {
            EXPECT_EQ(Items(Device(first + 1)), untaken) << "a line was taken after the interrupt";
        }
        facdata::ledger::VerifyReport report = Book().Verify();
        EXPECT_TRUE(report.ok) << report.problem;
        size_t signatures = 0;
        for (const Entry &entry : Book().Entries()) signatures += entry.kind == "signature";
        EXPECT_EQ(signatures, c.left == Left::kNothing ? 0u : 2u);
        EXPECT_EQ(report.pending.size(), c.left == Left::kPending ? 2u : 0u);
    }
}

// Devices in flight: three devices' writes held by their relays at once, so all three
// are in flight together; each result is printed as its device finishes, naming its
// line, whatever the order. Then an interrupt while three are writing: each is let
// finish, its result printed and its outcomes entered, standard error says so for each
// line, and the queued fourth line is not taken. Last, the lines are taken in the
// queue's order: the next once the last taken is writing or done.
TEST_P(LineStation, DevicesInFlightFinishAsTheyCome)
{
    const std::string held = dir_.Path("held");
    fs::create_directories(held);
    int n = 0;
    // Serial numbers are identities: each device's its own.
    auto Serial = [](const std::string &run, int line) {
        return "SN0000000000" + std::to_string(100 * (run[0] - 'a' + 1)) + std::to_string(line);
    };
    auto queueOf = [&](const std::string &run, int devices) {
        std::string queue;
        for (int line = 1; line <= devices; ++line) {
            Init(++n);
            queue += "--connect '" + std::string(FACDATA_SCRIPTED_AGENT_PATH) + " held-write " + held + " " + run +
                     std::to_string(line) + " " + Agent(Device(n)) + "' SN " + Serial(run, line) + "\n";
        }
        return queue;
    };
    auto writing = [&](const std::string &name) { return fs::exists(held + "/" + name + ".writing"); };
    auto go = [&](const std::string &name) { std::ofstream(held + "/" + name + ".go") << "go\n"; };
    auto docsIn = [](const ProgramRun &r) { return static_cast<size_t>(std::count(r.out.begin(), r.out.end(), '\n')); };
    const std::vector<std::string> station {"--timeout",  "60", "station",  "--key", Key(),
                                            "--parallel", "3",  "--ledger", where_};

    {
        SCOPED_TRACE("out of order");
        Running run(station, {});
        run.Input(queueOf("a", 3));
        ASSERT_TRUE(run.WaitFor([&](const ProgramRun &) { return writing("a1") && writing("a2") && writing("a3"); }))
            << "three devices were never in flight at once";
        // Released last first: each result comes before the next device is let go.
        for (int line : {3, 1, 2}) {
            go("a" + std::to_string(line));
            size_t before = line == 3 ? 0 : line == 1 ? 1 : 2;
            ASSERT_TRUE(run.WaitFor([&](const ProgramRun &r) { return docsIn(r) > before; })) << line;
        }
        ProgramRun done = run.Finish();
        EXPECT_EQ(done.status, 0) << done.out << done.err;
        std::vector<nlohmann::json> docs = Documents(done.out);
        ASSERT_EQ(docs.size(), 3u) << done.out;
        const int order[] = {3, 1, 2};
        for (size_t i = 0; i < docs.size(); ++i) {
            EXPECT_EQ(docs[i]["line"], order[i]) << docs[i];
            EXPECT_EQ(docs[i]["gate"], true) << docs[i];
            EXPECT_EQ(docs[i]["items"][0]["value"], Serial("a", order[i])) << docs[i];
        }
    }
    {
        SCOPED_TRACE("interrupted with three in flight");
        Running run(station, {});
        std::string queue = queueOf("b", 4);
        auto untaken = Items(Device(n));
        run.Input(queue);
        ASSERT_TRUE(run.WaitFor([&](const ProgramRun &) { return writing("b1") && writing("b2") && writing("b3"); }))
            << "three devices were never in flight at once";
        run.Signal(SIGINT);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (const char *name : {"b2", "b3", "b1", "b4"}) go(name);
        ProgramRun done = run.Finish();
        EXPECT_EQ(done.status, 130) << done.out << done.err;
        std::vector<nlohmann::json> docs = Documents(done.out);
        ASSERT_EQ(docs.size(), 3u) << done.out;
        std::set<int> lines;
        for (const nlohmann::json &doc : docs) {
            lines.insert(doc["line"].get<int>());
            EXPECT_EQ(doc["gate"], true) << doc;
            EXPECT_EQ(doc["interrupted"], "SIGINT") << doc;
        }
        EXPECT_EQ(lines, (std::set<int> {1, 2, 3}));
        const std::string done3 = "every item is verified on the device, its outcomes in the ledger";
        EXPECT_NE(done.err.find("SIGINT: line 1 was in flight and is done: " + done3 +
                                "; line 2 was in flight and is done: " + done3 +
                                "; line 3 was in flight and is done: " + done3 + "; no later line was taken"),
                  std::string::npos)
            << done.err;
        EXPECT_FALSE(writing("b4"));
        EXPECT_EQ(Items(Device(n)), untaken) << "a line was taken after the interrupt";
        facdata::ledger::VerifyReport report = Book().Verify();
        EXPECT_TRUE(report.ok) << report.problem;
        EXPECT_TRUE(report.pending.empty());
    }
    {
        // Line 1 finishes while line 2's agent stalls before its write: line 3 is taken
        // only once line 2 is done (its wait ended at the timeout), not when line 1 is.
        SCOPED_TRACE("taken in the queue's order");
        std::vector<std::string> quick = station;
        quick[1] = "2";
        Running run(quick, {});
        std::string queue = queueOf("c", 3);
        size_t second = queue.find('\n') + 1;
        queue.replace(second, queue.find(" SN ", second) - second,
                      "--connect '" + std::string(FACDATA_SCRIPTED_AGENT_PATH) + " stall'");
        run.Input(queue);
        ASSERT_TRUE(run.WaitFor([&](const ProgramRun &) { return writing("c1"); }));
        go("c1");
        go("c3");
        ASSERT_TRUE(run.WaitFor([&](const ProgramRun &r) { return docsIn(r) >= 1; }));
        ASSERT_TRUE(run.WaitFor([&](const ProgramRun &) { return writing("c3"); }));
        ProgramRun done = run.Finish();
        std::vector<nlohmann::json> docs = Documents(done.out);
        ASSERT_EQ(docs.size(), 3u) << done.out;
        const int order[] = {1, 2, 3};
        for (size_t i = 0; i < docs.size(); ++i) EXPECT_EQ(docs[i]["line"], order[i]) << done.out;
        EXPECT_EQ(docs[1]["gate"], false);
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, LineStation, ::testing::Values("sqlite", "postgresql"),
                         [](const auto &info) { return info.param; });

}  // namespace
}  // namespace zuvtest
