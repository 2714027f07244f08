// What whoever can write a device folder (but holds no key) can plant there: links,
// FIFOs, device nodes, directories in an item's place, journals of their own making,
// temporary files. None of it may lead a run outside the folder, hang it, make it read
// without end, or install what only a layout writes.
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "catalogue_values.h"
#include "temp_device.h"
#include "facdata_run.h"
#include "zuvevuzevirerer_shared.h"
#include "common/beneath.h"

namespace zuvtest {
namespace {

namespace fs = std::filesystem;

// Long enough for any run here; a run that hangs (on a FIFO) is killed and fails its case.
constexpr const char *kRunBound = "30";
constexpr size_t kMaxItemBytes = 64 * 1024;
constexpr size_t kMaxJournalBytes = 16u << 20;
constexpr uid_t kNobody = 65534;

std::string ReadText(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteText(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Every entry under `dir`, links not followed: its type and mode, its size and contents
// (a link's target).
std::map<std::string, std::string> Snapshot(const std::string &dir)
{
    std::map<std::string, std::string> seen;
    for (const auto &entry : fs::recursive_directory_iterator(dir)) {
        std::string path = entry.path().string();
        // The agent's record of batch outcomes is no item of the device.
        if (entry.path().filename() == "facdata.batches") continue;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " ";
        if (S_ISREG(st.st_mode)) what += ReadText(path);
        if (S_ISLNK(st.st_mode)) what += fs::read_symlink(path).string();
        seen[path.substr(dir.size())] = what;
    }
    return seen;
}

// The paths whose entry differs between two snapshots, or that only one has.
std::vector<std::string> Changed(const std::map<std::string, std::string> &before,
                                 const std::map<std::string, std::string> &after)
{
    std::vector<std::string> changed;
    for (const auto &[path, what] : before) {
        auto found = after.find(path);
        if (found == after.end() || found->second != what) changed.push_back(path);
    }
    for (const auto &[path, what] : after) {
        if (!before.count(path)) changed.push_back(path);
    }
    return changed;
}

std::string Hex(const std::string &text)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : text) hex += {kDigits[c >> 4], kDigits[c & 15]};
    return hex;
}

std::string ItemList()
{
    std::string list;
    for (const auto &[tag, value] : kItems) list += tag + "=" + value + "\n";
    return list;
}

std::vector<std::string> Temps(const std::string &dir)
{
    std::vector<std::string> names;
    for (const auto &entry : fs::recursive_directory_iterator(dir)) {
        if (entry.path().filename().string().find(".tmp") != std::string::npos) names.push_back(entry.path().string());
    }
    return names;
}

class FacdataFolder : public ::testing::Test {
public:
    // One provisioned device, copied for every case.
    static void SetUpTestSuite()
    {
        keys_ = new std::string(MakeTempDir("facdatafolderkeys"));
        ASSERT_EQ(Facdata({"keygen", "--out", *keys_ + "/k"}).status, 0);
        std::string golden = Golden();
        ASSERT_EQ(Facdata({"init", "--device", golden, "--pubkey", *keys_ + "/k/public.pem"}).status, 0);
        ToolRun provision = Facdata({"provision", "--key", *keys_ + "/k/private.pem", "--from", "-"},
                                    {{"ZUV_DEVICE_DIR=" + golden}, ItemList()});
        ASSERT_EQ(provision.status, 0) << provision.err;
        ASSERT_EQ(Facdata({"record", "set", "--key", *keys_ + "/k/private.pem", "MCFLAG", "01"},
                          {{"ZUV_DEVICE_DIR=" + golden}, ""})
                      .status,
                  0);
    }
    static void TearDownTestSuite()
    {
        fs::remove_all(*keys_);
        delete keys_;
    }
    static std::string Golden() { return *keys_ + "/golden"; }

