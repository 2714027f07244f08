// The tool's writes across crashes, failed writes and concurrent runs: every batch is
// all-or-nothing, and two runs on one device never lose an update.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "temp_device.h"
#include "facdata/common/device_lock.h"
#include "facdata_run.h"

namespace zuvtest {
namespace {

namespace fs = std::filesystem;

std::string ReadText(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The device's items and settings: every regular file but the tool's own.
std::map<std::string, std::string> Items(const std::string &dir)
{
    std::map<std::string, std::string> files;
    for (const auto &entry : fs::recursive_directory_iterator(dir)) {
        std::string name = entry.path().string().substr(dir.size() + 1);
        if (entry.is_regular_file() && name.rfind("facdata.", 0) != 0) files[name] = ReadText(entry.path().string());
    }
    return files;
}

// Files that are neither items nor the lock: journals and temporary files.
std::vector<std::string> Leftovers(const std::string &dir)
{
    std::vector<std::string> names;
    for (const auto &entry : fs::recursive_directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        if (name == "facdata.journal" || name.find(".tmp") != std::string::npos) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Two full sets of values for every catalogue item (CTEI shares CMEI's item).
std::string ItemList(char variant)
{
    std::string hex12 = std::string("0123456789A") + (variant == 'a' ? 'A' : 'B');
    std::string v(1, variant);
    return "MACBT=" + hex12 + "\nMACWLAN=" + hex12 + "\nSN=SN00000000000" + v + "01\nUDID=" + std::string(64, variant) +
           "\nTMMI=PASS\nRUNTEST=PAS" + v + "\nMSPES=mspes-" + v + "\nBSN=BSN0000000000" + v + "01\nCAMERA_SPEC=cam-" +
           v + "\nRUNBTEST=PAS" + v + "\nLANMAC=" + hex12 + "\nNAL=NAL-" + v + "\nVBOARDID=VB00" + v +
           "\nCMEI=abcXYZ01234567" + v + "\nDDC=012345678901234" + (variant == 'a' ? "5" : "6") +
           "\nMACWLAN2=" + hex12 + "\nMACSLE=" + hex12 + "\nMACBT2=" + hex12 + "\nMACGT=" + hex12 + "\n";
}

constexpr size_t kCatalogueItems = 19;
// A provision of every item also writes the NV copy that MACWLAN's read-back makes.
constexpr size_t kProvisionFiles = kCatalogueItems + 1;

// One call the I/O shim logged: a sync, rename or unlink, with its path (and a rename's target).
struct IoCall {
    std::string call;
    std::string path;
    std::string to;
};

std::vector<IoCall> IoLog(const std::string &file)
{
    std::vector<IoCall> calls;
    std::istringstream lines(ReadText(file));
    for (std::string line; std::getline(lines, line);) {
        IoCall call;
        std::istringstream fields(line);
        std::getline(fields, call.call, '\t');
        std::getline(fields, call.path, '\t');
        std::getline(fields, call.to, '\t');
        calls.push_back(call);
    }
    return calls;
}

std::string Folder(const std::string &path)
{
    return path.substr(0, path.find_last_of('/'));
}

// Whether `path` was synced by one of calls[from, to).
bool SyncedIn(const std::vector<IoCall> &calls, const std::string &path, size_t from, size_t to)
{
    for (size_t i = from; i < to; ++i) {
        if ((calls[i].call == "fsync" || calls[i].call == "fdatasync") && calls[i].path == path) return true;
    }
    return false;
}

// The first rename into the device; calls.size() when there is none.
size_t FirstRenameInto(const std::vector<IoCall> &calls, const std::string &device)
{
    size_t first = 0;
    while (first < calls.size() && !(calls[first].call == "rename" && calls[first].to.rfind(device + "/", 0) == 0))
        ++first;
    return first;
}

// One batch's sync pass on `device` (its canonical path): the journal and every new file
// synced before the first rename, the journal put in place first and its folder synced
// before any item is replaced, then the replacements (renames and removals, one run of
// them), then a sync of every folder they touched. Calls after those (the library's own
// writes of a read-back) are not the batch's.
void ExpectSyncPass(const std::vector<IoCall> &calls, const std::string &device)
{
    auto isSync = [&](size_t i, const std::string &path) { return SyncedIn(calls, path, i, i + 1); };
    auto synced = [&](const std::string &path, size_t from, size_t to) { return SyncedIn(calls, path, from, to); };
    auto replaces = [&](size_t i) { return calls[i].call == "rename" || calls[i].call == "unlink"; };
    const std::string journal = device + "/facdata.journal";
    size_t first = FirstRenameInto(calls, device);
    ASSERT_LT(first, calls.size()) << "no rename into the device";
    ASSERT_EQ(calls[first].to, journal) << "the journal is put in place first";
    EXPECT_TRUE(synced(calls[first].path, 0, first)) << "the journal was not synced before its rename";

    size_t at = first + 1;
    bool journalFolderSynced = false;
    for (; at < calls.size() && !replaces(at); ++at) journalFolderSynced = journalFolderSynced || isSync(at, device);
    EXPECT_TRUE(journalFolderSynced) << "the journal's folder is synced before any item is replaced";
    std::set<std::string> folders;
    size_t end = at;
    for (; end < calls.size() && replaces(end); ++end) {
        const IoCall &call = calls[end];
        if (call.call == "rename") {
            EXPECT_TRUE(synced(call.path, 0, first)) << call.path << " was not synced before the first rename";
        }
        folders.insert(Folder(call.call == "rename" ? call.to : call.path));
    }
    EXPECT_GT(end, at) << "no item was replaced";
    for (const std::string &folder : folders) {
        EXPECT_TRUE(synced(folder, end, calls.size())) << folder << " was not synced after its replacements";
    }
}

// An agent's batch on `device`: the journal synced and put in place, its folder synced,
// before the first item is replaced; then every item written through the services, each
// replacement synced before its rename.
void ExpectServicePass(const std::vector<IoCall> &calls, const std::string &device)
{
    auto synced = [&](const std::string &path, size_t to) { return SyncedIn(calls, path, 0, to); };
    const std::string journal = device + "/facdata.journal";
    size_t first = FirstRenameInto(calls, device);
    ASSERT_LT(first, calls.size()) << "no rename into the device";
    ASSERT_EQ(calls[first].to, journal) << "the journal is put in place first";
    EXPECT_TRUE(synced(calls[first].path, first)) << "the journal was not synced before its rename";
    size_t items = 0;
    bool folderSynced = false;
    for (size_t i = first + 1; i < calls.size(); ++i) {
        folderSynced = folderSynced || (calls[i].call == "fsync" && calls[i].path == device && items == 0);
        if (calls[i].call != "rename" || calls[i].to == journal) continue;
        if (calls[i].to.find("/oeminfo/") == std::string::npos && calls[i].to.find("/nv/") == std::string::npos)
            continue;
        EXPECT_TRUE(folderSynced) << "the journal's folder is synced before any item is replaced";
        EXPECT_TRUE(synced(calls[i].path, i)) << calls[i].path << " was not synced before its rename";
        ++items;
    }
    EXPECT_GT(items, 0u) << "no item was written";
}

class FacdataBatches : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        keys_ = new std::string(MakeTempDir("facdatabatchkeys"));
        ASSERT_EQ(Facdata({"keygen", "--out", *keys_ + "/k"}).status, 0);
    }
    static void TearDownTestSuite()
    {
        RemoveTree(*keys_);
        delete keys_;
    }

    FacdataBatches() : dir_(MakeTempDir("facdatabatch")), device_(dir_ + "/device")
    {
        ToolRun init =
            Facdata({"init", "--device", device_, "--pubkey", *keys_ + "/k/public.pem", "--service-version", "2"});
        EXPECT_EQ(init.status, 0) << init.err;
    }
    ~FacdataBatches() override { RemoveTree(dir_); }

    ToolRun Run(std::vector<std::string> args, std::vector<std::string> env = {}) const
    {
        // The agent writes nothing for a station that has not proven its key.
        if (args.size() > 1 && (args[0] == "record" || args[0] == "test-result") && args[1] == "set")
            args.insert(args.begin() + 2, {"--key", *keys_ + "/k/private.pem"});
        args.insert(args.begin() + 1, "--json");
        env.push_back("ZUV_DEVICE_DIR=" + device_);
        return Facdata(args, {env, ""});
    }
    ToolRun Provision(char variant, std::vector<std::string> env = {}) const
    {
        return Facdata({"provision", "--json", "--replace", "--key", *keys_ + "/k/private.pem", "--from", "-"},
                       {[&] {
                            env.push_back("ZUV_DEVICE_DIR=" + device_);
                            return env;
                        }(),
                        ItemList(variant)});
    }
    // Which full set every item reads back verified as: 'a', 'b', or '?' for a mix.
    char Variant() const
    {
        ToolRun read = Run({"read", "--all"});
        std::set<char> seen;
        nlohmann::json doc = read.Json();
        for (const auto &item : doc["items"]) {
            if (item["tag"] == "CTEI" || item["tag"] == "TMMI") continue;
            if (item["status"] != "verified") return '?';
            std::string value = item["value"];
            std::string a = ItemList('a');
            std::string line = item["tag"].get<std::string>() + "=" + value + "\n";
            seen.insert(a.find(line) != std::string::npos               ? 'a'
                        : ItemList('b').find(line) != std::string::npos ? 'b'
                                                                        : '?');
        }
        return seen.size() == 1 ? *seen.begin() : '?';
    }

    static std::string *keys_;
    std::string dir_;
    std::string device_;
};

std::string *FacdataBatches::keys_ = nullptr;

TEST_F(FacdataBatches, ACrashAtAnyReplacementLeavesOneWholeBatch)
{
    ASSERT_EQ(Provision('a').status, 0);
    char held = 'a';
    // The commit point is the outcome recorded after the last write: a crash up to and
    // with the last write is rolled back, one after the outcome is kept.
    for (size_t crashAfter = 0; crashAfter <= kProvisionFiles + 1; ++crashAfter) {
        SCOPED_TRACE("crash after replacement " + std::to_string(crashAfter));
        char next = held == 'a' ? 'b' : 'a';
        auto before = Items(device_);
        ToolRun crashed = Provision(next, {"FACDATA_TEST_CRASH_AFTER=" + std::to_string(crashAfter)});
        ASSERT_EQ(crashed.status, 137) << crashed.out << crashed.err;
        ASSERT_FALSE(Leftovers(device_).empty()) << "the crash left no journal";

        // Any run that touches the device recovers first, and says so.
        ToolRun platform = Run({"platform"});
        ASSERT_EQ(platform.status, 0) << platform.err;
        nlohmann::json recovery = platform.Json()["recovery"];
        ASSERT_TRUE(recovery.is_object()) << platform.out;
        EXPECT_EQ(recovery["batch"], "provision");
        EXPECT_EQ(recovery["items"], kProvisionFiles);
        EXPECT_TRUE(Leftovers(device_).empty());
        if (crashAfter <= kProvisionFiles) {
            EXPECT_EQ(recovery["action"], "rolled back");
            EXPECT_EQ(recovery["putBack"], crashAfter);
            EXPECT_EQ(Items(device_), before) << "a rolled-back batch left an item changed";
        } else {
            EXPECT_EQ(recovery["action"], "completed");
            held = next;
        }
        EXPECT_EQ(Variant(), held);
        EXPECT_FALSE(Run({"platform"}).Json().contains("recovery")) << "a recovery is said once";
    }

    // A crash of the recovery itself is recovered by the run after it.
    auto before = Items(device_);
    ASSERT_EQ(Provision(held == 'a' ? 'b' : 'a', {"FACDATA_TEST_CRASH_AFTER=12"}).status, 137);
    EXPECT_EQ(Run({"read", "--all"}, {"FACDATA_TEST_CRASH_AFTER=5"}).status, 137);
    ToolRun text = Facdata({"read", "--all"}, {{"ZUV_DEVICE_DIR=" + device_}, ""});
    EXPECT_NE(text.err.find("rolled back"), std::string::npos) << text.err;
    EXPECT_EQ(Items(device_), before);
    EXPECT_TRUE(Leftovers(device_).empty());
}

TEST_F(FacdataBatches, EveryWriterIsJournaled)
{
    ASSERT_EQ(Run({"record", "set", "MCFLAG", "01"}).status, 0);
    ASSERT_EQ(Provision('a').status, 0);
    const std::string pub = *keys_ + "/k/public.pem";
    // A layout replaces every stored item and its five settings.
    constexpr size_t kEveryReplacement = 0xffff;
    auto replacements = [&] {
        size_t n = 5;
        for (const char *folder : {"/oeminfo", "/nv"}) n += std::distance(fs::directory_iterator(device_ + folder), {});
        return n;
    };
    const struct {
        std::vector<std::string> args;
        size_t crashAfter;
        const char *action;
    } cases[] = {
        // The agent's batches stand once their outcome is recorded, one step after their write.
        {{"record", "set", "MCFLAG", "0203"}, 0, "rolled back"},
        {{"record", "set", "MCFLAG", "0203"}, 1, "rolled back"},
        {{"record", "set", "MCFLAG", "0203"}, 2, "completed"},
        {{"record", "set", "--offset", "8", "50415353"}, 2, "completed"},
        {{"test-result", "set", "MSPES", "--replace", "FAIL"}, 1, "rolled back"},
        {{"test-result", "set", "MSPES", "--replace", "FAIL"}, 2, "completed"},
        {{"init", "--force", "--device", device_, "--pubkey", pub}, 3, "rolled back"},
        {{"init", "--force", "--device", device_, "--pubkey", pub}, kEveryReplacement, "completed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1] + " crash after " + std::to_string(c.crashAfter));
        auto before = Items(device_);
        size_t crashAfter = c.crashAfter == kEveryReplacement ? replacements() : c.crashAfter;
        ASSERT_EQ(Run(c.args, {"FACDATA_TEST_CRASH_AFTER=" + std::to_string(crashAfter)}).status, 137);
        ToolRun after = Run({"record", "get", "MCFLAG"});
        EXPECT_EQ(after.Json()["recovery"]["action"], c.action) << after.out;
        EXPECT_TRUE(Leftovers(device_).empty());
        if (std::string(c.action) == "rolled back") {
            EXPECT_EQ(Items(device_), before);
        } else {
            EXPECT_NE(Items(device_), before);
        }
    }
    EXPECT_TRUE(Items(device_).count("security/public.pem")) << "a completed layout is a device";
    EXPECT_EQ(Items(device_).count("oeminfo/51"), 0u) << "a completed layout removed the items";
}

TEST_F(FacdataBatches, AFailedReplacementPutsBackWhatWasReplaced)
{
    ASSERT_EQ(Provision('a').status, 0);
    auto before = Items(device_);
    for (const char *failing : {"1", "2", "19"}) {
        SCOPED_TRACE(failing);
        ToolRun run = Provision('b', {std::string("FACDATA_TEST_FAIL_REPLACEMENT=") + failing});
        EXPECT_EQ(run.status, 1);
        std::string error = run.Json()["error"];
        EXPECT_NE(error.find("the items replaced before it were put back"), std::string::npos) << error;
        EXPECT_EQ(Items(device_), before);
        EXPECT_TRUE(Leftovers(device_).empty());
    }
}

TEST_F(FacdataBatches, ConcurrentWritersKeepEveryUpdate)
{
    ASSERT_EQ(Provision('a').status, 0);
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        char hex[3];
        std::snprintf(hex, sizeof(hex), "%02x", round + 16);
        ToolRun runs[4];
        std::thread writers[] = {
            std::thread([&] {
                runs[0] = Run({"record", "set", "MCFLAG", std::string("aa") + hex});
            }),
            std::thread([&] {
                runs[1] = Run({"record", "set", "BTLV", std::string("bb") + hex});
            }),
            std::thread([&] { runs[2] = Provision('a'); }),
            std::thread([&] { runs[3] = Provision('b'); }),
        };
        for (std::thread &writer : writers) writer.join();
        for (const ToolRun &run : runs) EXPECT_EQ(run.status, 0) << run.out << run.err;
        std::string record = ReadText(device_ + "/oeminfo/210.14");
        ASSERT_EQ(record.size(), 64u);
        EXPECT_EQ(record.substr(0, 2), std::string("\xbb") + static_cast<char>(round + 16)) << "BTLV lost";
        EXPECT_EQ(record.substr(8, 2), std::string("\xaa") + static_cast<char>(round + 16)) << "MCFLAG lost";
        EXPECT_NE(Variant(), '?') << "two provisions mixed";
    }
}

TEST_F(FacdataBatches, AHeldLockOrAnUnreadableJournalStopsARunClearly)
{
    // Closed on exec: the runs must not inherit the test's lock.
    int fd = ::open((device_ + "/facdata.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const struct {
        int lock;
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {LOCK_EX, {"record", "set", "--wait", "0.2", "MCFLAG", "01"}, 1},
        {LOCK_EX, {"platform", "--wait", "0.2"}, 1},
        {LOCK_SH, {"record", "set", "--wait", "0.2", "MCFLAG", "01"}, 1},
        {LOCK_SH, {"platform", "--wait", "0.2"}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[1]);
        ASSERT_EQ(::flock(fd, c.lock), 0);
        auto before = Items(device_);
        ToolRun run = Run(c.args);
        EXPECT_EQ(run.status, c.status) << run.out;
        if (c.status != 0) {
            std::string error = run.Json()["error"];
            EXPECT_NE(error.find("is in use by another facdata run"), std::string::npos) << error;
            EXPECT_NE(error.find("within 0.2 s"), std::string::npos) << error;
        }
        EXPECT_EQ(Items(device_), before);
        ASSERT_EQ(::flock(fd, LOCK_UN), 0);
    }
    ::close(fd);

    // A writer that waits long enough gets the lock once the holder lets go.
    fd = ::open((device_ + "/facdata.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    std::thread release([fd] {
        ::usleep(300 * 1000);
        ::close(fd);
    });
    EXPECT_EQ(Run({"record", "set", "--wait", "10", "MCFLAG", "01"}).status, 0);
    release.join();
}

// A journal that cannot be read, or that names a path outside the device's folders, stops
// every run and leaves the journal and every temporary file for a person.
TEST_F(FacdataBatches, AJournalThatCannotBeReadLeavesEveryFileInPlace)
{
    ASSERT_EQ(Provision('a').status, 0);
    // A real journal with its new files beside it, as a crash before any replacement leaves them.
    ASSERT_EQ(Provision('b', {"FACDATA_TEST_CRASH_AFTER=0"}).status, 137);
    const std::string journalPath = device_ + "/facdata.journal";
    const std::string journal = ReadText(journalPath);
    auto leftovers = Leftovers(device_);
    ASSERT_FALSE(leftovers.empty()) << "the journal";
    auto before = Items(device_);
    const std::string item = "\"oeminfo/51\"";
    ASSERT_NE(journal.find(item), std::string::npos) << journal;
    auto naming = [&](const std::string &path) {
        std::string text = journal;
        text.replace(text.find(item), item.size(), "\"" + path + "\"");
        return text;
    };
    const struct {
        const char *what;
        std::string text;
    } cases[] = {
        {"cut short", journal.substr(0, journal.size() / 2)},
        {"../outside", naming("../outside")},
        {"oeminfo/../..", naming("oeminfo/../..")},
        {"nv/..", naming("nv/..")},
        {"oeminfo/..", naming("oeminfo/..")},
        {"security/../parameters", naming("security/../parameters")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(journalPath, std::ios::binary | std::ios::trunc) << c.text;
        for (const std::vector<std::string> &args :
             {std::vector<std::string> {"read", "--all"}, std::vector<std::string> {"record", "set", "MCFLAG", "01"}}) {
            ToolRun refused = Run(args);
            EXPECT_EQ(refused.status, 1) << refused.out;
            EXPECT_NE(refused.Json().value("error", "").find("cannot be read"), std::string::npos) << refused.out;
        }
        EXPECT_EQ(ReadText(journalPath), c.text) << "the journal is left as it is";
        EXPECT_EQ(Leftovers(device_), leftovers) << "every temporary file is left";
        EXPECT_EQ(Items(device_), before);
        EXPECT_FALSE(fs::exists(dir_ + "/outside"));
    }

    // The journal as the crash left it is recovered: the refusals were the journal's.
    std::ofstream(journalPath, std::ios::binary | std::ios::trunc) << journal;
    ToolRun recovered = Run({"read", "--all"});
    EXPECT_EQ(recovered.Json()["recovery"]["action"], "rolled back") << recovered.out;
    EXPECT_TRUE(Leftovers(device_).empty());
    EXPECT_EQ(Variant(), 'a');
}

// Recovery writes, so it needs the exclusive lock: while another run holds a shared one, a
// reader that finds a journal does not recover under its own shared lock but fails.
TEST_F(FacdataBatches, NoRecoveryUnderASharedLock)
{
    ASSERT_EQ(Provision('a').status, 0);
    ASSERT_EQ(Provision('b', {"FACDATA_TEST_CRASH_AFTER=7"}).status, 137);
    auto leftovers = Leftovers(device_);
    auto before = Items(device_);
    int fd = ::open((device_ + "/facdata.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_SH), 0);
    ToolRun reader = Run({"read", "--all", "--wait", "0.2"});
    EXPECT_EQ(reader.status, 1) << reader.out;
    EXPECT_NE(reader.Json().value("error", "").find("is in use by another facdata run"), std::string::npos)
        << reader.out;
    EXPECT_EQ(Leftovers(device_), leftovers);
    EXPECT_EQ(Items(device_), before);
    ::close(fd);
    EXPECT_EQ(Run({"read", "--all"}).Json()["recovery"]["action"], "rolled back");
    EXPECT_EQ(Variant(), 'a');
}

// The lock this run holds: a shared one never passes for the exclusive one that recovery
// and every batch check for.
TEST_F(FacdataBatches, ASharedLockIsNotTheWriteLock)
{
    facdata::LockDevice(device_, facdata::Access::kRead);
    EXPECT_FALSE(facdata::HoldsWriteLock(device_));
    facdata::LockDevice(device_, facdata::Access::kWrite);
    EXPECT_TRUE(facdata::HoldsWriteLock(device_));
    EXPECT_FALSE(facdata::HoldsWriteLock(dir_)) << "another device's";
    facdata::LockDevice(device_, facdata::Access::kRead);
    EXPECT_FALSE(facdata::HoldsWriteLock(device_)) << "converted back to shared";
    facdata::UnlockDevice();
    EXPECT_FALSE(facdata::HoldsWriteLock(device_));
}

TEST_F(FacdataBatches, TheJournalAndEveryNewFileAreOnDiskBeforeTheFirstRename)
{
    const std::string log = dir_ + "/io.log";
    const std::string device = fs::canonical(device_).string();
    const std::string pub = *keys_ + "/k/public.pem";
    // The agent writes through the services, item by item; init lays out the folder in one pass.
    const struct {
        const char *what;
        std::function<ToolRun(std::vector<std::string>)> run;
        bool services;
    } cases[] = {
        {"provision", [&](std::vector<std::string> env) { return Provision('a', std::move(env)); }, true},
        {"test-result set",
         [&](std::vector<std::string> env) {
             return Run({"test-result", "set", "TMMI", "PASS"}, env);
         },
         true},
        {"init --force",
         [&](std::vector<std::string> env) {
             return Run({"init", "--force", "--device", device_, "--pubkey", pub}, env);
         },
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(log);
        ToolRun run = c.run(ShimEnv(log));
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        if (c.services) {
            ExpectServicePass(IoLog(log), device);
        } else {
            ExpectSyncPass(IoLog(log), device);
        }
    }
}

}  // namespace
}  // namespace zuvtest
