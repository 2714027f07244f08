// The write path through the agent: the key check at both ends, provisioning and record
// writes of the station against the real facdata-agent, and batches that stay whole
// whatever is killed when.
#include <filesystem>
#include <functional>
#include <set>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "facdata/agent/device_services.h"
#include "facdata/station/in_process_agent.h"
#include "facdata/station/agent_link.h"
#include "catalogue_values.h"
#include "facdata/common/errors.h"
#include "facdata_run.h"
#include "facdata/wire/key_check.h"
#include "facdata/station/provisioning.h"
#include "temp_device.h"
#include "test_keys.h"
#include "facdata/wire/frames.h"
#include "zuvsim_control.h"

namespace zuvtest {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// Every regular file under the device with its bytes.
std::map<std::string, std::string> Files(const std::string &dir)
{
    std::map<std::string, std::string> files;
    for (const auto &entry : fs::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file()) files[entry.path().string().substr(dir.size())] = ReadAll(entry.path().string());
    }
    return files;
}

// The device's items alone: what a batch writes.
std::map<std::string, std::string> Items(const std::string &dir)
{
    std::map<std::string, std::string> items;
    for (const auto &[path, bytes] : Files(dir)) {
        if (path.rfind("/oeminfo/", 0) == 0 || path.rfind("/nv/", 0) == 0) items[path] = bytes;
    }
    return items;
}

// A signer that counts what it is asked to sign and signs nothing.
class CountingSigner : public zuvfactory::Signer {
public:
    Bytes SignMessage(zuvfactory::ByteView, zuvfactory::Padding, int) const override
    {
        ++signs;
        return Bytes(256, 0);
    }
    Bytes PrivateEncrypt(zuvfactory::ByteView) const override { return {}; }
    std::string PublicPem() const override { return ""; }
    mutable int signs = 0;
};

// Within a request the hun is asked of the security service once: a refusal is asked
// again, an inner keeper leaves the outer one's hun, and nothing is kept past the request.
TEST(AgentHun, ARequestAsksTheHunOnceAndKeepsNoRefusal)
{
    TempDevice device;
    const Bytes first(32, 0x11);
    const Bytes second(32, 0x22);
    device.SetHun(first);
    ZuvSimClearFaults();
    ZuvSimResetCounts();
    {
        facdata::HunOnce request;
        ZuvSimFailCall(ZUV_SIM_LSA_GET_HUN_BY_LENGTH, -9, 0, 1);
        EXPECT_THROW(facdata::DeviceHun32(), facdata::Failure);
        EXPECT_EQ(facdata::DeviceHun32(), first);
        device.SetHun(second);
        EXPECT_EQ(facdata::DeviceHun32(), first);
        {
            facdata::HunOnce inner;
            EXPECT_EQ(facdata::DeviceHun32(), first);
        }
        EXPECT_EQ(facdata::DeviceHun32(), first);
        EXPECT_EQ(ZuvSimCallCount(ZUV_SIM_LSA_GET_HUN_BY_LENGTH), 2u) << "the refusal and the one answer kept";
    }
    EXPECT_EQ(facdata::DeviceHun32(), second);
    EXPECT_EQ(ZuvSimCallCount(ZUV_SIM_LSA_GET_HUN_BY_LENGTH), 3u);
}