    // The device's parent holds the device, a decoy private key and a decoy folder.
    FacdataFolder() : dir_(MakeTempDir("facdatafolder")), device_(dir_ + "/device")
    {
        fs::copy(Golden(), device_, fs::copy_options::recursive);
        WriteText(dir_ + "/decoy.key", "-----BEGIN PRIVATE KEY-----\ndecoy\n-----END PRIVATE KEY-----\n");
        ::chmod((dir_ + "/decoy.key").c_str(), 0600);
        fs::create_directory(dir_ + "/decoy");
        WriteText(dir_ + "/decoy/a", "decoy a\n");
        WriteText(dir_ + "/decoy/51", "decoy 51\n");
    }
    ~FacdataFolder() override { fs::remove_all(dir_); }

    // A run bounded in time, optionally as another user, with --json after the subcommand.
    ToolRun Run(std::vector<std::string> args, std::vector<std::string> env = {}, const std::string &input = "",
                const std::vector<std::string> &prefix = {}, const char *program = FACDATA_PATH) const
    {
        args.insert(args.begin() + (args.size() > 1 && args[0] == "record" ? 2 : 1), "--json");
        std::vector<std::string> argv = prefix;
        argv.insert(argv.end(), {"timeout", "-s", "KILL", kRunBound, program});
        argv.insert(argv.end(), args.begin(), args.end());
        env.push_back("ZUV_DEVICE_DIR=" + device_);
        ToolRun run {RunProgram(argv, env, input, {"ZUV_LOG_FILE", "FACDATA_PASSPHRASE"})};
        return run;
    }
    ToolRun Provision(std::vector<std::string> env = {}, const char *program = FACDATA_PATH) const
    {
        return Run({"provision", "--replace", "--key", *keys_ + "/k/private.pem", "--from", "-"}, env, ItemList(), {},
                   program);
    }
    std::vector<std::string> InitForce() const
    {
        return {"init", "--force", "--device", device_, "--pubkey", *keys_ + "/k/public.pem"};
    }
    static std::string Error(const ToolRun &run)
    {
        nlohmann::json doc = run.Json();
        return doc.is_object() && doc["error"].is_string() ? doc["error"].get<std::string>() : run.out + run.err;
    }
    void PlantJournal(const std::string &text) const { WriteText(device_ + "/facdata.journal", text); }
    void LinkFolder(const std::string &folder) const
    {
        fs::remove_all(device_ + "/" + folder);
        fs::create_directory_symlink(dir_ + "/decoy", device_ + "/" + folder);
    }

