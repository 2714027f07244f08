// The ledger of signatures and the identity pools, each case against an SQLite file and
// against a PostgreSQL cluster the test makes, through the API and through facdata.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "facdata/common/errors.h"
#include "factory/signed_records.h"
#include "facdata/ledger/checkpoint.h"
#include "facdata/ledger/ledger.h"
#include "facdata/ledger/pools.h"
#include "elf_file.h"
#include "facdata/ledger/queries.h"
#include "factory/key_files.h"
#include "postgres_cluster.h"
#include "program_run.h"
#include "test_keys.h"

namespace {

using facdata::Failure;
using facdata::UsageError;
using facdata::ledger::Entry;
using facdata::ledger::Outcome;
using facdata::ledger::SignatureEntry;
using zuvtest::TestKey;

constexpr const char *kStation = "station-07";

// A hun of 32 bytes that differs by `n`, and its digest: a device.
zuvfactory::Bytes Hun(int n)
{
    zuvfactory::Bytes hun(32, 0x5a);
    hun[0] = static_cast<uint8_t>(n);
    hun[1] = static_cast<uint8_t>(n >> 8);
    return hun;
}

std::string Device(int n)
{
    return facdata::ledger::Sha256Hex(Hun(n));
}

// A signature for device `device`, of the batch `batch` (default: "batch-" and the device).
SignatureEntry Signature(const TestKey &key, const std::string &tag, const std::string &value, int device,
                         const std::string &scheme = "pss", const std::string &batch = "")
{
    zuvfactory::Bytes random = {0x01, 0x02, 0x03, static_cast<uint8_t>(device)};
    zuvfactory::Bytes message =
        zuvfactory::SignedString(tag, zuvfactory::Bytes(value.begin(), value.end()), Hun(device), random);
    auto padding = scheme == "pss" ? zuvfactory::Padding::kPss : zuvfactory::Padding::kPkcs1;
    return {kStation,
            "cred-" + std::string(kStation),
            batch.empty() ? "batch-" + std::to_string(device) : batch,
            Device(device),
            tag,
            value,
            zuvfactory::HexOf(random),
            scheme,
            key.PublicPem(),
            message,
            key.Sign(message, padding)};
}

// A filter with some of its fields set.
facdata::ledger::Filter Where(const std::function<void(facdata::ledger::Filter &)> &set)
{
    facdata::ledger::Filter filter;
    set(filter);
    return filter;
}

zuvtest::ProgramRun Facdata(const std::vector<std::string> &args)
{
    std::vector<std::string> argv {FACDATA_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return zuvtest::RunProgram(argv, {}, "", {"ZUV_DEVICE_DIR", "ZUV_LOG_FILE", "FACDATA_LEDGER"});
}

// Runs `count` child processes; each makes what it needs with `ready` (its index given),
// waits until all are ready, then runs what `ready` handed back at once with the others,
// while this process runs `meanwhile`. Their exit statuses.
std::vector<int> InProcesses(
    int count, const std::function<std::function<int()>(int)> &ready, const std::function<void()> &meanwhile = [] {})
{
    int gate[2];
    int readies[2];
    EXPECT_EQ(::pipe(gate), 0);
    EXPECT_EQ(::pipe(readies), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < count; ++i) {
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(gate[1]);
            ::close(readies[0]);
            std::function<int()> work;
            try {
                work = ready(i);
            } catch (...) {
                // Said ready all the same: the parent counts every child before it opens the gate.
            }
            (void)!::write(readies[1], "r", 1);
            ::close(readies[1]);
            char byte;
            (void)!::read(gate[0], &byte, 1);  // returns when the parent closes its end
            int status = 1;
            try {
                if (work) status = work();
            } catch (...) {
                status = 1;
            }
            ::_exit(status);
        }
        children.push_back(pid);
    }
    ::close(gate[0]);
    ::close(readies[1]);
    char byte;
    for (int i = 0; i < count && ::read(readies[0], &byte, 1) == 1; ++i) {
    }
    ::close(readies[0]);
    ::close(gate[1]);
    meanwhile();
    std::vector<int> statuses;
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        statuses.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    return statuses;
}

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// Whether `work` throws Failure.
bool Throws(const std::function<void()> &work)
{
    try {
        work();
    } catch (const Failure &) {
        return true;
    }
    return false;
}

// `later` seconds after `utc` (YYYY-MM-DDTHH:MM:SSZ), as the local time of a zone `minutes`
// east of UTC, with its offset.
std::string WithOffset(const std::string &utc, int minutes, int later = 0)
{
    std::tm fields {};
    EXPECT_NE(::strptime(utc.c_str(), "%Y-%m-%dT%H:%M:%SZ", &fields), nullptr) << utc;
    std::time_t local = ::timegm(&fields) + minutes * 60 + later;
    std::tm shifted {};
    ::gmtime_r(&local, &shifted);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &shifted);
    char offset[8];
    std::snprintf(offset, sizeof offset, "%c%02d:%02d", minutes < 0 ? '-' : '+', std::abs(minutes) / 60,
                  std::abs(minutes) % 60);
    return std::string(text) + offset;
}

std::string Upper(std::string text)
{
    for (char &c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

class LedgerTest : public ::testing::TestWithParam<std::string> {
public:  // the tampering cases reach the database through it
    void SetUp() override
    {
        std::ofstream(dir_.Path("checkpoint.pub")) << TestKey::Other().PublicPem();
        if (GetParam() != "sqlite") {
            std::string missing = zuvtest::PostgresCluster::Missing();
            if (!missing.empty()) GTEST_SKIP() << missing;
        }
        NewLedger("ledger");
    }

    // A database of its own, not yet a ledger: a file's path, or a new database of the cluster.
    std::string NewPlace(const std::string &name) const
    {
        return GetParam() == "sqlite" ? dir_.Path(name + ".db") : zuvtest::PostgresCluster::Shared().NewDatabase();
    }

    // A new ledger, made as `ledger init` makes it, in place of the one before.
    void NewLedger(const std::string &name)
    {
        ledger_.reset();
        pools_.reset();
        where_ = NewPlace(name);
        facdata::ledger::InitLedger(where_, "line-7");
    }

    facdata::ledger::Ledger &Book()
    {
        if (!ledger_) ledger_ = facdata::ledger::OpenLedger(where_);
        return *ledger_;
    }

    facdata::ledger::Pools &Pool()
    {
        if (!pools_) pools_ = facdata::ledger::OpenPools(where_);
        return *pools_;
    }

    // Three signatures: 1 verified (entry 2), 3 unknown (entry 4), 5 pending.
    void AppendThree()
    {
        ASSERT_EQ(Book().AppendSignature(Signature(TestKey::Shared(), "MACBT", "001122000001", 1)), 1u);
        ASSERT_EQ(Book().AppendOutcome(1, Outcome::kVerified, ""), 2u);
        ASSERT_EQ(Book().AppendSignature(Signature(TestKey::Shared(), "SN", "SN00000000000002", 2, "pkcs1")), 3u);
        ASSERT_EQ(Book().AppendOutcome(3, Outcome::kUnknown, "connection lost"), 4u);
        ASSERT_EQ(Book().AppendSignature(Signature(TestKey::Other(), "MACBT", "001122000003", 3)), 5u);
    }

    // A pool of MACBT (the range's entry 1) with two values drawn and signed: 001122000000
    // verified on device 1 (entries 2 and 3), 001122000001 rolled back on device 2 (4, 5).
    void DrawTwo()
    {
        ASSERT_EQ(
            Pool().Add(facdata::ledger::ParseRange(facdata::Catalogue(), "MACBT", "001122000000-001122000009"), "st-1"),
            1u);
        for (int device : {1, 2}) {
            std::string value = Pool().Allocate("MACBT", Device(device)).value;
            uint64_t seq = Book().AppendSignature(Signature(TestKey::Shared(), "MACBT", value, device));
            Book().AppendOutcome(seq, device == 1 ? Outcome::kVerified : Outcome::kRolledBack, "");
        }
        ASSERT_EQ(Book().Head().seq, 5u);
    }

    // The entries' hashes and the head made anew from their fields: what a forger who
    // rewrites the whole chain leaves behind.
    void Rechain()
    {
        std::string previous(facdata::ledger::kGenesisHash);
        for (Entry entry : Book().Entries()) {
            std::string hash = facdata::ledger::EntryHash(previous, entry);
            Exec("UPDATE entries SET hash = ? WHERE seq = ?", {hash, static_cast<int64_t>(entry.seq)});
            previous = hash;
        }
        Exec("UPDATE head SET hash = ? WHERE id = 1", {previous});
    }

    void Exec(const std::string &sql, const std::vector<facdata::ledger::Param> &params)
    {
        Book().Db().Write([&](facdata::ledger::Sql &db) { db.Query(sql, params); });
    }

    zuvtest::TempDir dir_ {"ledger-test"};
    std::string where_;
    std::unique_ptr<facdata::ledger::Ledger> ledger_;
    std::unique_ptr<facdata::ledger::Pools> pools_;
};

TEST_P(LedgerTest, AppendedEntriesVerifyAndAreFoundByValueDeviceStationAndTime)
{
    AppendThree();
    ASSERT_EQ(Book().AppendOutcome(3, Outcome::kSettledRolledBack, "looked at the device"), 6u);

    facdata::ledger::VerifyReport report = Book().Verify();
    EXPECT_TRUE(report.ok) << report.badSeq << ": " << report.problem;
    EXPECT_EQ(report.entries, 6u);
    EXPECT_EQ(report.signatures, 3u);
    EXPECT_EQ(report.pending, std::vector<uint64_t> {5});
    EXPECT_TRUE(report.unknown.empty());

    std::vector<facdata::ledger::Signed> found = Book().Find(Where([](auto &f) { f.value = "SN00000000000002"; }));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].entry.seq, 3u);
    EXPECT_EQ(found[0].entry.device, Device(2));
    EXPECT_EQ(found[0].State(), "rolled back");
    ASSERT_EQ(found[0].outcomes.size(), 2u);
    EXPECT_EQ(found[0].outcomes[1].note, "looked at the device");

    EXPECT_EQ(Book().Find(Where([](auto &f) { f.device = Device(1); })).at(0).State(), "verified");
    EXPECT_EQ(Book().Find(Where([](auto &f) { f.station = kStation; })).size(), 3u);
    EXPECT_TRUE(Book().Find(Where([](auto &f) { f.station = "station-99"; })).empty());
    EXPECT_EQ(Book()
                  .Find(Where([](auto &f) {
                      f.since = "2000-01-01";
                      f.until = "2999-01-01";
                  }))
                  .size(),
              3u);
    EXPECT_TRUE(Book().Find(Where([](auto &f) { f.since = "2999-01-01"; })).empty());
    EXPECT_THROW(Book().Find(Where([](auto &f) { f.since = "yesterday"; })), UsageError);

    zuvtest::ProgramRun show = Facdata({"ledger", "show", "--ledger", where_, "--value", "001122000003", "--json"});
    ASSERT_EQ(show.status, 0) << show.err;
    nlohmann::json shown = nlohmann::json::parse(show.out);
    ASSERT_EQ(shown["signatures"].size(), 1u);
    EXPECT_EQ(shown["signatures"][0]["seq"], 5);
    EXPECT_EQ(shown["signatures"][0]["state"], "pending");

    zuvtest::ProgramRun exported = Facdata({"ledger", "export", "--ledger", where_, "--json"});
    ASSERT_EQ(exported.status, 0) << exported.err;
    nlohmann::json doc = nlohmann::json::parse(exported.out);
    ASSERT_EQ(doc["entries"].size(), 6u);
    EXPECT_EQ(doc["keys"].size(), 2u);
    for (size_t i = 1; i < doc["entries"].size(); ++i) {
        EXPECT_EQ(doc["entries"][i]["previousHash"], doc["entries"][i - 1]["hash"]);
    }
    EXPECT_EQ(doc["head"]["hash"], doc["entries"][5]["hash"]);

    zuvtest::ProgramRun verified = Facdata({"ledger", "verify", "--ledger", where_});
    EXPECT_EQ(verified.status, 0) << verified.err;
    EXPECT_NE(verified.out.find("pending (no outcome yet): 1 signature(s) in 1 batch(es)\n  batch batch-3 station " +
                                std::string(kStation) + " device " + Device(3).substr(0, 16) + ": entry 5\n"),
              std::string::npos)
        << verified.out;
}