// The station signs a challenge only when it is exactly the key check's for its own nonce.
TEST(StationKeyCheck, OnlyTheKeyChecksChallengeForItsOwnNonceIsSigned)
{
    const Bytes nonce(facdata::kNonceLen, 0x5A);
    const Bytes good = facdata::MakeChallenge(nonce, Bytes(facdata::kNonceLen, 0xC3));
    ASSERT_EQ(good.size(), 85u);
    auto with = [&](size_t at, uint8_t byte) {
        Bytes changed = good;
        changed[at] = byte;
        return changed;
    };
    std::string signedItem = "FACSIGNDATA0123456789AB";
    Bytes itemShaped(signedItem.begin(), signedItem.end());
    itemShaped.resize(good.size(), 'A');
    Bytes itemAfterPrefix = good;  // the prefix, then an item's signed string in place of the nonce
    std::copy(signedItem.begin(), signedItem.end(), itemAfterPrefix.begin() + 21);
    const struct {
        const char *name;
        Bytes challenge;
        bool signs;
    } cases[] = {
        {"the key check's", good, true},
        {"another prefix", with(0, 'F'), false},
        {"no zero byte after the prefix", with(20, ' '), false},
        {"a signed item's string", itemShaped, false},
        {"an item's string for the nonce", itemAfterPrefix, false},
        {"another nonce", with(21 + 31, 0x5B), false},
        {"a byte short", Bytes(good.begin(), good.end() - 1), false},
        {"a byte more",
         [&] {
             Bytes longer = good;
             longer.push_back(0);
             return longer;
         }(),
         false},
        {"empty", {}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CountingSigner key;
        if (c.signs) {
            EXPECT_EQ(facdata::SignChallenge(key, facdata::Padding::kPss, c.challenge, nonce).size(), 256u);
            EXPECT_EQ(key.signs, 1);
        } else {
            try {
                facdata::SignChallenge(key, facdata::Padding::kPss, c.challenge, nonce);
                ADD_FAILURE() << "signed";
            } catch (const facdata::Failure &e) {
                EXPECT_NE(e.message.find("nothing was signed"), std::string::npos) << e.message;
            }
            EXPECT_EQ(key.signs, 0) << "something was signed";
        }
    }
}

// A session with an agent in the test's process, its requests numbered as a station's are.
class AgentCalls {
public:
    explicit AgentCalls(const facdata::agent::Options &options) : agent_(facdata::agent::InProcessAgent(options)) {}

    facdata::wire::Json operator()(facdata::wire::Json fields)
    {
        fields["v"] = 1;
        fields["id"] = ++id_;
        std::optional<facdata::wire::Json> answer = agent_->Exchange(fields);
        EXPECT_TRUE(answer.has_value());
        return answer.value_or(facdata::wire::Json::object());
    }

    // The key check of the test's key, as a station makes it: true once the device verified it.
    bool CheckKey()
    {
        facdata::wire::Json challenge =
            (*this)({{"op", "challenge"}, {"nonce", facdata::wire::Hex(Bytes(facdata::kNonceLen, 9))}});
        Bytes signature = TestKey::Shared().SignPss(*zuvfactory::DecodeHex(challenge["challenge"].get<std::string>()));
        return (*this)({{"op", "key-check"},
                        {"scheme", "pss"},
                        {"signature", facdata::wire::Hex(signature)}})["verified"] == true;
    }

private:
    std::unique_ptr<facdata::Transport> agent_;
    int64_t id_ = 0;
};

class AgentWrites : public ::testing::Test {
protected:
    AgentWrites() : dir_(MakeTempDir("agentwrites")), device_(dir_ + "/device")
    {
        WriteAll(dir_ + "/public.pem", TestKey::Shared().PublicPem());
        WriteAll(dir_ + "/private.pem", TestKey::Shared().PrivatePem());
        WriteAll(dir_ + "/stranger.pem", TestKey::Other().PrivatePem());
    }
    ~AgentWrites() override { RemoveTree(dir_); }
    // The tool's tests of a cross build run under emulation, where the tool's programs
    // cannot be started from a shell: each test has nothing to test there.
    void SetUp() override
    {
        static const bool runs = Facdata({"--version"}).status == 0;
        if (!runs) GTEST_SKIP() << "the tool cannot run here";
    }

    void Init(int version)
    {
        ToolRun init = Facdata({"init", "--force", "--device", device_, "--pubkey", dir_ + "/public.pem",
                                "--service-version", std::to_string(version)});
        ASSERT_EQ(init.status, 0) << init.err;
    }
    std::string Agent() const { return std::string(FACDATA_AGENT_PATH) + " --device " + device_; }
    // facdata with the device reached through the real agent.
    ToolRun Station(std::vector<std::string> args, const std::string &connect = "", const std::string &input = "") const
    {
        size_t words = args[0] == "record" || args[0] == "test-result" ? 2 : 1;
        args.insert(args.begin() + static_cast<long>(words),
                    {"--json", "--connect", connect.empty() ? Agent() : connect});
        return Facdata(args, {{}, input});
    }
    static std::string List(char variant)
    {
        std::string list;
        for (const auto &[tag, value] : kItems) {
            std::string v = value;
            // The other variant: the last character moved on, of the same kind.
            char &last = v.back();
            if (variant == 'b') {
                if (last >= '0' && last <= '9') {
                    last = static_cast<char>('0' + (last - '0' + 1) % 10);
                } else if (last >= 'A' && last <= 'F') {
                    last = static_cast<char>('A' + (last - 'A' + 1) % 6);
                } else {
                    ++last;
                }
            }
            if (tag == "NAL" && variant == 'b') v = "NAL-12,AC";
            if (tag == "DDC" && variant == 'b') v = "0123456789012346";
            list += tag + "=" + v + "\n";
        }
        return list;
    }
    // 'a' or 'b' when every item reads back verified as that list, '?' otherwise.
    char Variant() const
    {
        ToolRun read = Station({"read", "--all"});
        std::set<char> seen;
        const nlohmann::json doc = read.Json();
        for (const auto &item : doc["items"]) {
            if (item["tag"] == "CTEI") continue;
            if (item["status"] != "verified") {
                ADD_FAILURE() << item;
                return '?';
            }
            std::string line = item["tag"].get<std::string>() + "=" + item["value"].get<std::string>() + "\n";
            if (List('a').find(line) == std::string::npos && List('b').find(line) == std::string::npos)
                ADD_FAILURE() << line;
            seen.insert(List('a').find(line) != std::string::npos   ? 'a'
                        : List('b').find(line) != std::string::npos ? 'b'
                                                                    : '?');
        }
        return seen.size() == 1 ? *seen.begin() : '?';
    }

    std::string dir_;
    std::string device_;
};

// Every catalogue item in both schemes, each read back verified through a new agent; the
// factory record and a test result through the same agent.
TEST_F(AgentWrites, EveryItemIsProvisionedAndReadBackOnDevicesOfBothVersions)
{
    for (int version : {1, 2}) {
        SCOPED_TRACE("service version " + std::to_string(version));
        Init(version);
        ToolRun run = Station({"provision", "--key", dir_ + "/private.pem", "--from", "-"}, "", List('a'));
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        const nlohmann::json doc = run.Json();
        ASSERT_EQ(doc["items"].size(), kItems.size());
        for (const auto &item : doc["items"]) {
            EXPECT_EQ(item["status"], "verified") << item;
            EXPECT_EQ(item["scheme"], version == 2 ? "pss" : "pkcs1") << item;
        }
        EXPECT_EQ(Variant(), 'a') << Station({"read", "--all"}).out;
        EXPECT_EQ(ReadAll(device_ + "/nv/193"), "0123456789AC") << "the agent wrote MACWLAN's NV copy";

        ASSERT_EQ(Station({"record", "set", "--key", dir_ + "/private.pem", "MCFLAG", "0c0d"}).status, 0);
        ASSERT_EQ(Station({"record", "set", "--key", dir_ + "/private.pem", "--offset", "8", "50415353"}).status, 0);
        ASSERT_EQ(Station({"test-result", "set", "--key", dir_ + "/private.pem", "TMMI", "FAIL"}).status, 0);
        EXPECT_EQ(Station({"test-result", "set", "--key", dir_ + "/private.pem", "MSPES", "again"}).status, 1)
            << "a verified record needs --replace";
        ASSERT_EQ(Station({"test-result", "set", "--key", dir_ + "/private.pem", "--replace", "MSPES", "again"}).status,
                  0);
        EXPECT_EQ(Facdata({"record", "get", "--json", "--device", device_, "MCFLAG"}).Json()["hex"],
                  "0c0d000000000000");
        EXPECT_EQ(Facdata({"record", "get", "--json", "--device", device_, "--offset", "8"}).Json()["hex"],
                  "5041535300000000");
        EXPECT_EQ(ReadAll(device_ + "/nv/192"), "FAIL");
        EXPECT_EQ(ReadAll(device_ + "/oeminfo/204.7"), "again");
    }
}

// A stranger's key fails the key check: nothing is signed for the device and not one
// byte of its folder changes, whatever the batch would have held.
TEST_F(AgentWrites, AStrangersKeyIsRefusedWithTheFolderUnchanged)
{
    Init(2);
    ASSERT_EQ(Station({"provision", "--key", dir_ + "/private.pem", "MACBT", "0123456789AB"}).status, 0);
    auto before = Files(device_);
    for (const std::vector<std::string> &items :
         {std::vector<std::string> {"SN", "SN00000000000001"}, std::vector<std::string> {"MACBT", "0123456789AC"}}) {
        std::vector<std::string> args {"provision", "--replace", "--key", dir_ + "/stranger.pem"};
        args.insert(args.end(), items.begin(), items.end());
        ToolRun run = Station(args);
        EXPECT_EQ(run.status, 1) << run.out;
        EXPECT_NE(run.Json()["error"].get<std::string>().find("the key is not this device's"), std::string::npos)
            << run.out;
        EXPECT_NE(run.Json()["error"].get<std::string>().find("nothing was written"), std::string::npos);
        EXPECT_EQ(Files(device_), before);
    }
}

// Over the protocol itself: a write needs a key check of its own session that verified,
// each challenge is used once, and a signature of an earlier challenge does not pass.
TEST_F(AgentWrites, AWriteNeedsAKeyCheckOfItsSessionAndAChallengeServesOnce)
{
    Init(2);
    facdata::AgentLink link(facdata::agent::InProcessAgent({device_, "", 1}));
    const TestKey &key = TestKey::Shared();
    auto challenge = [&] {
        Bytes nonce(facdata::kNonceLen, 7);
        facdata::wire::Json answer = link.Call("challenge", {{"nonce", facdata::wire::Hex(nonce)}});
        return *zuvfactory::DecodeHex(answer["challenge"].get<std::string>());
    };
    auto check = [&](const Bytes &signature) {
        return link.Call("key-check", {{"scheme", "pss"}, {"signature", facdata::wire::Hex(signature)}})["verified"]
            .get<bool>();
    };
    uint8_t batches = 0;
    auto write = [&] {
        Bytes batch(16, ++batches);
        facdata::wire::Json item = {
            {"tag", "SN"}, {"value", facdata::wire::Hex(ToBytes("SN00000000000001"))}, {"record", "00"}};
        return link.Call("write", {{"batch", facdata::wire::Hex(batch)}, {"replace", false}, {"items", {item}}});
    };
    auto refused = [&](const std::function<void()> &call, const char *says) {
        try {
            call();
            ADD_FAILURE() << "not refused: " << says;
        } catch (const facdata::Failure &e) {
            EXPECT_NE(e.message.find(says), std::string::npos) << e.message;
        }
    };
    refused(write, "no key check of this session verified");
    EXPECT_FALSE(check(TestKey::Other().SignPss(challenge()))) << "a stranger's signature";
    refused(write, "no key check of this session verified");
    refused([&] { check(Bytes(256, 0)); }, "no challenge is open");

    // A signature of a challenge that a later one replaced.
    Bytes earlier = key.SignPss(challenge());
    challenge();
    EXPECT_FALSE(check(earlier)) << "a signature of an earlier challenge";
    refused(write, "no key check of this session verified");

    // A signature that verified, replayed: its challenge is gone, and a new one is another.
    Bytes signature = key.SignPss(challenge());
    EXPECT_TRUE(check(signature));
    refused([&] { check(signature); }, "no challenge is open");
    challenge();
    EXPECT_FALSE(check(signature)) << "a replayed signature";

    // The check that verified lets the write through to the read-back, which refuses a
    // record that is none: rolled back, the items as they were.
    auto before = Items(device_);
    facdata::wire::Json answer = write();
    EXPECT_EQ(answer["outcome"], "rolled back") << answer;
    EXPECT_EQ(answer["items"][0]["readBack"], "refused") << answer;
    EXPECT_EQ(Items(device_), before);
    EXPECT_EQ(link.Call("batch", {{"batch", facdata::wire::Hex(Bytes(16, batches))}})["outcome"], "rolled back");
    EXPECT_EQ(link.Call("batch", {{"batch", facdata::wire::Hex(Bytes(16, 0xEE))}})["outcome"], "unknown");
}

// A state folder whose lock cannot be made: the agent starts (it may still read), and a
// write is answered "failed" with the folder and the reason, not "busy", which would have
// the station retry a write that cannot succeed. sysfs lets no one create a file in its
// folders, root included (for whom a read-only folder would still be writable): the same
// refusal, EACCES (EROFS where sysfs is mounted read-only), as a read-only folder's.
TEST_F(AgentWrites, AStateFolderThatCannotBeWrittenFailsAWriteNamingTheFolder)
{
    const std::string state = "/sys/kernel";
    if (!fs::is_directory(state)) GTEST_SKIP() << "no sysfs here";
    Init(2);
    AgentCalls call({device_, state, 0.2});
    ASSERT_TRUE(call.CheckKey());
    auto before = Items(device_);
    facdata::wire::Json item = {
        {"tag", "SN"}, {"value", facdata::wire::Hex(ToBytes("SN00000000000001"))}, {"record", "00"}};
    facdata::wire::Json answer =
        call({{"op", "write"}, {"batch", std::string(32, 'e')}, {"replace", false}, {"items", {item}}});
    EXPECT_EQ(answer["ok"], false) << answer;
    EXPECT_EQ(answer["error"]["code"], "failed") << answer;
    std::string message = answer["error"].value("message", std::string());
    EXPECT_NE(message.find(state), std::string::npos) << message;
    EXPECT_TRUE(message.find("Permission denied") != std::string::npos ||
                message.find("Read-only file system") != std::string::npos)
        << message;
    EXPECT_EQ(Items(device_), before);
}

// Each write the agent will not do is answered with the protocol's code for it, over a
// session whose key check verified: "refused" for a request it will not serve (a batch id
// the device has seen, committed or rolled back, among them), "busy" for a lock another
// session holds; and not one item changes.
TEST_F(AgentWrites, EachWriteItWillNotDoIsAnsweredWithItsCode)
{
    Init(2);
    ToolRun provision = Station({"provision", "--key", dir_ + "/private.pem", "SN", "SN00000000000001"});
    ASSERT_EQ(provision.status, 0) << provision.out;
    const std::string committed = provision.Json().value("batch", "");
    ASSERT_EQ(committed.size(), 32u) << provision.out;
    AgentCalls call({device_, "", 0.2});
    auto write = [&](const std::string &batch, const std::string &tag, const std::string &value, bool replace) {
        facdata::wire::Json item = {{"tag", tag}, {"value", facdata::wire::Hex(ToBytes(value))}, {"record", "00"}};
        return call({{"op", "write"}, {"batch", batch}, {"replace", replace}, {"items", {item}}});
    };
    const std::string fresh(32, 'c');
    EXPECT_EQ(write(fresh, "MACBT", "0123456789AB", false)["error"]["code"], "refused") << "without a key check";
    EXPECT_EQ(call({{"op", "key-check"}, {"scheme", "pss"}, {"signature", std::string(512, '0')}})["error"]["code"],
              "refused")
        << "a key check without a challenge";
    ASSERT_TRUE(call.CheckKey());
    // A record that is none: read back refused, rolled back.
    const std::string rolledBack(32, 'b');
    ASSERT_EQ(write(rolledBack, "MACBT", "0123456789AB", false)["outcome"], "rolled back");

    const auto before = Items(device_);
    const struct {
        const char *name;
        std::string batch, tag, value;
        bool replace;
        const char *code;
    } cases[] = {
        {"a tag outside the catalogue", fresh, "NOPE", "1", false, "refused"},
        {"a verified item without replace", fresh, "SN", "SN00000000000002", false, "refused"},
        {"a batch id the device committed", committed, "MACBT", "0123456789AB", true, "refused"},
        {"a batch id the device rolled back", rolledBack, "MACBT", "0123456789AB", true, "refused"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        facdata::wire::Json answer = write(c.batch, c.tag, c.value, c.replace);
        EXPECT_EQ(answer["ok"], false) << answer;
        EXPECT_EQ(answer["error"]["code"], c.code) << answer;
        EXPECT_EQ(Items(device_), before);
    }
    // Another session's lock, held past the wait.
    int fd = ::open((device_ + "/facdata.lock").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_SH | LOCK_NB), 0);
    EXPECT_EQ(write(fresh, "MACBT", "0123456789AB", false)["error"]["code"], "busy");
    ::close(fd);
    EXPECT_EQ(Items(device_), before);
    // The fresh id was refused, not used: it is still the device's to take.
    EXPECT_EQ(write(fresh, "MACBT", "0123456789AB", false)["outcome"], "rolled back");
}

// The transport closed inside a write's frame: the agent writes nothing and ends.
TEST_F(AgentWrites, AWriteFrameCutShortWritesNothing)
{
    Init(2);
    auto before = Items(device_);
    facdata::wire::Json write = {
        {"v", 1},          {"id", 1},
        {"op", "write"},   {"batch", std::string(32, 'a')},
        {"replace", true}, {"items", {{{"tag", "SN"}, {"value", "00"}, {"record", std::string(4000, 'a')}}}}};
    Bytes frame = facdata::wire::EncodeFrame(write);
    std::string half(frame.begin(), frame.begin() + static_cast<long>(frame.size() / 2));
    ProgramRun run = RunProgram({FACDATA_AGENT_PATH, "--device", device_}, {}, half);
    EXPECT_NE(run.status, 0);
    EXPECT_EQ(Items(device_), before);
    EXPECT_FALSE(fs::exists(device_ + "/facdata.journal"));
}

// The agent killed after each step of a batch of every item (journal, each service write,
// outcome): the station's write gets no answer, it connects once more, the new agent's
// start recovers the batch and says so, and `batch` tells the station the outcome. Every
// item is then all old or all new.
TEST_F(AgentWrites, AnAgentKilledAtAnyStepLeavesOneWholeBatchAndTellsItsOutcome)
{
    Init(2);
    ASSERT_EQ(Station({"provision", "--key", dir_ + "/private.pem", "--from", "-"}, "", List('a')).status, 0);
    // The items, MACWLAN's NV copy, then the outcome.
    const size_t writes = kItems.size() + 1;
    const std::string marker = dir_ + "/started";
    char held = 'a';
    for (size_t crashAfter = 0; crashAfter <= writes + 1; ++crashAfter) {
        SCOPED_TRACE("killed after step " + std::to_string(crashAfter));
        fs::remove(marker);
        // The first agent is the one killed; the station's second connection gets a plain one.
        std::string agent = std::string(FACDATA_AGENT_PATH) + " --device " + device_;
        std::string connect = "sh -c 'if [ -e " + marker + " ]; then exec " + agent + "; fi; touch " + marker +
                              "; FACDATA_TEST_CRASH_AFTER=" + std::to_string(crashAfter) + " exec " + agent + "'";
        char next = held == 'a' ? 'b' : 'a';
        auto before = Items(device_);
        ToolRun run =
            Station({"provision", "--replace", "--key", dir_ + "/private.pem", "--from", "-"}, connect, List(next));
        const nlohmann::json doc = run.Json();
        bool committed = crashAfter > writes;
        EXPECT_EQ(doc["outcome"], committed ? "committed" : "rolled back") << run.out << run.err;
        EXPECT_EQ(run.status, committed ? 0 : 1);
        EXPECT_NE(doc.value("batch", std::string()), "") << "the batch is named";
        EXPECT_EQ(doc["recovery"]["action"], committed ? "completed" : "rolled back") << run.out;
        EXPECT_EQ(doc["recovery"]["items"], writes);
        if (!committed) {
            EXPECT_EQ(doc["recovery"]["putBack"], crashAfter);
            EXPECT_EQ(Items(device_), before) << "a rolled-back batch left an item changed";
        } else {
            held = next;
        }
        EXPECT_FALSE(fs::exists(device_ + "/facdata.journal"));
        EXPECT_EQ(Variant(), held);
    }
}

// A batch whose read-back fails is put back; the agent killed at each put-back (and after
// the last, before its outcome is recorded) leaves it for the next start, which rolls it
// back: every item holds what it held, and the batch is never taken as committed.
TEST_F(AgentWrites, AnAgentKilledWhileItPutsBackAFailedBatchLeavesItRolledBack)
{
    Init(2);
    const std::string key = dir_ + "/private.pem";
    // MSPES is left empty: the fault below fails every read of it, the station's first look included.
    ASSERT_EQ(Station({"provision", "--key", key, "MACWLAN", "0123456789AC"}).status, 0);
    const auto before = Items(device_);
    const std::string marker = dir_ + "/started";
    // MACWLAN, its NV copy and MSPES are written (3), then put back (4 to 6).
    for (int crashAfter : {4, 5, 6}) {
        SCOPED_TRACE("killed after write " + std::to_string(crashAfter));
        fs::remove(marker);
        // MSPES is a sub-item, whose read-back this fault fails; the station's second
        // connection gets a plain agent.
        std::string connect =
            "sh -c 'if [ -e " + marker + " ]; then exec " + Agent() + "; fi; touch " + marker +
            "; ZUV_SIM_FAIL=OEMINFO_READ_FOR_REUSE FACDATA_TEST_CRASH_AFTER=" + std::to_string(crashAfter) + " exec " +
            Agent() + "'";
        ToolRun run =
            Station({"provision", "--replace", "--key", key, "MACWLAN", "0123456789AD", "MSPES", "new"}, connect);
        const nlohmann::json doc = run.Json();
        EXPECT_EQ(run.status, 1) << run.out << run.err;
        EXPECT_EQ(doc["outcome"], "rolled back") << run.out;
        EXPECT_EQ(doc["recovery"]["action"], "rolled back") << run.out;
        EXPECT_EQ(doc["recovery"]["putBack"], 6 - crashAfter) << run.out;
        EXPECT_EQ(Items(device_), before) << "an item kept the failed batch's record";
        EXPECT_FALSE(fs::exists(device_ + "/facdata.journal"));
        const nlohmann::json held = Station({"read", "MACWLAN", "MSPES"}).Json();
        EXPECT_EQ(held["items"][0]["status"], "verified") << held;
        EXPECT_EQ(held["items"][1]["status"], "absent") << held;
    }
}

// Two devices given one state folder: A's agent is killed inside a batch, and B's agent
// finds A's journal there. It refuses to start, naming the folder, and leaves the journal
// and B's verified records as they are; A's next agent rolls its batch back.
TEST_F(AgentWrites, AnAgentRefusesTheJournalOfAnotherDeviceInAStateFolderTheyShare)
{
    Init(2);
    const std::string other = dir_ + "/device-b";
    const std::string state = dir_ + "/state";
    ToolRun init = Facdata({"init", "--device", other, "--pubkey", dir_ + "/public.pem", "--service-version", "2",
                            "--hun", std::string(64, 'b')});
    ASSERT_EQ(init.status, 0) << init.err;
    auto agentOn = [&](const std::string &device) {
        return std::string(FACDATA_AGENT_PATH) + " --device " + device + " --state " + state;
    };
    ToolRun provisionB =
        Station({"provision", "--key", dir_ + "/private.pem", "MACBT", "0123456789AB", "SN", "SN00000000000001"},
                agentOn(other));
    ASSERT_EQ(provisionB.status, 0) << provisionB.out << provisionB.err;
    const auto itemsB = Items(other);
    const auto itemsA = Items(device_);

    // A's agent killed after its first service write; the station's second connection
    // finds no agent, so the journal stays.
    const std::string marker = dir_ + "/started";
    std::string connect = "sh -c 'if [ -e " + marker + " ]; then exit 3; fi; touch " + marker +
                          "; FACDATA_TEST_CRASH_AFTER=1 exec " + agentOn(device_) + "'";
    ToolRun killed = Station(
        {"provision", "--key", dir_ + "/private.pem", "MACBT", "0123456789AC", "SN", "SN00000000000002"}, connect);
    EXPECT_EQ(killed.status, 1) << killed.out;
    const std::string journal = ReadAll(state + "/facdata.journal");
    ASSERT_NE(journal, "") << "A's batch left no journal";
    // The journal names A by the first 32 bytes of its hun, as A's security service gives them.
    const std::string hunA = ReadAll(device_ + "/security/hun").substr(0, 32);
    EXPECT_EQ(nlohmann::json::parse(journal).value("device", std::string()),
              zuvfactory::HexOf(std::vector<uint8_t>(hunA.begin(), hunA.end())))
        << "the journal does not name A by its hun: " << journal;

    ToolRun refused = Station({"read", "MACBT", "SN"}, agentOn(other));
    EXPECT_EQ(refused.status, 1) << refused.out;
    std::string error = refused.Json().value("error", std::string());
    EXPECT_NE(error.find(state), std::string::npos) << error;
    EXPECT_NE(error.find("another device"), std::string::npos) << error;
    EXPECT_EQ(ReadAll(state + "/facdata.journal"), journal) << "the journal is left in place";
    EXPECT_EQ(Items(other), itemsB);
    ToolRun readB = Facdata({"read", "--json", "--device", other, "MACBT", "SN"});
    EXPECT_EQ(readB.status, 0) << readB.out;
    const nlohmann::json docB = readB.Json();
    EXPECT_EQ(docB["items"].size(), 2u) << readB.out;
    for (const auto &item : docB["items"]) EXPECT_EQ(item["status"], "verified") << item;

    ToolRun recovered = Station({"read", "MACBT"}, agentOn(device_));
    EXPECT_EQ(recovered.Json()["recovery"]["action"], "rolled back") << recovered.out << recovered.err;
    EXPECT_FALSE(fs::exists(state + "/facdata.journal"));
    EXPECT_EQ(Items(device_), itemsA);
}

// A write without an answer whose batch the station cannot ask after: unknown, a failure
// naming the batch; the device's next agent rolls it back all the same.
TEST_F(AgentWrites, ABatchThatCannotBeAskedAfterIsUnknownAndNamed)
{
    Init(2);
    ASSERT_EQ(Station({"provision", "--key", dir_ + "/private.pem", "MACBT", "0123456789AB"}).status, 0);
    auto before = Items(device_);
    const std::string marker = dir_ + "/started";
    std::string agent = std::string(FACDATA_AGENT_PATH) + " --device " + device_;
    std::string connect = "sh -c 'if [ -e " + marker + " ]; then exit 3; fi; touch " + marker +
                          "; FACDATA_TEST_CRASH_AFTER=1 exec " + agent + "'";
    ToolRun run = Station(
        {"provision", "--replace", "--key", dir_ + "/private.pem", "MACBT", "0123456789AC", "SN", "SN00000000000001"},
        connect);
    EXPECT_EQ(run.status, 1) << run.out;
    const nlohmann::json doc = run.Json();
    EXPECT_EQ(doc["outcome"], "unknown") << run.out;
    std::string batch = doc.value("batch", std::string());
    ASSERT_EQ(batch.size(), 32u) << run.out;
    EXPECT_NE(doc["error"].get<std::string>().find(batch), std::string::npos) << run.out;
    EXPECT_EQ(Station({"read", "MACBT"}).Json()["recovery"]["action"], "rolled back");
    EXPECT_EQ(Items(device_), before);
}

// The station killed at random points of a provision over --connect: the agent on the
// device finishes or rolls back whatever reached it, and the next start finds every item
// all old or all new.
TEST_F(AgentWrites, AStationKilledAnywhereLeavesOneWholeBatch)
{
    Init(2);
    ASSERT_EQ(Station({"provision", "--key", dir_ + "/private.pem", "--from", "-"}, "", List('a')).status, 0);
    unsigned seed = std::random_device {}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> delay(0, 400);
    const std::string list = dir_ + "/list";
    for (int round = 0; round < 8; ++round) {
        int ms = delay(random);
        SCOPED_TRACE("killed after " + std::to_string(ms) + " ms");
        WriteAll(list, List(round % 2 == 0 ? 'b' : 'a'));
        std::vector<std::string> args {FACDATA_PATH, "provision",           "--replace", "--connect", Agent(),
                                       "--key",      dir_ + "/private.pem", "--from",    list};
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::vector<char *> argv;
            for (std::string &arg : args) argv.push_back(arg.data());
            argv.push_back(nullptr);
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::unsetenv("ZUV_DEVICE_DIR");
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // The agent, left alone, ends once it has answered what reached it: its lock goes.
        bool free = false;
        for (int i = 0; i < 200 && !free; ++i) {
            int fd = ::open((device_ + "/facdata.lock").c_str(), O_RDWR | O_CLOEXEC);
            free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
            if (fd >= 0) ::close(fd);
            if (!free) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_TRUE(free) << "the agent did not end";
        char variant = Variant();
        EXPECT_TRUE(variant == 'a' || variant == 'b') << variant;
        EXPECT_FALSE(fs::exists(device_ + "/facdata.journal"));
    }
}

}  // namespace
}  // namespace zuvtest