    static std::string *keys_;
    std::string dir_;
    std::string device_;
};

std::string *FacdataFolder::keys_ = nullptr;

TEST_F(FacdataFolder, PlantedLinksAreRefusedAndNothingOutsideTheDeviceChanges)
{
    const struct {
        const char *name;
        std::function<void(const FacdataFolder &)> plant;
        std::string named;  // the path the refusal names, under the device
    } plants[] = {
        {"oeminfo/ a link", [](const FacdataFolder &t) { t.LinkFolder("oeminfo"); }, "/oeminfo is a symbolic link"},
        {"nv/ a link", [](const FacdataFolder &t) { t.LinkFolder("nv"); }, "/nv is a symbolic link"},
        {"an item a link to a private key",
         [](const FacdataFolder &t) {
             fs::remove(t.device_ + "/oeminfo/51");
             fs::create_symlink(t.dir_ + "/decoy.key", t.device_ + "/oeminfo/51");
         },
         "/oeminfo/51 is a symbolic link"},
        {"the lock a link to a new file",
         [](const FacdataFolder &t) {
             fs::remove(t.device_ + "/facdata.lock");
             fs::create_symlink(t.dir_ + "/decoy/made-by-the-lock", t.device_ + "/facdata.lock");
         },
         "/facdata.lock is a symbolic link"},
        {"a journal writing through a linked nv/",
         [](const FacdataFolder &t) {
             t.LinkFolder("nv");
             t.PlantJournal(R"({"version": 1, "batch": "record set", "items": [)"
                            R"({"path": "nv/planted", "before": null, "after": "6f757473696465"}]})");
         },
         "/nv is a symbolic link"},
    };
    const std::vector<std::vector<std::string>> runs = {
        InitForce(),
        {"provision"},
        {"read", "--all"},
        {"record", "set", "--key", *keys_ + "/k/private.pem", "MCFLAG", "02"},
        {"catalogue"}};
    for (const auto &plant : plants) {
        for (const auto &args : runs) {
            SCOPED_TRACE(std::string(plant.name) + ", " + args[0]);
            fs::remove_all(device_);
            fs::copy(Golden(), device_, fs::copy_options::recursive);
            plant.plant(*this);
            auto before = Snapshot(dir_);
            ToolRun run = args[0] == "provision" ? Provision() : Run(args);
            EXPECT_EQ(run.status, 1) << run.out << run.err;
            EXPECT_NE(Error(run).find(device_ + plant.named), std::string::npos) << Error(run);
            EXPECT_EQ(Changed(before, Snapshot(dir_)), std::vector<std::string> {}) << "the run changed a file";
        }
    }
}

TEST_F(FacdataFolder, SpecialFilesInAnItemsPlaceAreNamedNotRead)
{
    const std::string item = device_ + "/oeminfo/51";
    const struct {
        const char *name;
        std::function<void()> plant;
        std::string said;
    } plants[] = {
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(item.c_str(), 0644), 0); }, "/oeminfo/51 is a FIFO, not an item file"},
        {"a directory", [&] { fs::create_directory(item); }, "/oeminfo/51 is a directory, not an item file"},
        // Where mknod is not allowed, a link to the node stands in.
        {"a device node",
         [&] {
             if (::mknod(item.c_str(), S_IFCHR | 0644, makedev(1, 5)) != 0) fs::create_symlink("/dev/zero", item);
         },
         "/oeminfo/51 is a character device, not an item file"},
        {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", item); }, "/oeminfo/51 is a symbolic link"},
        {"a file larger than any item",
         [&] {
             WriteText(item, "");
             fs::resize_file(item, kMaxItemBytes + 1);
         },
         "/oeminfo/51 holds more than " + std::to_string(kMaxItemBytes) + " bytes"},
    };
    const std::vector<std::vector<std::string>> runs = {{"provision"}, {"read", "--all"}, InitForce()};
    for (const auto &plant : plants) {
        for (const auto &args : runs) {
            SCOPED_TRACE(std::string(plant.name) + ", " + args[0]);
            fs::remove_all(device_);
            fs::copy(Golden(), device_, fs::copy_options::recursive);
            fs::remove(item);
            plant.plant();
            std::string said = fs::is_symlink(item) ? "/oeminfo/51 is a symbolic link" : plant.said;
            auto before = Snapshot(dir_);
            ToolRun run = args[0] == "provision" ? Provision() : Run(args);
            EXPECT_EQ(run.status, 1) << "a run that hangs is killed: " << run.out << run.err;
            EXPECT_NE(Error(run).find(device_ + said), std::string::npos) << Error(run);
            EXPECT_EQ(Changed(before, Snapshot(dir_)), std::vector<std::string> {});
        }
    }
}