TEST_P(LedgerTest, OutcomesFollowOnlyWhatTheyCanSettle)
{
    AppendThree();
    struct Case {
        uint64_t seq;
        Outcome outcome;
    };
    for (Case refused : {Case {1, Outcome::kRolledBack},       // a second final outcome
                         Case {1, Outcome::kSettledVerified},  // settles what was not unknown
                         Case {5, Outcome::kSettledVerified},  // nor pending
                         Case {3, Outcome::kVerified},         // unknown is settled, not overwritten
                         Case {2, Outcome::kVerified},         // an outcome entry
                         Case {9, Outcome::kVerified}}) {      // no entry
        EXPECT_THROW(Book().AppendOutcome(refused.seq, refused.outcome, ""), Failure) << refused.seq;
    }
    // One call naming a signature twice would enter two outcomes for it: refused whole.
    struct Twice {
        std::vector<uint64_t> seqs;
        Outcome outcome;
    };
    for (const Twice &twice : {Twice {{5, 5}, Outcome::kVerified}, Twice {{5, 5}, Outcome::kUnknown},
                               Twice {{3, 3}, Outcome::kSettledVerified}}) {
        EXPECT_THROW(Book().AppendOutcomes(twice.seqs, twice.outcome, ""), Failure) << twice.seqs[0];
        EXPECT_EQ(Book().Head().seq, 5u) << "an outcome of the refused call was entered";
    }
    EXPECT_EQ(Book().AppendOutcome(3, Outcome::kSettledVerified, ""), 6u);
    EXPECT_THROW(Book().AppendOutcome(3, Outcome::kSettledRolledBack, ""), Failure);
    EXPECT_TRUE(Book().Verify().ok);
}

TEST_P(LedgerTest, AppendRefusesASignatureItsKeyDoesNotMake)
{
    SignatureEntry forged = Signature(TestKey::Shared(), "MACBT", "001122000001", 1);
    forged.signature = Signature(TestKey::Other(), "MACBT", "001122000001", 1).signature;
    EXPECT_THROW(Book().AppendSignature(forged), Failure);
    SignatureEntry otherValue = Signature(TestKey::Shared(), "MACBT", "001122000001", 1);
    otherValue.value = "001122000002";
    EXPECT_THROW(Book().AppendSignature(otherValue), Failure);
    SignatureEntry otherDevice = Signature(TestKey::Shared(), "MACBT", "001122000001", 1);
    otherDevice.device = Device(2);
    EXPECT_THROW(Book().AppendSignature(otherDevice), Failure);
    EXPECT_EQ(Book().Head().seq, 0u);
}

// A batch id names one batch of the line: the ledger refuses a second batch of the id,
// whichever device it names, and takes the whole batch in one append.
TEST_P(LedgerTest, ABatchIdIsUsedOnceOnALine)
{
    AppendThree();
    for (int device : {1, 4}) {
        SCOPED_TRACE(device);
        try {
            Book().AppendSignature(Signature(TestKey::Shared(), "TMMI", "PASS", device, "pss", "batch-1"));
            ADD_FAILURE() << "a second batch-1 was taken";
        } catch (const Failure &e) {
            EXPECT_NE(e.message.find("holds batch batch-1 already (entry 1, device " + Device(1)), std::string::npos)
                << e.message;
        }
    }
    EXPECT_EQ(Book().Head().seq, 5u);
    EXPECT_EQ(Book().AppendSignatures({Signature(TestKey::Shared(), "TMMI", "PASS", 4, "pss", "batch-9"),
                                       Signature(TestKey::Shared(), "RUNTEST", "PASS", 4, "pss", "batch-9")}),
              (std::vector<uint64_t> {6, 7}));
}

// A batch's signatures, and its outcomes, go in whole or not at all: one bad member
// leaves the ledger as it was.
TEST_P(LedgerTest, ABatchIsAppendedWholeOrNotAtAll)
{
    SignatureEntry forged = Signature(TestKey::Shared(), "SN", "SN00000000000002", 1);
    forged.signature = Signature(TestKey::Other(), "SN", "SN00000000000002", 1).signature;
    EXPECT_THROW(Book().AppendSignatures({Signature(TestKey::Shared(), "MACBT", "001122000001", 1), forged}), Failure);
    EXPECT_EQ(Book().Head().seq, 0u);

    std::vector<uint64_t> seqs = Book().AppendSignatures({Signature(TestKey::Shared(), "MACBT", "001122000001", 1),
                                                          Signature(TestKey::Shared(), "SN", "SN00000000000002", 1)});
    EXPECT_EQ(seqs, (std::vector<uint64_t> {1, 2}));
    ASSERT_EQ(Book().AppendOutcome(2, Outcome::kVerified, ""), 3u);
    // Signature 2 has its final outcome: the whole batch of outcomes is refused.
    EXPECT_THROW(Book().AppendOutcomes({1, 2}, Outcome::kRolledBack, "read back wrong"), Failure);
    EXPECT_EQ(Book().Head().seq, 3u);
    EXPECT_EQ(Book().AppendOutcomes({1}, Outcome::kRolledBack, "read back wrong"), std::vector<uint64_t> {4});
    facdata::ledger::VerifyReport report = Book().Verify();
    EXPECT_TRUE(report.ok) << report.badSeq << ": " << report.problem;
    EXPECT_TRUE(report.pending.empty());
}

// One commit for several devices in flight: each part is taken or refused as it would be
// alone, in order, seeing the parts before it (a batch id, an identity verified, an
// outcome made final), and a part refused leaves the others and the chain whole.
TEST_P(LedgerTest, PartsOfOneCommitAreTakenOrRefusedEachAlone)
{
    ASSERT_EQ(Book().AppendSignatures({Signature(TestKey::Shared(), "MACBT", "001122000001", 1),
                                       Signature(TestKey::Shared(), "SN", "SN00000000000001", 1)}),
              (std::vector<uint64_t> {1, 2}));
    SignatureEntry forged = Signature(TestKey::Shared(), "TMMI", "PASS", 5);
    forged.signature = Signature(TestKey::Other(), "TMMI", "PASS", 5).signature;
    auto outcomes = [](std::vector<uint64_t> seqs, Outcome outcome) {
        facdata::ledger::Append part;
        part.settles = std::move(seqs);
        part.outcome = outcome;
        return part;
    };
    auto signatures = [](std::vector<SignatureEntry> entries) {
        facdata::ledger::Append part;
        part.signatures = std::move(entries);
        return part;
    };
    const struct {
        facdata::ledger::Append part;
        std::vector<uint64_t> seqs;
        const char *refused;  // what the refusal says; empty: taken
    } cases[] = {
        {outcomes({1, 2}, Outcome::kVerified), {3, 4}, ""},
        {signatures({Signature(TestKey::Shared(), "TMMI", "PASS", 2)}), {5}, ""},
        {signatures({Signature(TestKey::Shared(), "RUNTEST", "PASS", 3, "pss", "batch-2")}), {}, "holds batch batch-2"},
        {signatures({forged}), {}, "refuses the signature of TMMI"},
        {outcomes({2}, Outcome::kRolledBack), {}, "cannot follow"},
        {signatures({Signature(TestKey::Shared(), "MACBT", "001122000001", 4)}), {}, "verified on device"},
        {outcomes({5}, Outcome::kVerified), {6}, ""},
    };
    std::vector<facdata::ledger::Append> parts;
    for (const auto &c : cases) parts.push_back(c.part);
    std::vector<facdata::ledger::Appended> done = Book().AppendTogether(parts);
    ASSERT_EQ(done.size(), std::size(cases));
    for (size_t i = 0; i < done.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(done[i].seqs, cases[i].seqs);
        ASSERT_EQ(done[i].refused.has_value(), *cases[i].refused != '\0');
        if (done[i].refused) {
            EXPECT_NE(done[i].refused->message.find(cases[i].refused), std::string::npos) << done[i].refused->message;
        }
    }
    EXPECT_EQ(Book().Head().seq, 6u);
    facdata::ledger::VerifyReport report = Book().Verify();
    EXPECT_TRUE(report.ok) << report.badSeq << ": " << report.problem;
    EXPECT_TRUE(report.pending.empty());
}

// Only `ledger init` makes a ledger: a mistyped file, a database without tables and an
// unknown scheme are refused by every other command, and nothing is made there.
TEST_P(LedgerTest, OnlyInitMakesALedger)
{
    const std::string place = NewPlace("line.ledgr");
    const std::vector<std::vector<std::string>> commands = {
        {"pool", "add", "SN", "SN00000000000001-SN00000000000009"},
        {"pool", "status"},
        {"ledger", "verify"},
        {"ledger", "show"},
        {"ledger", "export", "--json"},
    };
    for (std::vector<std::string> args : commands) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        args.insert(args.end(), {"--ledger", place});
        zuvtest::ProgramRun run = Facdata(args);
        EXPECT_EQ(run.status, 1) << run.out;
        std::string said = run.out + run.err;  // with --json, the error is the document's
        EXPECT_NE(said.find("no ledger"), std::string::npos) << said;
        EXPECT_NE(said.find("facdata ledger init"), std::string::npos) << said;
        if (GetParam() == "sqlite") {
            EXPECT_FALSE(std::filesystem::exists(place));
        }
    }

    zuvtest::ProgramRun made = Facdata({"ledger", "init", place, "--line", "line-9", "--json"});
    ASSERT_EQ(made.status, 0) << made.err;
    nlohmann::json doc = nlohmann::json::parse(made.out);
    EXPECT_EQ(doc["line"], "line-9");
    EXPECT_EQ(doc["existed"], false) << "the refused commands made tables";
    EXPECT_EQ(doc["ledger"].get<std::string>().size(), 32u);
    zuvtest::ProgramRun again = Facdata({"ledger", "init", place, "--line", "line-9"});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("is the ledger of line line-9 already"), std::string::npos) << again.err;
    // The pools' commands touch no device: nothing on standard error of one.
    zuvtest::ProgramRun added = Facdata({"pool", "add", "SN", "SN00000000000001-SN00000000000009", "--ledger", place});
    EXPECT_EQ(added.status, 0) << added.err;
    EXPECT_EQ(added.err, "");
    zuvtest::ProgramRun status = Facdata({"pool", "status", "SN", "--ledger", place});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(status.err, "");
    EXPECT_EQ(facdata::ledger::OpenLedger(place)->Line()->id, doc["ledger"]);

    for (const char *typo : {"postgresq://localhost/line1", "file://line1.ledger"}) {
        zuvtest::ProgramRun run = Facdata({"pool", "status", "--ledger", typo});
        EXPECT_EQ(run.status, 2) << typo;
        EXPECT_NE(run.err.find("unknown scheme"), std::string::npos) << run.err;
        EXPECT_THROW(facdata::ledger::InitLedger(typo, "line-9"), UsageError);
    }
    EXPECT_FALSE(std::filesystem::exists("postgresq:")) << "a scheme was taken as a folder";
    EXPECT_THROW(facdata::ledger::InitLedger(NewPlace("blank"), "line 9"), UsageError);
}

// A ledger an older facdata made (schema 1: no free list, no name) is opened as it is,
// brought to this schema, and named by `ledger init` with its entries kept.
TEST_P(LedgerTest, ALedgerOfAnOlderFacdataIsKeptAndNamedByInit)
{
    AppendThree();
    Exec("DROP TABLE pool_free", {});
    Exec("DELETE FROM meta WHERE name IN ('line', 'ledger')", {});
    Exec("UPDATE meta SET value = '1' WHERE name = 'schema'", {});
    // Its pools outside the chain, as the older facdata kept them.
    Exec(
        "INSERT INTO pool_ranges (tag, range_first, range_last, handed) VALUES "
        "('SN', 'SN00000000000100', 'SN00000000000199', 0)",
        {});
    ledger_.reset();
    facdata::ledger::VerifyReport report = Book().Verify();
    EXPECT_FALSE(report.ok);
    EXPECT_NE(report.problem.find("facdata ledger init"), std::string::npos) << report.problem;
    EXPECT_EQ(report.entries, 5u);
    EXPECT_FALSE(Book().Line());
    zuvtest::ProgramRun named = Facdata({"ledger", "init", "--ledger", where_, "--line", "line-7", "--json"});
    ASSERT_EQ(named.status, 0) << named.err;
    nlohmann::json made = nlohmann::json::parse(named.out);
    EXPECT_EQ(made["existed"], true);
    EXPECT_EQ(made["rangesEntered"], 1);
    EXPECT_EQ(Book().Line()->line, "line-7");
    EXPECT_EQ(Book().Head().seq, 6u);
    report = Book().Verify();
    EXPECT_TRUE(report.ok) << report.badSeq << ": " << report.problem;
}

// A password in the ledger's URI is shown nowhere, also where libpq quotes the URI it
// could not read, and a run that is given one says where else to keep it.
TEST_P(LedgerTest, APasswordIsNeverShown)
{
    if (GetParam() == "sqlite") GTEST_SKIP() << "a file has no password";
    const std::vector<std::string> uris = {
        "postgresql://line:s3cr%zzet@localhost/line1",  // libpq quotes the bad token
        "postgresql://line:s3cret@[::1/line1",          // and here the whole URI
        "postgresql://line@localhost/line1?password=s3cret&port=x9",
        where_ + "&password=s3cret",  // one the test's server takes
    };
    for (const std::string &uri : uris) {
        SCOPED_TRACE(uri);
        for (bool json : {false, true}) {
            std::vector<std::string> args {"pool", "status", "--ledger", uri};
            if (json) args.push_back("--json");
            zuvtest::ProgramRun run = Facdata(args);
            EXPECT_EQ(run.status, uri == uris.back() ? 0 : 1) << run.out << run.err;
            std::string said = run.out + run.err;
            EXPECT_EQ(said.find("s3cr"), std::string::npos) << said;
            EXPECT_NE(said.find("holds a password"), std::string::npos) << said;
            EXPECT_NE(said.find("PGPASSFILE"), std::string::npos) << said;
        }
    }
    EXPECT_EQ(facdata::ledger::ShownWhere("postgresql://line:s3cret@host/line1?sslmode=require&password=x%41y"),
              "postgresql://line:****@host/line1?sslmode=require&password=****");
    EXPECT_EQ(facdata::ledger::Redacted("token \"s3cr%zzet\" and s3cr\x25zzet", "postgresql://l:s3cr%zzet@h/d"),
              "token \"****\" and ****");
    EXPECT_FALSE(facdata::ledger::HoldsPassword("postgresql://line@host/line1?passfile=/etc/facdata/pgpass"));
}