// A FIFO in the place of the agent's own files (its lock, its journal, its batches'
// outcomes) is named and refused at once, by the agent and by the station's own session
// alike: an open that waits for a writer would hang the run until it is killed.
TEST_F(FacdataFolder, AFifoInPlaceOfTheAgentsFilesIsRefusedAtOnce)
{
    const std::string agent = std::string("'") + FACDATA_AGENT_PATH + "' --device '" + device_ + "'";
    const std::vector<std::vector<std::string>> runs = {
        {"provision", "--replace", "--key", *keys_ + "/k/private.pem", "SN", "SN00000000000009"},
        {"provision", "--replace", "--key", *keys_ + "/k/private.pem", "--connect", agent, "SN", "SN00000000000009"},
        {"read", "--connect", agent, "SN"},
    };
    for (const char *name : {"facdata.lock", "facdata.journal", "facdata.batches"}) {
        for (const auto &args : runs) {
            // A read has no business with the batches' outcomes.
            if (args[0] == "read" && std::string(name) == "facdata.batches") continue;
            SCOPED_TRACE(std::string(name) + ", " + args[0] + (args.size() > 6 ? " over --connect" : ""));
            fs::remove_all(device_);
            fs::copy(Golden(), device_, fs::copy_options::recursive);
            const std::string fifo = device_ + "/" + name;
            fs::remove(fifo);
            ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
            auto before = Snapshot(dir_);
            ToolRun run = Run(args);
            EXPECT_EQ(run.status, 1) << "a run that hangs is killed: " << run.out << run.err;
            EXPECT_NE(Error(run).find(fifo), std::string::npos) << Error(run);
            EXPECT_EQ(Changed(before, Snapshot(dir_)), std::vector<std::string> {});
        }
    }
}

TEST_F(FacdataFolder, AJournalIsReadThroughItsSchemaAndBoundsAndLeftForAPerson)
{
    auto journal = [](const std::string &batch, const std::string &item) {
        return R"({"version": 1, "batch": ")" + batch + R"(", "items": [)" + item + "]}";
    };
    const std::string pem = Hex("-----BEGIN PUBLIC KEY-----\nplanted\n-----END PUBLIC KEY-----\n");
    const struct {
        const char *name;
        std::function<void(const FacdataFolder &)> plant;
        std::string said;
    } cases[] = {
        {"no path", [&](auto &t) { t.PlantJournal(journal("provision", R"({"before": null, "after": "00"})")); },
         "an item has no \"path\""},
        {"no before",
         [&](auto &t) { t.PlantJournal(journal("provision", R"({"path": "oeminfo/51", "after": "00"})")); },
         "an item has no \"before\""},
        {"no after",
         [&](auto &t) { t.PlantJournal(journal("provision", R"({"path": "oeminfo/51", "before": "00"})")); },
         "an item has no \"after\""},
        {"no version", [](auto &t) { t.PlantJournal(R"({"batch": "provision", "items": []})"); }, "has no \"version\""},
        {"items not a list", [](auto &t) { t.PlantJournal(R"({"version": 1, "batch": "provision", "items": {}})"); },
         "not a journal of this tool"},
        {"an item not an object", [&](auto &t) { t.PlantJournal(journal("provision", "7")); },
         "an item is not an object"},
        {"contents neither hex nor null",
         [&](auto &t) {
             t.PlantJournal(journal("provision", R"({"path": "oeminfo/51", "before": 5, "after": null})"));
         },
         "neither hex text nor null"},
        {"contents not hex",
         [&](auto &t) {
             t.PlantJournal(journal("provision", R"({"path": "oeminfo/51", "before": null, "after": "zz"})"));
         },
         "not hex text"},
        {"a path out of the device",
         [&](auto &t) {
             t.PlantJournal(journal("provision", R"({"path": "oeminfo/../../x", "before": null, "after": "00"})"));
         },
         "names no file of the device"},
        {"not JSON", [](auto &t) { t.PlantJournal("{\"version\": 1, \"bat"); }, "not a journal of this tool"},
        {"a provision naming the public key",
         [&](auto &t) {
             t.PlantJournal(
                 journal("provision", R"({"path": "security/public.pem", "before": null, "after": ")" + pem + "\"}"));
         },
         "a provision batch names security/public.pem, which only init writes"},
        {"a record set naming the parameters",
         [&](auto &t) {
             t.PlantJournal(journal("record set", R"({"path": "parameters", "before": null, "after": "00"})"));
         },
         "a record set batch names parameters, which only init writes"},
        {"an item that is a directory",
         [&](auto &t) {
             fs::create_directory(t.device_ + "/oeminfo/99");
             t.PlantJournal(journal("provision", R"({"path": "oeminfo/99", "before": null, "after": "00"})"));
         },
         "/oeminfo/99 is a directory, not an item file"},
        {"a FIFO", [](auto &t) { ASSERT_EQ(::mkfifo((t.device_ + "/facdata.journal").c_str(), 0600), 0); },
         "/facdata.journal is a FIFO, not a journal file"},
        {"a link to /dev/zero", [](auto &t) { fs::create_symlink("/dev/zero", t.device_ + "/facdata.journal"); },
         "/facdata.journal is a symbolic link"},
        {"larger than any journal",
         [](auto &t) {
             t.PlantJournal("{");
             fs::resize_file(t.device_ + "/facdata.journal", kMaxJournalBytes + 1);
         },
         "/facdata.journal holds more than"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(device_);
        fs::copy(Golden(), device_, fs::copy_options::recursive);
        c.plant(*this);
        auto before = Snapshot(dir_);
        ToolRun run = Run({"read", "--all"});
        EXPECT_EQ(run.status, 1) << run.out << run.err;
        EXPECT_NE(Error(run).find(c.said), std::string::npos) << Error(run);
        EXPECT_EQ(Changed(before, Snapshot(dir_)), std::vector<std::string> {})
            << "a journal that is refused changes nothing and stays";
    }
}

TEST_F(FacdataFolder, LeftoversOfAKilledRunAreKeptPrivateAndGoWithTheNextRun)
{
    // The journal holds old contents: its owner's alone, whatever the umask.
    mode_t mask = ::umask(0);
    ToolRun crashed = Provision({"FACDATA_TEST_CRASH_AFTER=0"});
    ::umask(mask);
    ASSERT_EQ(crashed.status, 137) << crashed.out << crashed.err;
    struct stat st {};
    ASSERT_EQ(::stat((device_ + "/facdata.journal").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The agent writes every item through the services after its journal: nothing before it.
    EXPECT_TRUE(Temps(device_).empty());

    // A service killed inside a write leaves its temporary file. A reader that can write
    // the device removes it.
    fs::remove(device_ + "/facdata.journal");
    WriteText(device_ + "/oeminfo/51.tmpQrS456", "half a record");
    ToolRun read = Run({"read", "--all"});
    EXPECT_EQ(read.status, 0) << read.out << read.err;
    EXPECT_EQ(read.Json()["recovery"]["action"], "cleaned") << read.out;
    EXPECT_TRUE(Temps(device_).empty());
    auto items = Snapshot(device_);
    WriteText(device_ + "/facdata.journal.tmpAbC123", "{}");
    WriteText(device_ + "/security/public.pem.tmpXyZ789", "half a key");
    read = Run({"catalogue"});
    EXPECT_EQ(read.Json()["recovery"]["temporaryFilesRemoved"], 2) << read.out;
    EXPECT_EQ(Changed(items, Snapshot(device_)), std::vector<std::string> {});
}

TEST_F(FacdataFolder, AFirstLayoutKilledBeforeItsJournalIsLaidOutAgain)
{
    for (bool force : {false, true}) {
        SCOPED_TRACE(force ? "init --force" : "init");
        std::string fresh = dir_ + (force ? "/forced" : "/fresh");
        fs::create_directories(fresh + "/security");
        fs::create_directories(fresh + "/oeminfo");
        WriteText(fresh + "/facdata.lock", "");
        WriteText(fresh + "/facdata.journal.tmpQwErTy", "{\"version\": 1");
        WriteText(fresh + "/security/public.pem.tmpAsDfGh", "-----BEGIN");
        std::vector<std::string> args = {"init", "--device", fresh, "--pubkey", *keys_ + "/k/public.pem"};
        if (force) args.push_back("--force");
        ToolRun init = Run(args);
        EXPECT_EQ(init.status, 0) << init.out << init.err;
        EXPECT_TRUE(fs::exists(fresh + "/security/public.pem"));
        EXPECT_TRUE(Temps(fresh).empty());
    }
    // A file that is not the tool's still keeps a layout out.
    fs::create_directories(dir_ + "/other");
    WriteText(dir_ + "/other/notes.txt", "mine");
    EXPECT_EQ(Run({"init", "--device", dir_ + "/other", "--pubkey", *keys_ + "/k/public.pem"}).status, 1);
}

// As root, chmod does not stop writes: there the reader runs as nobody (through setpriv)
// on a device root owns. Run as another user, the device is made read-only by chmod.
TEST_F(FacdataFolder, AReaderOfADeviceItCannotWriteReadsItAndSaysWhatIsPending)
{
    const bool root = ::geteuid() == 0;
    std::vector<std::string> reader;
    if (root) {
        reader = {"setpriv", "--reuid=" + std::to_string(kNobody), "--regid=" + std::to_string(kNobody),
                  "--clear-groups"};
    }
    // Writable or not for the reader, modes otherwise kept; the owner writes in between.
    // The device's own modes let nobody read the items (not the journal, which it need not).
    ::chmod(dir_.c_str(), 0755);
    auto readOnly = [&](bool on) {
        if (root) return;
        auto set = [on](const fs::path &path) {
            struct stat st {};
            if (::lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
                ::chmod(path.c_str(), on ? st.st_mode & 07555 : st.st_mode | 0200);
            }
        };
        for (const auto &entry : fs::recursive_directory_iterator(device_)) set(entry.path());
        set(device_);
    };
    auto read = [&](std::vector<std::string> args) {
        readOnly(true);
        ToolRun run = Run(args, {}, "", reader);
        readOnly(false);
        return run;
    };
    auto reason = [](const ToolRun &run) {
        nlohmann::json doc = run.Json();
        return doc["recovery"]["action"] == "skipped" ? doc["recovery"]["reason"].get<std::string>() : run.out;
    };
    for (const char *subcommand : {"read", "catalogue", "nal", "inspect"}) {
        SCOPED_TRACE(subcommand);
        std::vector<std::string> args = {subcommand};
        if (args[0] == "read" || args[0] == "inspect") args.push_back("--all");
        ToolRun run = read(args);
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_FALSE(run.Json().contains("recovery")) << run.out;
        if (args[0] == "read") {
            nlohmann::json doc = run.Json();
            size_t verified = 0;
            for (const auto &item : doc["items"]) verified += item["status"] == "verified";
            EXPECT_EQ(verified, kItems.size()) << run.out;
        }
    }

    // Without a lock file, which it cannot create, it reads without the lock and says so.
    fs::remove(device_ + "/facdata.lock");
    ToolRun lockless = read({"read", "--all"});
    EXPECT_EQ(lockless.status, 0) << lockless.out << lockless.err;
    EXPECT_NE(reason(lockless).find("read without the device's lock"), std::string::npos) << lockless.out;
    EXPECT_FALSE(fs::exists(device_ + "/facdata.lock"));

    // Temporary files and an interrupted batch stay for a run that can write the device.
    WriteText(device_ + "/oeminfo/51.tmpAbC123", "half");
    ToolRun temps = read({"read", "--all"});
    EXPECT_EQ(temps.status, 0) << temps.out << temps.err;
    EXPECT_NE(reason(temps).find("temporary files of interrupted writes stay"), std::string::npos) << temps.out;
    EXPECT_TRUE(fs::exists(device_ + "/oeminfo/51.tmpAbC123"));
    fs::remove(device_ + "/oeminfo/51.tmpAbC123");
    ASSERT_EQ(Provision({"FACDATA_TEST_CRASH_AFTER=3"}).status, 137);
    auto pending = Snapshot(device_);
    ToolRun interrupted = read({"read", "--all"});
    EXPECT_EQ(interrupted.status, 0) << interrupted.out << interrupted.err;
    EXPECT_NE(reason(interrupted).find("an interrupted batch is pending"), std::string::npos) << interrupted.out;
    // The writer proves the key before its write: as nobody, from a copy of its own.
    std::string key = *keys_ + "/k/private.pem";
    if (root) {
        const std::string own = dir_ + "/reader.pem";
        fs::copy_file(key, own, fs::copy_options::overwrite_existing);
        ASSERT_EQ(::chown(own.c_str(), kNobody, kNobody), 0);
        key = own;
    }
    ToolRun writer = read({"record", "set", "--key", key, "MCFLAG", "02"});
    EXPECT_EQ(writer.status, 1);
    EXPECT_NE(Error(writer).find("cannot open the device's lock file"), std::string::npos) << Error(writer);
    EXPECT_EQ(Changed(pending, Snapshot(device_)), std::vector<std::string> {});
    ToolRun recovered = Run({"read", "--all"});
    EXPECT_EQ(recovered.Json()["recovery"]["action"], "rolled back") << recovered.out;
}

TEST_F(FacdataFolder, OnlyTheTestBuildHasTestHooks)
{
    const struct {
        const char *program;
        const char *hook;
        int status;
    } cases[] = {
        {FACDATA_PLAIN_PATH, "FACDATA_TEST_CRASH_AFTER=0", 0},
        {FACDATA_PLAIN_PATH, "FACDATA_TEST_FAIL_REPLACEMENT=1", 0},
        {FACDATA_PATH, "FACDATA_TEST_CRASH_AFTER=0", 137},
        {FACDATA_PATH, "FACDATA_TEST_FAIL_REPLACEMENT=1", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + c.hook);
        ToolRun run = Provision({c.hook}, c.program);
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        // Recovered (or nothing to recover) before the next case.
        EXPECT_EQ(Run({"platform"}).status, 0);
    }
}

// openat2 beneath the folder and the openat walk that stands in for it refuse the same.
TEST(DeviceFolderOpen, LinksAndEscapesAreRefusedByBothWays)
{
    TempDir dir("facdataopen");
    fs::create_directory(dir.Path("d"));
    WriteText(dir.Path("f"), "f");
    WriteText(dir.Path("d/f"), "df");
    fs::create_directory_symlink(dir.Path("d"), dir.Path("ld"));
    fs::create_symlink(dir.Path("f"), dir.Path("lf"));
    fs::create_symlink("../f", dir.Path("d/up"));
    int root = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(root, 0);
    const struct {
        const char *relative;
        int err;  // 0: opens
    } cases[] = {
        {"f", 0},        {"d/f", 0},      {"ld/f", ELOOP},        {"lf", ELOOP},
        {"d/up", ELOOP}, {"../f", EXDEV}, {"/etc/passwd", EXDEV}, {"nothing", ENOENT},
    };
    for (bool walk : {false, true}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.relative) + (walk ? " by the walk" : " by openat2"));
            errno = 0;
            int fd = zuv::OpenBeneath(root, c.relative, O_RDONLY, 0, walk);
            EXPECT_EQ(fd >= 0 ? 0 : errno, c.err);
            if (fd >= 0) ::close(fd);
        }
    }
    ::close(root);
}

// A library consumer without ZUV_DEVICE_DIR learns why every read fails.
TEST(SimulatedServices, AnUnsetDeviceIsSaidOnce)
{
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::unsetenv("ZUV_DEVICE_DIR");
        ::dup2(pipe[1], STDERR_FILENO);
        char mac[32];
        (void)ReadBtAddress(mac, sizeof(mac));
        (void)ReadSnNumber(mac, sizeof(mac));
        ::_exit(0);
    }
    ::close(pipe[1]);
    std::string err;
    char buf[4096];
    for (ssize_t n; (n = ::read(pipe[0], buf, sizeof(buf))) > 0;) err.append(buf, static_cast<size_t>(n));
    ::close(pipe[0]);
    ::waitpid(pid, nullptr, 0);
    const std::string said = "ZUV_DEVICE_DIR is not set";
    size_t at = err.find(said);
    EXPECT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find(said, at + 1), std::string::npos) << "said more than once: " << err;
}

}  // namespace
}  // namespace zuvtest