// Direct edits of the ledger's database, each on a ledger of three signatures (AppendThree)
// or of a pool (DrawTwo), and what catches them: `verify` naming the first bad entry (or
// refusing a ledger it cannot open), or only a checkpoint signed before the edit (the
// chain whole in itself: cut, or rewritten whole); and whether a station's open, which
// checks the head entry and its link, refuses it.
TEST_P(LedgerTest, TamperingNamesTheFirstBadEntry)
{
    enum Caught { kVerify, kCheckpoint };
    enum Opened { kFine, kStationRefuses, kUnopened };
    struct Case {
        const char *name;
        std::function<void(LedgerTest &)> tamper;
        Caught caught;
        uint64_t badSeq;           // the entry verify names; 0: none (a row of the pools', or no ledger)
        std::string problem;       // in verify's words
        Opened opened;             // whether a station's open refuses it, or no command opens it
        bool pools = false;        // on DrawTwo's ledger, not AppendThree's
        bool drawRefused = false;  // the next draw of MACBT is refused
    };
    const std::string otherSignature =
        zuvfactory::HexOf(Signature(TestKey::Other(), "SN", "SN00000000000002", 2, "pkcs1").signature);
    const bool sqlite = GetParam() == "sqlite";
    const std::vector<Case> cases = {
        {"changed field", [](LedgerTest &t) { t.Exec("UPDATE entries SET value = '001122000009' WHERE seq = 1", {}); },
         kVerify, 1, "hash does not match", kFine},
        {"changed outcome", [](LedgerTest &t) { t.Exec("UPDATE entries SET outcome = 'verified' WHERE seq = 4", {}); },
         kVerify, 4, "hash does not match", kFine},
        {"changed head entry", [](LedgerTest &t) { t.Exec("UPDATE entries SET station = 'st-9' WHERE seq = 5", {}); },
         kVerify, 5, "hash does not match", kStationRefuses},
        {"removed entry", [](LedgerTest &t) { t.Exec("DELETE FROM entries WHERE seq = 3", {}); }, kVerify, 3, "missing",
         kFine},
        {"removed last entry", [](LedgerTest &t) { t.Exec("DELETE FROM entries WHERE seq = 5", {}); }, kVerify, 5,
         "missing", kStationRefuses},
        {"swapped entries",
         [](LedgerTest &t) {
             t.Exec("UPDATE entries SET seq = 0 WHERE seq = 2", {});
             t.Exec("UPDATE entries SET seq = 2 WHERE seq = 3", {});
             t.Exec("UPDATE entries SET seq = 3 WHERE seq = 0", {});
         },
         kVerify, 2, "hash does not match", kFine},
        {"head moved back", [](LedgerTest &t) { t.Exec("UPDATE head SET seq = 4", {}); }, kVerify, 5,
         "beyond the ledger's head", kStationRefuses},
        {"head's hash changed", [](LedgerTest &t) { t.Exec("UPDATE head SET hash = ?", {std::string(64, 'a')}); },
         kVerify, 5, "head does not hold its hash", kStationRefuses},
        {"key's PEM replaced", [](LedgerTest &t) { t.Exec("UPDATE keys SET pem = ?", {TestKey::Other().PublicPem()}); },
         kVerify, 1, "is not the key it names", kFine},
        {"key removed", [](LedgerTest &t) { t.Exec("DELETE FROM keys", {}); }, kVerify, 1, "is not in the ledger",
         kFine},
        {"forged signature, chain rewritten",
         [&otherSignature](LedgerTest &t) {
             t.Exec("UPDATE entries SET signature = ? WHERE seq = 3", {otherSignature});
             t.Rechain();
         },
         kVerify, 3, "does not verify", kFine},
        // The signatures are checked after the chain's pass: the earlier problem is named
        // whichever of the two kinds it is.
        {"forged signature, a later entry changed",
         [&otherSignature](LedgerTest &t) {
             t.Exec("UPDATE entries SET signature = ? WHERE seq = 3", {otherSignature});
             t.Rechain();
             t.Exec("UPDATE entries SET station = 'st-9' WHERE seq = 5", {});
         },
         kVerify, 3, "does not verify", kStationRefuses},
        {"forged signature, an earlier entry changed",
         [&otherSignature](LedgerTest &t) {
             t.Exec("UPDATE entries SET signature = ? WHERE seq = 3", {otherSignature});
             t.Rechain();
             t.Exec("UPDATE entries SET station = 'st-9' WHERE seq = 2", {});
         },
         kVerify, 2, "hash does not match", kFine},
        {"forged signature, head moved back",
         [&otherSignature](LedgerTest &t) {
             t.Exec("UPDATE entries SET signature = ? WHERE seq = 1", {otherSignature});
             t.Rechain();
             t.Exec("UPDATE head SET seq = 4", {});
         },
         kVerify, 1, "does not verify", kStationRefuses},
        {"key's PEM unreadable", [](LedgerTest &t) { t.Exec("UPDATE keys SET pem = 'not a key'", {}); }, kVerify, 1,
         "its key cannot be read", kFine},
        {"changed value, chain rewritten",
         [](LedgerTest &t) {
             t.Exec("UPDATE entries SET value = '001122000009' WHERE seq = 5", {});
             t.Rechain();
         },
         kVerify, 5, "does not hold its tag, value", kFine},
        {"second final outcome, chain rewritten",
         [](LedgerTest &t) {
             t.Exec("UPDATE entries SET settles = 1 WHERE seq = 4", {});
             t.Rechain();
         },
         kVerify, 4, "follows signature 1", kFine},
        {"outcome changed, chain rewritten",
         [](LedgerTest &t) {
             t.Exec("UPDATE entries SET outcome = 'rolled back' WHERE seq = 4", {});
             t.Rechain();
         },
         kCheckpoint, 0, "", kFine},
        {"last entries cut, head moved back",
         [](LedgerTest &t) {
             t.Exec("DELETE FROM entries WHERE seq >= 4", {});
             t.Exec("UPDATE head SET seq = 3, hash = (SELECT hash FROM entries WHERE seq = 3)", {});
         },
         kCheckpoint, 0, "", kFine},
        {"a table dropped", [](LedgerTest &t) { t.Exec("DROP TABLE pool_values", {}); }, kVerify, 0,
         "has lost its table pool_values", kUnopened},
        {sqlite ? "file emptied" : "tables dropped",
         [sqlite](LedgerTest &t) {
             t.ledger_.reset();
             if (sqlite) {
                 std::filesystem::resize_file(t.where_, 0);
                 return;
             }
             for (const char *table : {"meta", "head", "keys", "entries", "pool_ranges", "pool_values", "pool_free"}) {
                 t.Exec(std::string("DROP TABLE ") + table, {});
             }
         },
         kVerify, 0, "it has no tables", kUnopened},
        // The pools against the chain.
        {"pool row deleted, count set back",
         [](LedgerTest &t) {
             t.Exec("DELETE FROM pool_values WHERE value = '001122000000'", {});
             t.Exec("UPDATE pool_ranges SET handed = 0", {});
         },
         kVerify, 2, "the pools' table lost MACBT 001122000000", kFine, true, true},
        {"drawn value moved to another device",
         [](LedgerTest &t) { t.Exec("UPDATE pool_values SET device = ? WHERE value = '001122000000'", {Device(3)}); },
         kVerify, 2, "for device " + Device(3), kFine, true, true},
        {"range deleted", [](LedgerTest &t) { t.Exec("DELETE FROM pool_ranges", {}); }, kVerify, 1, "lacks its range",
         kFine, true, true},
        {"range widened", [](LedgerTest &t) { t.Exec("UPDATE pool_ranges SET range_last = '0011220000FF'", {}); },
         kVerify, 1, "lacks its range", kFine, true},
        {"range added outside the chain",
         [](LedgerTest &t) {
             t.Exec(
                 "INSERT INTO pool_ranges (tag, range_first, range_last, handed) VALUES "
                 "('SN', 'SN00000000000001', 'SN00000000000009', 0)",
                 {});
         },
         kVerify, 0, "which no entry of the chain adds", kFine, true},
        {"bound value marked used",
         [](LedgerTest &t) { t.Exec("UPDATE pool_values SET state = 'used' WHERE value = '001122000001'", {}); },
         kVerify, 4, "as used, the chain as bound", kFine, true},
        {"bound value put on the free list",
         [](LedgerTest &t) {
             t.Exec("DELETE FROM pool_values WHERE value = '001122000001'", {});
             t.Exec("INSERT INTO pool_free (tag, value) VALUES ('MACBT', '001122000001')", {});
         },
         kVerify, 4, "the pools' ", kFine, true},
        {"range entry changed, chain rewritten",
         [](LedgerTest &t) {
             t.Exec("UPDATE entries SET value = '001122000000-0011220000FF' WHERE seq = 1", {});
             t.Rechain();
         },
         kVerify, 1, "lacks its range", kFine, true},
        {"last device cut, its MAC given back to the pool",
         [](LedgerTest &t) {
             t.Exec("DELETE FROM entries WHERE seq >= 4", {});
             t.Exec("UPDATE head SET seq = 3, hash = (SELECT hash FROM entries WHERE seq = 3)", {});
             t.Exec("DELETE FROM pool_values WHERE value = '001122000001'", {});
             t.Exec("UPDATE pool_ranges SET handed = 1", {});
         },
         kCheckpoint, 0, "", kFine, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        NewLedger(c.name);
        if (c.pools) {
            DrawTwo();
        } else {
            AppendThree();
        }
        ASSERT_TRUE(Book().Verify().ok);
        std::string checkpoint = facdata::ledger::WriteCheckpointFile(
            dir_.Path("checkpoints"), facdata::ledger::MakeCheckpoint(Book(), TestKey::Other()));
        c.tamper(*this);
        ledger_.reset();
        zuvtest::ProgramRun run = Facdata({"ledger", "verify", "--ledger", where_});
        EXPECT_EQ(run.status, c.caught == kVerify ? 1 : 0) << run.out << run.err;
        zuvtest::ProgramRun audited = Facdata({"ledger", "verify", "--ledger", where_, "--checkpoint", checkpoint,
                                               "--checkpoint-key", dir_.Path("checkpoint.pub")});
        EXPECT_EQ(audited.status, 1) << "the checkpoint did not catch it: " << audited.out;
        if (c.caught == kCheckpoint) {
            EXPECT_NE(audited.err.find("checkpoint " + checkpoint + ": "), std::string::npos) << audited.err;
        }
        if (c.opened == kUnopened) {
            EXPECT_THROW(facdata::ledger::OpenLedger(where_), Failure);
            EXPECT_NE(run.err.find(c.problem), std::string::npos) << run.err;
            continue;
        }
        if (c.caught == kVerify) {
            facdata::ledger::VerifyReport report = Book().Verify();
            EXPECT_FALSE(report.ok);
            EXPECT_EQ(report.badSeq, c.badSeq) << report.problem;
            for (unsigned threads : {1u, 3u}) {
                facdata::ledger::VerifyReport on = Book().Verify(threads);
                EXPECT_EQ(std::tie(on.ok, on.badSeq, on.problem, on.entries, on.signatures),
                          std::tie(report.ok, report.badSeq, report.problem, report.entries, report.signatures))
                    << threads << " threads";
            }
            EXPECT_NE(report.problem.find(c.problem), std::string::npos) << report.problem;
            std::string named = c.badSeq == 0 ? "the pools: " : "entry " + std::to_string(c.badSeq) + ": ";
            EXPECT_NE(run.err.find(named + report.problem), std::string::npos) << run.err;
        }
        bool refused = false;
        try {
            Book().CheckHead();
        } catch (const Failure &) {
            refused = true;
        }
        EXPECT_EQ(refused, c.opened == kStationRefuses);
        if (c.pools) {
            EXPECT_EQ(Throws([this] { Pool().Allocate("MACBT", Device(3)); }), c.drawRefused);
        }
    }
}

// With many signatures spread over the threads, each count of them names the first forged
// one, wherever the others lie, and each signature's scheme and key are its own.
TEST_P(LedgerTest, EveryThreadCountNamesTheFirstForgedSignature)
{
    constexpr int kDevices = 120;
    for (int first = 0; first < kDevices; first += 40) {
        std::vector<SignatureEntry> batch;
        for (int device = first; device < first + 40; ++device) {
            char value[13];
            std::snprintf(value, sizeof value, "0011220%05X", device);
            batch.push_back(Signature(device % 3 == 0 ? TestKey::Other() : TestKey::Shared(), "MACBT", value, device,
                                      device % 2 == 0 ? "pss" : "pkcs1"));
        }
        Book().AppendSignatures(batch);
    }
    const std::vector<Entry> entries = Book().Entries();
    ASSERT_EQ(entries.size(), static_cast<size_t>(kDevices));
    const std::string forged =
        zuvfactory::HexOf(Signature(TestKey::Other(), "SN", "SN00000000000002", 2, "pkcs1").signature);
    struct Case {
        std::vector<int64_t> forged;  // the entries given another signature
        uint64_t named;               // 0: none, the ledger verifies
    };
    for (const Case &c : std::vector<Case> {{{}, 0}, {{100}, 100}, {{100, 37}, 37}, {{120, 1, 2}, 1}, {{64, 65}, 64}}) {
        for (int64_t seq : c.forged) Exec("UPDATE entries SET signature = ? WHERE seq = ?", {forged, seq});
        Rechain();
        for (unsigned threads : {1u, 2u, 8u}) {
            SCOPED_TRACE(::testing::Message() << c.named << " with " << threads << " threads");
            facdata::ledger::VerifyReport report = Book().Verify(threads);
            EXPECT_EQ(report.ok, c.named == 0) << report.problem;
            EXPECT_EQ(report.badSeq, c.named);
            if (c.named == 0) {
                EXPECT_EQ(report.signatures, static_cast<uint64_t>(kDevices));
                continue;
            }
            EXPECT_NE(report.problem.find("does not verify"), std::string::npos) << report.problem;
            EXPECT_EQ(report.signatures, c.named - 1);
        }
        for (int64_t seq : c.forged) {
            Exec("UPDATE entries SET signature = ? WHERE seq = ?", {entries[seq - 1].signature, seq});
        }
    }
}

// Each column of an entry, edited alone, is caught by verify naming that entry: every field
// is in the entry's hash, the outcome's text and note as much as a signature's bytes. The
// head's sequence and hash are checked against the last entry: a chain cut at its end
// with the head moved back to the entry before does not verify.
TEST_P(LedgerTest, EveryColumnOfAnEntryIsInItsHash)
{
    const struct {
        const char *column;
        uint64_t seq;  // 3: the signature of SN; 4: its outcome, unknown with a note
        const char *value;
    } cases[] = {
        {"kind", 3, "'outcome'"},
        {"at", 3, "'2020-01-01T00:00:00Z'"},
        {"station", 3, "'st-9'"},
        {"credential", 3, "'ab'"},
        {"batch", 3, "'ffffffffffffffffffffffffffffffff'"},
        {"device", 3, "'00'"},
        {"tag", 3, "'SNX'"},
        {"value", 3, "'SN00000000000009'"},
        {"random", 3, "'ff'"},
        {"scheme", 3, "'pss'"},
        {"key_fingerprint", 3, "'00'"},
        {"message", 3, "'00'"},
        {"digest", 3, "'00'"},
        {"signature", 3, "'00'"},
        {"settles", 4, "1"},
        {"outcome", 4, "'rolled back'"},
        {"note", 4, "'connection kept'"},
        {"note", 3, "'a word'"},
        {"hash", 4, "'0000000000000000000000000000000000000000000000000000000000000001'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.column) + " of entry " + std::to_string(c.seq));
        NewLedger(std::string(c.column) + std::to_string(c.seq));
        AppendThree();
        ASSERT_TRUE(Book().Verify().ok);
        Exec("UPDATE entries SET " + std::string(c.column) + " = " + c.value + " WHERE seq = " + std::to_string(c.seq),
             {});
        ledger_.reset();
        facdata::ledger::VerifyReport report = Book().Verify();
        EXPECT_FALSE(report.ok);
        EXPECT_EQ(report.badSeq, c.seq) << report.problem;
    }
    const struct {
        const char *name;
        std::vector<std::string> edits;
    } heads[] = {
        {"last entry cut, head's seq moved back", {"DELETE FROM entries WHERE seq = 5", "UPDATE head SET seq = 4"}},
        {"head's hash the entry's before", {"UPDATE head SET hash = (SELECT hash FROM entries WHERE seq = 4)"}},
        {"head's seq the entry's before", {"UPDATE head SET seq = 4"}},
    };
    for (const auto &h : heads) {
        SCOPED_TRACE(h.name);
        NewLedger(h.name);
        AppendThree();
        for (const std::string &edit : h.edits) Exec(edit, {});
        ledger_.reset();
        EXPECT_FALSE(Book().Verify().ok);
        EXPECT_TRUE(Throws([this] { Book().CheckHead(); }));
        EXPECT_EQ(Facdata({"ledger", "verify", "--ledger", where_}).status, 1);
    }
}

// A checkpoint, signed with a key no station holds, is met by the chain it was taken of
// and by that chain grown since; a chain cut below it or rewritten, a checkpoint signed
// with another key or edited, and one of another ledger are each exit 1 with the reason.
TEST_P(LedgerTest, ACheckpointIsMetOnlyByTheChainItSigned)
{
    using facdata::ledger::Checkpoint;
    std::ofstream(dir_.Path("checkpoint.pem")) << TestKey::Other().PrivatePem();
    std::ofstream(dir_.Path("station.pub")) << TestKey::Shared().PublicPem();
    AppendThree();
    const std::string signed5 = dir_.Path("at-5.checkpoint");
    zuvtest::ProgramRun made = Facdata(
        {"ledger", "checkpoint", "--ledger", where_, "--key", dir_.Path("checkpoint.pem"), "--out", signed5, "--json"});
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(nlohmann::json::parse(made.out)["size"], 5);
    Checkpoint five = facdata::ledger::ParseCheckpoint(ReadFile(signed5));
    EXPECT_EQ(five.identity, *Book().Line());
    EXPECT_EQ(five.signatures, 3u);
    EXPECT_EQ(five.outcomes, 2u);
    EXPECT_EQ(five.head, Book().Head().hash);
    EXPECT_EQ(
        Facdata({"ledger", "checkpoint", "--ledger", where_, "--key", dir_.Path("checkpoint.pem"), "--out", signed5})
            .status,
        1)
        << "a checkpoint file is never written over";

    const std::string otherLedger = NewPlace("other");
    facdata::ledger::InitLedger(otherLedger, "line-7");
    const Checkpoint ofOther =
        facdata::ledger::MakeCheckpoint(*facdata::ledger::OpenLedger(otherLedger), TestKey::Other());
    auto signedBy = [](const TestKey &key) {
        return [&key](LedgerTest &t) { return facdata::ledger::MakeCheckpoint(t.Book(), key); };
    };
    struct Case {
        const char *name;
        std::function<Checkpoint(LedgerTest &)> checkpoint;  // of the ledger of AppendThree
        std::function<void(LedgerTest &)> tamper;            // after the checkpoint and one more outcome
        const char *says;                                    // empty: met
    };
    const std::vector<Case> cases = {
        {"met, the chain grown since", signedBy(TestKey::Other()), nullptr, ""},
        {"the chain cut below it", signedBy(TestKey::Other()),
         [](LedgerTest &t) {
             t.Exec("DELETE FROM entries WHERE seq >= 4", {});
             t.Exec("UPDATE head SET seq = 3, hash = (SELECT hash FROM entries WHERE seq = 3)", {});
         },
         "the chain is shorter than it was"},
        {"the chain rewritten", signedBy(TestKey::Other()),
         [](LedgerTest &t) {
             t.Exec("UPDATE entries SET note = 'looked again' WHERE seq = 4", {});
             t.Rechain();
         },
         "has another hash than the checkpoint signed"},
        {"signed with another key", signedBy(TestKey::Shared()), nullptr, "none of the checkpoint keys given"},
        {"its signer named anew",
         [](LedgerTest &t) {
             Checkpoint c = facdata::ledger::MakeCheckpoint(t.Book(), TestKey::Shared());
             c.signer = zuvfactory::PublicKeyFingerprint(TestKey::Other().PublicPem());
             return c;
         },
         nullptr, "does not verify"},
        {"its size edited",
         [](LedgerTest &t) {
             Checkpoint c = facdata::ledger::MakeCheckpoint(t.Book(), TestKey::Other());
             c.size = 4;
             return c;
         },
         nullptr, "does not verify"},
        {"of another ledger", [&ofOther](LedgerTest &) { return ofOther; }, nullptr, "not of this one"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        NewLedger(c.name);
        AppendThree();
        std::string file = dir_.Path(std::string(c.name) + ".checkpoint");
        WriteFile(file, facdata::ledger::CheckpointText(c.checkpoint(*this)));
        ASSERT_EQ(Book().AppendOutcome(5, Outcome::kVerified, ""), 6u);
        if (c.tamper) c.tamper(*this);
        zuvtest::ProgramRun run = Facdata({"ledger", "verify", "--ledger", where_, "--checkpoint", file,
                                           "--checkpoint-key", dir_.Path("checkpoint.pub"), "--json"});
        nlohmann::json doc = nlohmann::json::parse(run.out, nullptr, false);
        if (*c.says == '\0') {
            EXPECT_EQ(run.status, 0) << run.out;
            EXPECT_EQ(doc["checkpoints"][0]["ok"], true) << run.out;
            continue;
        }
        EXPECT_EQ(run.status, 1) << run.out;
        EXPECT_NE(doc.value("error", "").find("checkpoint " + file + ": "), std::string::npos) << run.out;
        EXPECT_NE(doc.value("error", "").find(c.says), std::string::npos) << run.out;
    }
    // A file that is no checkpoint, cut short or with a field out of its form, is refused as such.
    std::string text = facdata::ledger::CheckpointText(facdata::ledger::MakeCheckpoint(Book(), TestKey::Other()));
    std::string badTime = text;
    badTime.replace(badTime.find("time: ") + 6, 4, "soon");
    for (const auto &[bad, says] : {std::pair {text.substr(0, text.find("head: ")), "this is no checkpoint"},
                                    std::pair {badTime, "the checkpoint's time"}}) {
        WriteFile(dir_.Path("bad.checkpoint"), bad);
        zuvtest::ProgramRun run =
            Facdata({"ledger", "verify", "--ledger", where_, "--checkpoint", dir_.Path("bad.checkpoint"),
                     "--checkpoint-key", dir_.Path("checkpoint.pub")});
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_NE(run.err.find(says), std::string::npos) << run.err;
    }
    // A station's checkpoint is met once the station's key is among those given, and none
    // is checked without a key.
    std::string file = dir_.Path("station.checkpoint");
    WriteFile(file, facdata::ledger::CheckpointText(facdata::ledger::MakeCheckpoint(Book(), TestKey::Shared())));
    EXPECT_EQ(Facdata({"ledger", "verify", "--ledger", where_, "--checkpoint", file, "--checkpoint-key",
                       dir_.Path("checkpoint.pub"), "--checkpoint-key", dir_.Path("station.pub")})
                  .status,
              0);
    EXPECT_EQ(Facdata({"ledger", "verify", "--ledger", where_, "--checkpoint", file}).status, 2);
}

TEST_P(LedgerTest, ConcurrentAppendsKeepOneGaplessChain)
{
    constexpr int kProcesses = 6;
    constexpr int kEach = 12;
    // Signed here: the children only append.
    std::vector<SignatureEntry> entries;
    for (int i = 0; i < kProcesses * kEach; ++i) {
        entries.push_back(Signature(TestKey::Shared(), "MACBT",
                                    "0011220" + std::string(5 - std::to_string(i).size(), '0') + std::to_string(i), i));
    }
    std::vector<int> statuses = InProcesses(
        kProcesses,
        [&](int process) {
            std::shared_ptr<facdata::ledger::Ledger> book = facdata::ledger::OpenLedger(where_);
            return [&entries, book, process] {
                for (int i = 0; i < kEach; ++i) {
                    uint64_t seq = book->AppendSignature(entries[static_cast<size_t>(process * kEach + i)]);
                    if (i % 3 == 0) book->AppendOutcome(seq, Outcome::kVerified, "");
                }
                return 0;
            };
        },
        [this] {
            // A check while stations append sees one whole chain, up to the head of its snapshot.
            for (int i = 0; i < 10; ++i) {
                facdata::ledger::VerifyReport report = Book().Verify();
                EXPECT_TRUE(report.ok) << report.badSeq << ": " << report.problem;
            }
        });
    EXPECT_EQ(statuses, std::vector<int>(kProcesses, 0));
    facdata::ledger::VerifyReport report = Book().Verify();
    EXPECT_TRUE(report.ok) << report.badSeq << ": " << report.problem;
    EXPECT_EQ(report.signatures, static_cast<uint64_t>(kProcesses * kEach));
    EXPECT_EQ(report.entries, static_cast<uint64_t>(kProcesses * kEach + kProcesses * 4));
    std::vector<Entry> all = Book().Entries();
    for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].seq, i + 1);
}

// Forty stations adding a pool's range at once, each opening the ledger as `pool add`
// does: every one is taken, none gives up on a ledger that "stays locked".
TEST_P(LedgerTest, FortyWritersAtOnceAreEachTaken)
{
    constexpr int kWriters = 40;
    std::vector<facdata::ledger::Range> ranges;
    for (int writer = 0; writer < kWriters; ++writer) {
        std::string block = (writer < 10 ? "0" : "") + std::to_string(writer);
        ranges.push_back(facdata::ledger::ParseRange(facdata::Catalogue(), "MACBT",
                                                     "00112200" + block + "00-00112200" + block + "0F"));
    }
    std::vector<int> statuses = InProcesses(kWriters, [&](int writer) {
        return [this, &ranges, writer] {
            try {
                facdata::ledger::OpenPools(where_)->Add(ranges[static_cast<size_t>(writer)],
                                                        "st-" + std::to_string(writer));
            } catch (const Failure &e) {
                std::fprintf(stderr, "writer %d: %s\n", writer, e.message.c_str());
                return 2;
            }
            return 0;
        };
    });
    EXPECT_EQ(statuses, std::vector<int>(kWriters, 0));
    facdata::ledger::VerifyReport report = Book().Verify();
    EXPECT_TRUE(report.ok) << report.problem;
    EXPECT_EQ(report.entries, static_cast<uint64_t>(kWriters));
}

// The server ends the station's session between two appends (as a restart does): the
// next append runs on a new connection, and the chain stays whole.
TEST_P(LedgerTest, AnAppendAfterTheServerEndedTheSessionRunsOnANewConnection)
{
    if (GetParam() == "sqlite") GTEST_SKIP() << "a file has no session to lose";
    AppendThree();
    ASSERT_EQ(Pool().Status(std::nullopt).size(), 0u);
    std::unique_ptr<facdata::ledger::Ledger> other = facdata::ledger::OpenLedger(where_);
    other->Db().Write([](facdata::ledger::Sql &sql) {
        sql.Query(
            "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() "
            "AND pid <> pg_backend_pid()");
    });
    EXPECT_EQ(Book().AppendOutcome(5, Outcome::kVerified, ""), 6u);
    EXPECT_EQ(Pool().Status(std::nullopt).size(), 0u) << "a read, on a new connection too";
    facdata::ledger::VerifyReport report = Book().Verify();
    EXPECT_TRUE(report.ok) << report.badSeq << ": " << report.problem;
    EXPECT_EQ(report.entries, 6u);
}

TEST_P(LedgerTest, AValueGoesToOneDeviceOnly)
{
    Pool().Add(facdata::ledger::ParseRange(facdata::Catalogue(), "MACBT", "001122000000-001122000002"));
    facdata::ledger::Allocation first = Pool().Allocate("MACBT", Device(1));
    EXPECT_EQ(first.value, "001122000000");
    EXPECT_TRUE(first.fresh);
    // Asked again, before and after its batch rolled back (nothing marked it verified).
    facdata::ledger::Allocation again = Pool().Allocate("MACBT", Device(1));
    EXPECT_EQ(again.value, "001122000000");
    EXPECT_FALSE(again.fresh);
    EXPECT_FALSE(again.verified);
    EXPECT_EQ(Pool().Allocate("MACBT", Device(2)).value, "001122000001");

    facdata::ledger::PoolStatus status = Pool().Status("MACBT").at(0);
    EXPECT_EQ(status.bound, 2u);
    EXPECT_EQ(status.used, 0u);
    EXPECT_EQ(status.free, 1u);

    EXPECT_THROW(Pool().MarkVerified("MACBT", "001122000000", Device(2)), Failure);
    EXPECT_THROW(Pool().MarkVerified("MACBT", "001122000002", Device(3)), Failure);
    Pool().MarkVerified("MACBT", "001122000000", Device(1));
    EXPECT_TRUE(Pool().Allocate("MACBT", Device(1)).verified);
    EXPECT_EQ(Pool().Allocate("MACBT", Device(3)).value, "001122000002");
    try {
        Pool().Allocate("MACBT", Device(4));
        ADD_FAILURE() << "a fourth device got a value of three";
    } catch (const Failure &e) {
        EXPECT_NE(e.message.find("pool exhausted"), std::string::npos) << e.message;
    }
    EXPECT_THROW(Pool().Allocate("MACWLAN", Device(1)), Failure);  // no pool
    EXPECT_THROW(Pool().Allocate("MACBT", "not-a-digest"), UsageError);

    zuvtest::ProgramRun run = Facdata({"pool", "status", "--ledger", where_, "--json", "MACBT"});
    ASSERT_EQ(run.status, 0) << run.err;
    nlohmann::json pool = nlohmann::json::parse(run.out)["pools"][0];
    EXPECT_EQ(pool["used"], 1);
    EXPECT_EQ(pool["boundUnverified"], 2);
    EXPECT_EQ(pool["free"], 0);
}

TEST_P(LedgerTest, StationsRacingForTheLastValueGetItOnce)
{
    Pool().Add(facdata::ledger::ParseRange(facdata::Catalogue(), "SN", "SN00000000000001-SN00000000000002"));
    Pool().Allocate("SN", Device(100));
    constexpr int kWon = 0;
    constexpr int kExhausted = 3;
    std::vector<int> statuses = InProcesses(4, [&](int process) {
        std::shared_ptr<facdata::ledger::Pools> pools = facdata::ledger::OpenPools(where_);
        return [pools, process] {
            try {
                pools->Allocate("SN", Device(process));
                return kWon;
            } catch (const Failure &e) {
                return e.message.find("pool exhausted") != std::string::npos ? kExhausted : 1;
            }
        };
    });
    std::multiset<int> outcomes(statuses.begin(), statuses.end());
    EXPECT_EQ(outcomes, (std::multiset<int> {kWon, kExhausted, kExhausted, kExhausted}));
    facdata::ledger::PoolStatus status = Pool().Status("SN").at(0);
    EXPECT_EQ(status.bound, 2u);
    EXPECT_EQ(status.free, 0u);
}

// A range is refused where it overlaps one of its tag's, or any MAC tag's (the MAC
// addresses are one space, whatever the interface), or holds a value a device was given.
TEST_P(LedgerTest, OverlappingRangesAreRefused)
{
    facdata::Rows rows = facdata::Catalogue();
    auto add = [&](const char *tag, const char *range) { Pool().Add(facdata::ledger::ParseRange(rows, tag, range)); };
    add("MACBT", "001122AA0000-001122AA0009");
    struct Refused {
        const char *tag;
        const char *range;
        const char *says;
    };
    ASSERT_EQ(Book().AppendSignature(Signature(TestKey::Shared(), "SN", "SN00000000000500", 1)), 2u);
    for (const Refused &refused : {Refused {"MACBT", "001122AA0009-001122AA0010", "overlaps its range"},
                                   Refused {"MACWLAN", "001122AA0000-001122AA0009", "overlaps MACBT's range"},
                                   Refused {"MACBT2", "001122AA0005-001122AA0005", "share one space"},
                                   Refused {"SN", "SN00000000000100-SN00000000000999", "signed for device"}}) {
        SCOPED_TRACE(refused.tag);
        try {
            add(refused.tag, refused.range);
            ADD_FAILURE() << "added";
        } catch (const Failure &e) {
            EXPECT_NE(e.message.find(refused.says), std::string::npos) << e.message;
        }
    }
    add("MACWLAN", "001122AA0010-001122AA0019");
    add("SN", "SN00000000000001-SN00000000000499");
    add("BSN", "SN00000000000001-SN00000000000499");  // another space
    add("SN", "SNB0000000000001-SNB0000000000999");   // another prefix: other strings
    zuvtest::ProgramRun run = Facdata({"pool", "add", "--ledger", where_, "LANMAC", "001122AA0008-001122AA0011"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("overlaps"), std::string::npos) << run.err;
    EXPECT_EQ(Pool().Status(std::nullopt).size(), 4u);
}

// An identity value is one device's: the ledger refuses a signature of a value verified,
// or maybe held, on another device or under another MAC tag, and verify names a chain in
// which one was verified twice.
TEST_P(LedgerTest, AnIdentityValueIsOneDevicesOnly)
{
    ASSERT_EQ(Book().AppendSignature(Signature(TestKey::Shared(), "MACBT", "001122000001", 1)), 1u);
    ASSERT_EQ(Book().AppendOutcome(1, Outcome::kVerified, ""), 2u);
    ASSERT_EQ(Book().AppendSignature(Signature(TestKey::Shared(), "SN", "SN00000000000001", 1, "pss", "b-3")), 3u);
    for (const SignatureEntry &refused : {Signature(TestKey::Shared(), "MACBT", "001122000001", 2),
                                          Signature(TestKey::Shared(), "MACWLAN", "001122000001", 2),
                                          Signature(TestKey::Shared(), "MACWLAN", "001122000001", 1),
                                          Signature(TestKey::Shared(), "SN", "SN00000000000001", 2)}) {
        SCOPED_TRACE(refused.tag + " for device " + std::to_string(refused.device == Device(1) ? 1 : 2));
        EXPECT_THROW(Book().AppendSignature(refused), Failure);
    }
    EXPECT_EQ(Book().Head().seq, 3u);
    // The same device again, and a value whose first signature rolled back.
    EXPECT_EQ(Book().AppendSignature(Signature(TestKey::Shared(), "MACBT", "001122000001", 1, "pss", "b-4")), 4u);
    ASSERT_EQ(Book().AppendOutcome(3, Outcome::kRolledBack, "read back wrong"), 5u);
    ASSERT_EQ(Book().AppendSignature(Signature(TestKey::Shared(), "SN", "SN00000000000001", 2)), 6u);
    ASSERT_EQ(Book().AppendOutcome(6, Outcome::kVerified, ""), 7u);
    EXPECT_TRUE(Book().Verify().ok);

    // The rollback made a verified outcome, the chain's hashes made anew.
    Exec("UPDATE entries SET outcome = 'verified' WHERE seq = 5", {});
    Rechain();
    facdata::ledger::VerifyReport report = Book().Verify();
    EXPECT_FALSE(report.ok);
    EXPECT_EQ(report.badSeq, 7u) << report.problem;
    EXPECT_NE(report.problem.find("is verified on device " + Device(1)), std::string::npos) << report.problem;
}

// The questions after a shift: each filter of show, alone and together, in the forms an
// operator types them; the filters that cannot match as written refused as usage errors.
TEST_P(LedgerTest, ShowAnswersByTagStateStationDevicePrefixMacFormAndLocalTime)
{
    AppendThree();  // 1 MACBT verified on device 1, 3 SN unknown on 2, 5 MACBT pending on 3
    std::string first = Book().Find({}).at(0).entry.time;
    // A device whose digest begins as device 1's does: one hex digit names both.
    int twin = 4;
    while (Device(twin)[0] != Device(1)[0]) ++twin;
    SignatureEntry other = Signature(TestKey::Shared(), "SN", "SN00000000000007", twin);
    other.station = "station-08";
    ASSERT_EQ(Book().AppendSignature(other), 6u);

    struct Case {
        std::vector<std::string> filter;
        std::vector<uint64_t> seqs;
    };
    for (const Case &c : std::vector<Case> {
             {{"--value", "00:11:22:00:00:01"}, {1}},
             {{"--value", "00-11-22-00-00-03"}, {5}},
             {{"--value", "0011220000a3"}, {}},
             {{"--value", "001122000003", "--tag", "SN"}, {}},
             {{"--tag", "macbt"}, {1, 5}},
             {{"--state", "verified"}, {1}},
             {{"--state", "unsettled"}, {3, 5, 6}},
             {{"--state", "rolled-back"}, {}},
             {{"--station", "station-08"}, {6}},
             {{"--station", kStation, "--tag", "SN"}, {3}},
             {{"--device", Device(2).substr(0, 16)}, {3}},
             {{"--device", Upper(Device(3))}, {5}},
             {{"--device", Device(twin).substr(0, 16), "--state", "pending"}, {6}},
             {{"--since", "today"}, {1, 3, 5, 6}},
             {{"--until", "today"}, {}},
             {{"--since", WithOffset(first, 120)}, {1, 3, 5, 6}},
             {{"--until", WithOffset(first, 120)}, {}},
             {{"--since", WithOffset(first, -330)}, {1, 3, 5, 6}},
             {{"--since", WithOffset(first, -330, 3 * 3600)}, {}},
             {{"--since", "2000-01-01", "--until", "2999-01-01T00:00:00+01:00"}, {1, 3, 5, 6}},
         }) {
        std::vector<std::string> args {"ledger", "show", "--ledger", where_, "--json"};
        args.insert(args.end(), c.filter.begin(), c.filter.end());
        SCOPED_TRACE(::testing::PrintToString(c.filter));
        zuvtest::ProgramRun show = Facdata(args);
        ASSERT_EQ(show.status, 0) << show.err;
        nlohmann::json doc = nlohmann::json::parse(show.out);
        std::vector<uint64_t> seqs;
        for (const nlohmann::json &signature : doc["signatures"]) seqs.push_back(signature["seq"]);
        EXPECT_EQ(seqs, c.seqs);
        EXPECT_EQ(doc["lookedAt"], 4);
    }

    for (const std::vector<std::string> &refused : std::vector<std::vector<std::string>> {
             {"--device", Device(1).substr(0, 1)},
             {"--device", "xyz"},
             {"--device", Device(1) + "0"},
             {"--state", "passed"},
             {"--since", "yesterday"},
             {"--since", "2027-02-30"},
             {"--since", "2027-01-04T08:00:00+1:00"},
             {"--until", "2027-01-04 08:00:00"},
         }) {
        std::vector<std::string> args {"ledger", "show", "--ledger", where_};
        args.insert(args.end(), refused.begin(), refused.end());
        zuvtest::ProgramRun show = Facdata(args);
        EXPECT_EQ(show.status, 2) << ::testing::PrintToString(refused) << ": " << show.out << show.err;
    }
    zuvtest::ProgramRun ambiguous = Facdata({"ledger", "show", "--ledger", where_, "--device", Device(1).substr(0, 1)});
    EXPECT_NE(ambiguous.err.find("begins 2 devices' digests ("), std::string::npos) << ambiguous.err;
    EXPECT_NE(ambiguous.err.find(Device(twin).substr(0, 16)), std::string::npos) << ambiguous.err;

    zuvtest::ProgramRun none = Facdata({"ledger", "show", "--ledger", where_, "--station", "station-99"});
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(none.out, "no signature matches: looked at 4 signature(s)\n");
    zuvtest::ProgramRun count = Facdata({"ledger", "show", "--ledger", where_, "--tag", "MACBT", "--count"});
    EXPECT_EQ(count.out, "2 signature(s) of 2 device(s) in 2 batch(es)\n") << count.err;
    zuvtest::ProgramRun counted =
        Facdata({"ledger", "show", "--ledger", where_, "--state", "unsettled", "--count", "--json"});
    nlohmann::json counts = nlohmann::json::parse(counted.out);
    EXPECT_EQ(counts["count"], (nlohmann::json {{"signatures", 3}, {"devices", 3}, {"batches", 3}}));
    EXPECT_FALSE(counts.contains("signatures"));
}

// verify names each signature left without a final outcome by its batch, station and device.
TEST_P(LedgerTest, VerifyNamesTheUnsettledBatches)
{
    AppendThree();
    ASSERT_EQ(Book().AppendSignatures({Signature(TestKey::Shared(), "MACWLAN", "001122100004", 4, "pss", "b-4"),
                                       Signature(TestKey::Shared(), "SN", "SN00000000000004", 4, "pss", "b-4")}),
              (std::vector<uint64_t> {6, 7}));
    zuvtest::ProgramRun verified = Facdata({"ledger", "verify", "--ledger", where_});
    ASSERT_EQ(verified.status, 0) << verified.err;
    std::string station(kStation);
    EXPECT_NE(verified.out.find("pending (no outcome yet): 3 signature(s) in 2 batch(es)\n"
                                "  batch batch-3 station " +
                                station + " device " + Device(3).substr(0, 16) + ": entry 5\n  batch b-4 station " +
                                station + " device " + Device(4).substr(0, 16) +
                                ": entries 6, 7\n"
                                "unknown (not settled): 1 signature(s) in 1 batch(es)\n"
                                "  batch batch-2 station " +
                                station + " device " + Device(2).substr(0, 16) + ": entry 3\n"),
              std::string::npos)
        << verified.out;
    nlohmann::json doc = nlohmann::json::parse(Facdata({"ledger", "verify", "--ledger", where_, "--json"}).out);
    EXPECT_EQ(doc["pending"], nlohmann::json({5, 6, 7}));
    EXPECT_EQ(doc["pendingBatches"][1],
              (nlohmann::json {{"batch", "b-4"}, {"station", station}, {"device", Device(4)}, {"signatures", {6, 7}}}));
    EXPECT_EQ(doc["unknownBatches"].size(), 1u);
}

// export --csv: one row a device, its latest batch and each tag's latest value and state,
// quoted where a value needs it; the rows chosen by time and station.
TEST_P(LedgerTest, ExportCsvHasARowPerDeviceWithEachTagsLatestValue)
{
    SignatureEntry mac = Signature(TestKey::Shared(), "MACBT", "001122000001", 1, "pss", "b-1");
    SignatureEntry sn = Signature(TestKey::Shared(), "SN", "SN00000000000001", 1, "pss", "b-1");
    ASSERT_EQ(Book().AppendSignatures({mac, sn}), (std::vector<uint64_t> {1, 2}));
    Book().AppendOutcomes({1, 2}, Outcome::kVerified, "");
    // Device 1 again, at another station: its MAC written again and rolled back.
    SignatureEntry again = Signature(TestKey::Shared(), "MACBT", "001122000001", 1, "pss", "b-1b");
    again.station = "st-2";
    ASSERT_EQ(Book().AppendSignature(again), 5u);
    Book().AppendOutcome(5, Outcome::kRolledBack, "read back wrong");
    ASSERT_EQ(Book().AppendSignature(Signature(TestKey::Shared(), "BSN", "B,\"7\"", 2, "pss", "b-2")), 7u);
    std::string time1 = Book().Find({}).at(0).entry.time, time5 = Book().Find({}).at(2).entry.time,
                time7 = Book().Find({}).at(3).entry.time;

    zuvtest::ProgramRun csv = Facdata({"ledger", "export", "--ledger", where_, "--csv"});
    ASSERT_EQ(csv.status, 0) << csv.err;
    EXPECT_EQ(csv.out, "device,station,batch,time,verified,BSN,BSN_state,MACBT,MACBT_state,SN,SN_state\r\n" +
                           Device(1) + ",st-2,b-1b," + time5 +
                           ",no,,,001122000001,rolled back,SN00000000000001,verified\r\n" + Device(2) + "," + kStation +
                           ",b-2," + time7 + ",no,\"B,\"\"7\"\"\",pending,,,,\r\n");
    zuvtest::ProgramRun oneStation =
        Facdata({"ledger", "export", "--ledger", where_, "--csv", "--station", kStation, "--since", "today"});
    EXPECT_EQ(oneStation.out.substr(oneStation.out.find('\n') + 1, 64 + 20 + time1.size()),
              Device(1) + "," + kStation + ",b-1," + time1 + ",yes")
        << oneStation.out;
    zuvtest::ProgramRun later = Facdata({"ledger", "export", "--ledger", where_, "--csv", "--since", "2999-01-01"});
    EXPECT_EQ(later.out, "device,station,batch,time,verified\r\n");

    for (const std::vector<std::string> &refused : std::vector<std::vector<std::string>> {
             {}, {"--csv", "--json"}, {"--json", "--since", "today"}, {"--csv", "--since", "soon"}}) {
        std::vector<std::string> args {"ledger", "export", "--ledger", where_};
        args.insert(args.end(), refused.begin(), refused.end());
        EXPECT_EQ(Facdata(args).status, 2) << ::testing::PrintToString(refused);
    }
}

// The shift report's figures: first-pass yield, each station's devices and batches, the
// failures by state and note, the pools' levels at the window's rate and the boards whose
// latest batch did not pass.
TEST_P(LedgerTest, AShiftReportCountsFirstPassesFailuresPoolsAndBoardsToQueueAgain)
{
    ASSERT_EQ(
        Pool().Add(facdata::ledger::ParseRange(facdata::Catalogue(), "MACBT", "001122000000-001122000009"), "st-1"),
        1u);
    // What a station said, as the page must show it: text, never markup.
    const char *kRefused = "write refused <script>alert(1)</script> & more";
    struct Run {
        int device;
        const char *station;
        std::vector<Outcome> outcomes;
        const char *note;
    };
    for (const Run &run : {Run {1, "st-a", {Outcome::kVerified}, ""}, Run {2, "st-a", {Outcome::kRolledBack}, kRefused},
                           Run {2, "st-b", {Outcome::kVerified}, ""},
                           Run {3, "st-b", {Outcome::kUnknown}, "connection lost"}, Run {4, "st-b", {}, ""},
                           Run {5, "st-a", {Outcome::kRolledBack}, kRefused}, Run {1, "st-b", {Outcome::kVerified}, ""},
                           Run {6, "st-a", {Outcome::kUnknown, Outcome::kSettledVerified}, "connection lost"}}) {
        std::string value = Pool().Allocate("MACBT", Device(run.device)).value;
        SignatureEntry entry =
            Signature(TestKey::Shared(), "MACBT", value, run.device, "pss", "b-" + std::to_string(Book().Head().seq));
        entry.station = run.station;
        uint64_t seq = Book().AppendSignature(entry);
        for (Outcome outcome : run.outcomes) Book().AppendOutcome(seq, outcome, run.note);
        if (!run.outcomes.empty() && facdata::ledger::Holds(facdata::ledger::OutcomeName(run.outcomes.back()))) {
            Pool().MarkVerified("MACBT", value, Device(run.device));
        }
    }
    std::time_t twoHoursAgo = std::time(nullptr) - 7200;
    std::tm utc {};
    ::gmtime_r(&twoHoursAgo, &utc);
    char since[32];
    std::strftime(since, sizeof since, "%Y-%m-%dT%H:%M:%SZ", &utc);

    std::string html = dir_.Path("shift.html");
    zuvtest::ProgramRun report =
        Facdata({"ledger", "report", "--ledger", where_, "--since", since, "--html", html, "--json"});
    ASSERT_EQ(report.status, 0) << report.err;
    nlohmann::json doc = nlohmann::json::parse(report.out);
    EXPECT_EQ(doc["line"], "line-7");
    EXPECT_EQ(doc["devices"], 6);
    EXPECT_EQ(doc["batches"], 8);
    // Device 1 only: device 6's first batch is on it, but only a later run settled it.
    EXPECT_EQ(doc["firstPass"]["devices"], 6);
    EXPECT_EQ(doc["firstPass"]["passed"], 1);
    EXPECT_DOUBLE_EQ(doc["firstPass"]["yield"].get<double>(), 1.0 / 6);
    ASSERT_EQ(doc["stations"].size(), 2u);
    EXPECT_EQ(doc["stations"][0]["station"], "st-a");
    EXPECT_EQ(doc["stations"][0]["devices"], 4);
    EXPECT_EQ(doc["stations"][0]["passed"], 2);
    EXPECT_EQ(doc["stations"][1]["devices"], 4);
    EXPECT_EQ(doc["stations"][1]["batches"], 4);
    EXPECT_EQ(doc["stations"][1]["passed"], 2);
    uint64_t perHour = 0;
    for (const nlohmann::json &station : doc["stations"]) {
        for (uint64_t n : station["perHour"]) perHour += n;
    }
    EXPECT_EQ(perHour, 8u) << doc["stations"];  // each batch is its station's only one of its device
    EXPECT_EQ(doc["failures"], (nlohmann::json {{{"state", "rolled back"}, {"note", kRefused}, {"batches", 2}},
                                                {{"state", "pending"}, {"note", ""}, {"batches", 1}},
                                                {{"state", "unknown"}, {"note", "connection lost"}, {"batches", 1}}}));
    ASSERT_EQ(doc["pools"].size(), 1u);
    const nlohmann::json &pool = doc["pools"][0];
    EXPECT_EQ(pool["free"], 4);          // ten, and one drawn by each of six devices
    EXPECT_EQ(pool["usedInWindow"], 3);  // devices 1, 2 and 6; device 1's value, written twice, once
    EXPECT_NEAR(pool["perHour"].get<double>(), 1.5, 0.01);
    EXPECT_NEAR(pool["hoursLeft"].get<double>(), 4 / 1.5, 0.05);
    std::vector<std::string> requeue;
    for (const nlohmann::json &board : doc["requeue"]) requeue.push_back(board["device"]);
    EXPECT_EQ(requeue, (std::vector<std::string> {Device(3), Device(4), Device(5)}));

    std::string page = ReadFile(html);
    EXPECT_NE(page.find("<svg id=\"hour-chart\""), std::string::npos);
    EXPECT_NE(page.find("default-src 'none'"), std::string::npos);
    EXPECT_NE(page.find("write refused &lt;script&gt;alert(1)&lt;/script&gt; &amp; more"), std::string::npos);
    for (const char *external : {"<script", "http://", "https://", "<link", "<img"}) {
        EXPECT_EQ(page.find(external), std::string::npos) << external;
    }
    zuvtest::ProgramRun later = Facdata({"ledger", "report", "--ledger", where_, "--since", "2999-01-01", "--json"});
    ASSERT_EQ(later.status, 0) << later.err;
    EXPECT_EQ(nlohmann::json::parse(later.out)["devices"], 0);
    EXPECT_EQ(Facdata({"ledger", "report", "--ledger", where_, "--since", "today", "--until", "2000-01-01"}).status, 2);
}

INSTANTIATE_TEST_SUITE_P(Backends, LedgerTest, ::testing::Values("sqlite", "postgresql"),
                         [](const auto &info) { return info.param; });

// The tool loads SQLite and libpqxx only through its ledger module, which it finds beside
// itself (the build tree) or where it is installed; without the module a ledger's command
// fails saying so, and everything else runs as before.
TEST(LedgerModule, TheLedgersLibrariesComeOnlyWithItsModule)
{
    const std::filesystem::path tool = FACDATA_PATH;
    const std::filesystem::path module = tool.parent_path() / "facdata-ledger.so";
    auto holds = [](const std::vector<std::string> &needed, const char *library) {
        return std::any_of(needed.begin(), needed.end(),
                           [library](const std::string &name) { return name.rfind(library, 0) == 0; });
    };
    for (const char *library : {"libsqlite3.so", "libpqxx", "libpq.so"}) {
        EXPECT_FALSE(holds(zuvtest::ElfFile(tool.string()).Needed(), library)) << "facdata needs " << library;
    }
    for (const char *library : {"libsqlite3.so", "libpqxx"}) {
        EXPECT_TRUE(holds(zuvtest::ElfFile(module.string()).Needed(), library)) << "the module lacks " << library;
    }

    // A copy of the tool with no module beside it, whose run path ($ORIGIN/../../src, as
    // in the build tree) still finds the library and the platform.
    zuvtest::TempDir dir {"ledger-module"};
    const std::filesystem::path copy = std::filesystem::path(dir.Path("tools")) / "facdata" / "facdata";
    std::filesystem::create_directories(copy.parent_path());
    std::filesystem::copy_file(tool, copy);
    std::filesystem::create_directory_symlink(tool.parent_path().parent_path().parent_path() / "src", dir.Path("src"));
    const std::string where = dir.Path("line.db");
    facdata::ledger::InitLedger(where, "line-7");
    auto run = [&copy](const std::vector<std::string> &args) {
        std::vector<std::string> argv {copy.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return zuvtest::RunProgram(argv, {}, "", {"ZUV_DEVICE_DIR", "ZUV_LOG_FILE", "FACDATA_LEDGER"});
    };
    EXPECT_EQ(run({"--version"}).status, 0);
    zuvtest::ProgramRun verify = run({"ledger", "verify", "--ledger", where});
    EXPECT_EQ(verify.status, 1) << verify.out << verify.err;
    EXPECT_NE(verify.err.find("ledger module facdata-ledger.so is not installed"), std::string::npos) << verify.err;
    EXPECT_NE(verify.err.find((copy.parent_path() / "facdata-ledger.so").string() + "): a ledger needs it"),
              std::string::npos)
        << verify.err;
    // A station given the ledger signs nothing without it.
    ASSERT_EQ(Facdata({"keygen", "--out", dir.Path("keys")}).status, 0);
    ASSERT_EQ(Facdata({"init", "--device", dir.Path("device"), "--pubkey", dir.Path("keys/public.pem"),
                       "--service-version", "2"})
                  .status,
              0);
    zuvtest::ProgramRun station = run({"provision", "--device", dir.Path("device"), "--key",
                                       dir.Path("keys/private.pem"), "--ledger", where, "SN", "SN00000000000001"});
    EXPECT_EQ(station.status, 1) << station.err;
    EXPECT_NE(station.err.find("ledger module"), std::string::npos) << station.err;
    EXPECT_NE(Facdata({"read", "--device", dir.Path("device"), "SN"}).status, 0);
    // With the module beside the copy, the same ledger opens.
    std::filesystem::copy_file(module, copy.parent_path() / "facdata-ledger.so");
    verify = run({"ledger", "verify", "--ledger", where});
    EXPECT_EQ(verify.status, 0) << verify.err;
}

TEST(PoolRange, ParsesMacAndSerialRanges)
{
    facdata::Rows rows = facdata::Catalogue();
    struct Good {
        const char *tag;
        const char *text;
        uint64_t size;
        const char *second;
    };
    for (const Good &good : {Good {"MACBT", "001122000000-0011220FFFFF", 0x100000, "001122000001"},
                             Good {"MACGT", "00112200000F-001122000010", 2, "001122000010"},
                             Good {"SN", "SN00000000000001-SN00000000009999", 9999, "SN00000000000002"},
                             Good {"SN", "AB-7X00000000009-AB-7X00000000010", 2, "AB-7X00000000010"},
                             Good {"DDC", "1234567890123456-1234567890123456", 1, "1234567890123456"}}) {
        SCOPED_TRACE(good.text);
        facdata::ledger::Range range = facdata::ledger::ParseRange(rows, good.tag, good.text);
        EXPECT_EQ(range.Size(), good.size);
        EXPECT_EQ(range.At(range.Size() > 1 ? 1 : 0), good.second);
        EXPECT_EQ(range.First() + "-" + range.Last(), good.text);
    }
    for (const char *bad : {"001122000000-0011220fffff", "00112200000-00112200000F", "001122000000",
                            "001122000100-001122000000", "001122000000-0011220000001"}) {
        EXPECT_THROW(facdata::ledger::ParseRange(rows, "MACBT", bad), UsageError) << bad;
    }
    for (const char *bad : {"SN0001-SN999", "SN00000000009999-SN00000000000001", "SNA0000000000001-SNB0000000000001",
                            "SN00000000000001-S000000000000001", "SNABCDEFGHIJKLMN-SNABCDEFGHIJKLMN",
                            "SN0000000000000000001-SN0000000000000000009"}) {
        EXPECT_THROW(facdata::ledger::ParseRange(rows, "SN", bad), UsageError) << bad;
    }
    // Ends that the catalogue's form of the tag refuses.
    EXPECT_THROW(facdata::ledger::ParseRange(rows, "DDC", "12345-12399"), Failure);
    EXPECT_THROW(facdata::ledger::ParseRange(rows, "SN", "SN01-SN02"), Failure);
    EXPECT_THROW(facdata::ledger::ParseRange(rows, "NOSUCH", "A1-A2"), UsageError);
    // Pools hand a value to one device: items that many devices share have none, whatever
    // their ends.
    for (auto [tag, text] :
         {std::pair {"TMMI", "PASS0-PASS9"}, std::pair {"NAL", "A00-A99"}, std::pair {"VBOARDID", "B0001-B0009"}}) {
        try {
            facdata::ledger::ParseRange(rows, tag, text);
            ADD_FAILURE() << tag << " " << text << " was taken";
        } catch (const UsageError &e) {
            EXPECT_NE(e.message.find(std::string(tag) + " is no identity item"), std::string::npos) << e.message;
        }
    }
}

TEST(LedgerChain, EntryHashKeepsFieldsApartAndFollowsThePreviousHash)
{
    Entry entry;
    entry.seq = 7;
    entry.kind = "signature";
    entry.station = "ab";
    entry.credential = "c";
    std::string genesis(facdata::ledger::kGenesisHash);
    std::string hash = facdata::ledger::EntryHash(genesis, entry);
    Entry moved = entry;  // one byte from a field to the next
    moved.station = "a";
    moved.credential = "bc";
    EXPECT_NE(facdata::ledger::EntryHash(genesis, moved), hash);
    EXPECT_NE(facdata::ledger::EntryHash(hash, entry), hash);
    Entry hashed = entry;  // the hash itself is outside what it covers
    hashed.hash = hash;
    EXPECT_EQ(facdata::ledger::EntryHash(genesis, hashed), hash);
    EXPECT_THROW(facdata::ledger::EntryHash("00", entry), Failure);
}

}  // namespace
