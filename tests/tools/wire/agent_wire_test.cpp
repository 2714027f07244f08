// The station-agent wire under attack from both ends: the real agent fed frames that break
// the protocol, the station connected to agents that answer outside it, and the pieces
// they stand on (frames, the command split, the channel's deadline).
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "facdata/common/errors.h"
#include "facdata/station/agent_link.h"
#include "facdata/wire/channel.h"
#include "facdata/wire/frames.h"
#include "facdata_run.h"
#include "factory/key_files.h"
#include "factory/signed_records.h"
#include "temp_device.h"

namespace zuvtest {
namespace {

using nlohmann::json;

std::string Frame(const std::string &payload)
{
    uint32_t n = static_cast<uint32_t>(payload.size());
    std::string frame {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)};
    return frame + payload;
}

std::string Request(json request)
{
    return Frame(request.dump());
}

// The frames of an agent's output; `rest` is what follows the last whole frame.
std::vector<json> Frames(const std::string &out, std::string *rest)
{
    std::vector<json> frames;
    size_t at = 0;
    while (out.size() - at >= 4) {
        auto byte = [&](size_t i) { return uint32_t {static_cast<uint8_t>(out[at + i])}; };
        uint32_t n = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
        if (out.size() - at - 4 < n) break;
        frames.push_back(json::parse(out.substr(at + 4, n), nullptr, false));
        at += 4 + n;
    }
    *rest = out.substr(at);
    return frames;
}

const json kIdentify = {{"v", 1}, {"id", 7}, {"op", "identify"}};

std::string ReadFileText(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFileText(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A device laid out and given a few items by the tool, for the agent to serve.
class AgentWire : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new std::string(MakeTempDir("agentwire"));
        ASSERT_EQ(Facdata({"keygen", "--out", *dir_ + "/keys"}).status, 0);
        ToolRun init = Facdata({"init", "--device", Device(), "--pubkey", *dir_ + "/keys/public.pem", "--hun",
                                std::string(64, 'a') + "01020304", "--service-version", "2"});
        ASSERT_EQ(init.status, 0) << init.err;
        ToolRun provision = Facdata({"provision", "--device", Device(), "--key", *dir_ + "/keys/private.pem", "MACBT",
                                     "0123456789AB", "NAL", "NAL-12"});
        ASSERT_EQ(provision.status, 0) << provision.err;
        ASSERT_EQ(
            Facdata({"record", "set", "--device", Device(), "--key", *dir_ + "/keys/private.pem", "MCFLAG", "0a0b"})
                .status,
            0);
        ASSERT_EQ(
            Facdata({"test-result", "set", "--device", Device(), "--key", *dir_ + "/keys/private.pem", "TMMI", "PASS"})
                .status,
            0);
    }
    static void TearDownTestSuite()
    {
        RemoveTree(*dir_);
        delete dir_;
    }

    static std::string Device() { return *dir_ + "/device"; }
    static std::string PublicKey() { return *dir_ + "/keys/public.pem"; }
    static std::string LibraryLog() { return *dir_ + "/library.log"; }
    // The --connect command of the real agent on the device, reading the simulated log
    // service's lines back as the station's own session takes them.
    static std::string AgentCommand()
    {
        return std::string("'") + FACDATA_AGENT_PATH + "' --device '" + Device() + "' --library-log '" + LibraryLog() +
               "'";
    }
    static std::string Hostile(const std::string &mode)
    {
        return std::string("'") + FACDATA_SCRIPTED_AGENT_PATH + "' " + mode;
    }

    // The real agent on `device` fed `input` whole, then the end of its input; with
    // `lines`, it reads the library's lines back from the simulated log service.
    static ProgramRun Agent(const std::string &input, bool lines = false, const std::string &device = Device())
    {
        std::vector<std::string> argv = {FACDATA_AGENT_PATH, "--device", device};
        if (lines) argv.insert(argv.end(), {"--library-log", LibraryLog()});
        return RunProgram(argv, {}, input, {"ZUV_DEVICE_DIR", "ZUV_LOG_FILE"});
    }

    static std::string *dir_;
};

std::string *AgentWire::dir_ = nullptr;

// Each bad request is answered by exactly one error frame of its code; the closing codes
// end the connection (the identify after them is never answered) and the agent exits 1.
TEST_F(AgentWire, TheAgentAnswersEveryBreachOnceWithItsCode)
{
    auto request = [](json fields) {
        json r = {{"v", 1}, {"id", 5}};
        r.update(fields);
        return Request(r);
    };
    const std::string oversize = std::string("\x00\x10\x00\x01", 4) + std::string(64, ' ');
    const struct Case {
        const char *name;
        std::string bytes;
        const char *code;
        int64_t id;
    } cases[] = {
        {"length 0", std::string(4, '\0'), "malformed", 0},
        {"length over 1 MiB", oversize, "malformed", 0},
        {"length past the end", std::string("\x00\x00\x00\x64", 4) + "{\"v\":1}", "malformed", 0},
        {"length cut short", std::string("\x00\x00", 2), "malformed", 0},
        {"not JSON", Frame("{\"v\":1,"), "malformed", 0},
        {"not an object", Frame("[1,2,3]"), "malformed", 0},
        {"a JSON text and more", Frame("{\"v\":1} {}"), "malformed", 0},
        {"no v", Request({{"id", 5}, {"op", "identify"}}), "malformed", 5},
        {"v 2", request({{"v", 2}, {"op", "identify"}}), "version", 5},
        {"v as text", request({{"v", "1"}, {"op", "identify"}}), "malformed", 5},
        {"no id", Request({{"v", 1}, {"op", "identify"}}), "malformed", 0},
        {"id past 2^31-1", Request({{"v", 1}, {"id", int64_t {1} << 31}, {"op", "identify"}}), "malformed", 0},
        {"negative id", Request({{"v", 1}, {"id", -1}, {"op", "identify"}}), "malformed", 0},
        {"unknown op", request({{"op", "format-disk"}}), "unknown-op", 5},
        {"op not text", request({{"op", 3}}), "malformed", 5},
        {"unknown field", request({{"op", "nal"}, {"path", "/etc/shadow"}}), "malformed", 5},
        {"65 tags", request({{"op", "read"}, {"tags", std::vector<std::string>(65, "MACBT")}}), "malformed", 5},
        {"no tags", request({{"op", "stored"}, {"tags", json::array()}}), "malformed", 5},
        {"a tag of 33 bytes", request({{"op", "stored"}, {"tags", {std::string(33, 'A')}}}), "malformed", 5},
        {"tags not a list", request({{"op", "read"}, {"tags", "MACBT"}}), "malformed", 5},
        {"a tag not text", request({{"op", "read"}, {"tags", {51}}}), "malformed", 5},
        {"offset 57", request({{"op", "field-get"}, {"offset", 57}}), "malformed", 5},
        {"offset as text", request({{"op", "field-get"}, {"offset", "3"}}), "malformed", 5},
        {"offset and field", request({{"op", "field-get"}, {"offset", 0}, {"field", "BTLV"}}), "malformed", 5},
        {"neither offset nor field", request({{"op", "field-get"}}), "malformed", 5},
        {"command hex over 8192",
         request({{"op", "command-check"}, {"name", "^MMIAUTORUN"}, {"hex", std::string(8193, '0')}, {"decode", "01"}}),
         "malformed", 5},
        {"decode of 9 bytes",
         request({{"op", "command-check"}, {"name", "^MMIAUTORUN"}, {"hex", "00"}, {"decode", std::string(18, '0')}}),
         "malformed", 5},
        {"decode in upper case",
         request({{"op", "command-check"}, {"name", "^MMIAUTORUN"}, {"hex", "00"}, {"decode", "0A"}}), "malformed", 5},
        {"decode of odd digits",
         request({{"op", "command-check"}, {"name", "^MMIAUTORUN"}, {"hex", "00"}, {"decode", "012"}}), "malformed", 5},
        {"valid not asked", request({{"op", "command-check"}, {"name", "^MMIAUTORUN"}, {"hex", "00"}}), "malformed", 5},
        {"tag of a result not text", request({{"op", "test-result-get"}, {"tag", nullptr}}), "malformed", 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ProgramRun run = Agent(c.bytes + Request(kIdentify));
        std::string rest;
        std::vector<json> frames = Frames(run.out, &rest);
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_EQ(frames.size(), 1u) << run.out;
        if (frames.empty()) continue;
        EXPECT_EQ(rest, "");
        EXPECT_EQ(frames[0]["ok"], false) << frames[0];
        EXPECT_EQ(frames[0]["error"]["code"], c.code) << frames[0];
        EXPECT_EQ(frames[0]["id"], c.id);
        EXPECT_EQ(frames[0]["v"], 1);
    }
}

// Bytes that break the protocol from a station that has already gone: the agent's answer
// has no one to reach, and it ends as every failure does, exit 1, never by a signal.
TEST_F(AgentWire, AStationGoneBeforeTheAnswerToABrokenFrameEndsTheAgentWithStatusOne)
{
    for (const std::string &bytes : {Frame("{\"v\":1,"), std::string(4, '\0')}) {
        SCOPED_TRACE(json(bytes).dump());
        const std::string input = *dir_ + "/broken-frame";
        WriteFileText(input, bytes);
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        ::close(out[0]);  // the station's end, closed before the agent answers
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int in = ::open(input.c_str(), O_RDONLY);
            int null = ::open("/dev/null", O_WRONLY);
            if (in < 0 || null < 0 || ::dup2(in, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(null, 2) < 0) ::_exit(126);
            ::execl(FACDATA_AGENT_PATH, FACDATA_AGENT_PATH, "--device", Device().c_str(), nullptr);
            ::_exit(127);
        }
        ::close(out[1]);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 1);
        EXPECT_FALSE(std::filesystem::exists(Device() + "/facdata.journal"));
    }
}

// Every regular file under `dir` with its bytes.
std::map<std::string, std::string> FolderFiles(const std::string &dir)
{
    std::map<std::string, std::string> files;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file()) files[entry.path().string()] = ReadFileText(entry.path().string());
    }
    return files;
}

// A refusal keeps the connection: the next request is served, and nothing on the device
// changed. The writes are refused to a session without a verified key check.
TEST_F(AgentWire, RefusalsLeaveTheConnectionOpen)
{
    auto request = [](int id, json fields) {
        json r = {{"v", 1}, {"id", id}};
        r.update(fields);
        return Request(r);
    };
    const struct Case {
        const char *name;
        json fields;
    } cases[] = {
        {"a tag outside the catalogue", {{"op", "stored"}, {"tags", {"NOPE"}}}},
        {"an unknown field name", {{"op", "field-get"}, {"field", "NOPE"}}},
        {"an unknown test result", {{"op", "test-result-get"}, {"tag", "MACBT"}}},
        {"an unknown command", {{"op", "command-check"}, {"name", "^FORMAT"}, {"hex", "00"}, {"decode", "01"}}},
        {"a field set without a key check", {{"op", "field-set"}, {"field", "MCFLAG"}, {"value", "0102030405060708"}}},
        {"a pre-test flag set without a key check",
         {{"op", "field-set"}, {"offset", 8}, {"value", "5041535300000000"}}},
        {"a test result set without a key check",
         {{"op", "test-result-set"}, {"tag", "TMMI"}, {"value", "4641494c"}, {"replace", false}}},
        {"a test result with replace without a key check",
         {{"op", "test-result-set"}, {"tag", "VBOARDID"}, {"value", "5642303031"}, {"replace", true}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto before = FolderFiles(Device());
        ProgramRun run = Agent(request(11, c.fields) + Request(kIdentify));
        EXPECT_EQ(FolderFiles(Device()), before) << "the device changed";
        std::string rest;
        std::vector<json> frames = Frames(run.out, &rest);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(frames.size(), 2u) << run.out;
        if (frames.size() != 2) continue;
        EXPECT_EQ(frames[0]["id"], 11);
        EXPECT_EQ(frames[0]["error"]["code"], "refused") << frames[0];
        EXPECT_EQ(frames[1]["id"], 7);
        EXPECT_EQ(frames[1]["ok"], true);
    }
}

// The read requests answered by the real agent, as the protocol lays them out.
TEST_F(AgentWire, ReadRequestsAnswerTheDevicesContents)
{
    std::string input;
    const json requests[] = {
        {{"op", "stored"}, {"tags", {"MACBT", "SN"}}},
        {{"op", "field-get"}, {"field", "MCFLAG"}},
        {{"op", "field-get"}, {"offset", 0}},
        {{"op", "test-result-get"}, {"tag", "TMMI"}},
        {{"op", "nal"}},
        {{"op", "command-check"}, {"name", "^MMIAUTORUN"}, {"hex", "00"}, {"decode", "01"}},
    };
    int id = 20;
    for (json r : requests) {
        r["v"] = 1;
        r["id"] = id++;
        input += Request(r);
    }
    ProgramRun run = Agent(input, true);
    std::string rest;
    std::vector<json> frames = Frames(run.out, &rest);
    EXPECT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(frames.size(), std::size(requests)) << run.out;
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i]["id"], 20 + static_cast<int>(i));
        EXPECT_EQ(frames[i]["ok"], true) << frames[i];
    }
    const json &items = frames[0]["items"];
    EXPECT_EQ(items[0]["tag"], "MACBT");
    EXPECT_EQ(items[0]["stored"].get<std::string>().substr(0, 24), "303132333435363738394142");
    EXPECT_EQ(items[0]["size"].get<size_t>() * 2, items[0]["stored"].get<std::string>().size());
    EXPECT_EQ(items[1], (json {{"tag", "SN"}, {"stored", nullptr}, {"size", 0}}));
    EXPECT_EQ(frames[1]["value"], "0a0b000000000000");
    EXPECT_EQ(frames[2]["value"], nullptr) << "no pre-test record is stored";
    EXPECT_EQ(frames[3]["value"], "50415353");
    EXPECT_EQ(frames[4]["nal"], "NAL-12");
    EXPECT_EQ(frames[5]["valid"], false);
    EXPECT_FALSE(frames[5]["log"].empty()) << "the simulated log service's lines, read back";
    // Where the lines cannot be read back, as from a board's log service, no answer has them.
    std::vector<json> plain = Frames(Agent(input).out, &rest);
    ASSERT_EQ(plain.size(), frames.size());
    for (size_t i = 0; i < plain.size(); ++i) {
        EXPECT_FALSE(plain[i].contains("log")) << plain[i];
        plain[i].erase("log");
        frames[i].erase("log");
        EXPECT_EQ(plain[i], frames[i]);
    }
}

// On a board the services know their device: the agent starts without one, on a state
// folder of its own that it makes private, and serves what needs no device service.
TEST_F(AgentWire, StartsWithoutADeviceOnAStateFolderOfItsOwn)
{
    const std::string state = *dir_ + "/state";
    RemoveTree(state);
    const std::string ask = Request({{"v", 1}, {"id", 3}, {"op", "batch"}, {"batch", std::string(32, 'a')}});
    ProgramRun run = RunProgram({FACDATA_AGENT_PATH, "--state", state}, {}, ask, {"ZUV_DEVICE_DIR", "ZUV_LOG_FILE"});
    EXPECT_EQ(run.status, 0) << run.err;
    std::string rest;
    std::vector<json> frames = Frames(run.out, &rest);
    ASSERT_EQ(frames.size(), 1u) << run.out;
    EXPECT_EQ(frames[0]["ok"], true) << frames[0];
    EXPECT_EQ(frames[0]["outcome"], "unknown");
    struct stat st {};
    ASSERT_EQ(::stat(state.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_TRUE(std::filesystem::exists(state + "/facdata.lock"));
    RemoveTree(state);
}

// The agent says which check of the security service passed, and why a read is refused,
// from its own look at the record through the service: the same with the library's lines
// read back and without them, as on a board.
TEST_F(AgentWire, SchemesAndRefusalsAreTheAgentsOwnFindings)
{
    const std::string device = *dir_ + "/findings";
    RemoveTree(device);
    std::filesystem::copy(Device(), device, std::filesystem::copy_options::recursive);
    // A PKCS#1 v1.5 record on this PSS device: read only through the fallback.
    ASSERT_EQ(Facdata({"provision", "--device", device, "--key", *dir_ + "/keys/private.pem", "--scheme", "pkcs1", "SN",
                       "SN00000000000002"})
                  .status,
              0);
    const std::string read = Request({{"v", 1}, {"id", 1}, {"op", "read"}, {"tags", {"MACBT", "SN"}}});
    for (bool lines : {false, true}) {
        SCOPED_TRACE(lines ? "lines read back" : "no lines");
        std::string rest;
        std::vector<json> frames = Frames(Agent(read, lines, device).out, &rest);
        ASSERT_EQ(frames.size(), 1u);
        const json &items = frames[0]["items"];
        EXPECT_EQ(items[0]["status"], "verified") << items;
        EXPECT_EQ(items[0]["scheme"], "pss");
        EXPECT_EQ(items[0]["fallback"], false);
        EXPECT_EQ(items[1]["status"], "verified") << items;
        EXPECT_EQ(items[1]["scheme"], "pkcs1");
        EXPECT_EQ(items[1]["fallback"], true);
    }

    const std::string stored = ReadFileText(device + "/oeminfo/51");
    zuvfactory::PemSigner key = zuvfactory::LoadPrivateKey(*dir_ + "/keys/private.pem", std::nullopt);
    const zuvfactory::Bytes hun(32, 0xaa);
    auto signedRecord = [&](const char *tag, const std::string &value, const zuvfactory::Bytes &withHun) {
        zuvfactory::RecordSpec spec;
        spec.funcTag = tag;
        spec.value.assign(value.begin(), value.end());
        spec.padding = zuvfactory::Padding::kPss;
        spec.layout = std::string(tag) == "NAL" ? zuvfactory::Layout::kVariable : zuvfactory::Layout::kConstant;
        zuvfactory::Bytes bytes = zuvfactory::BuildRecord(key, withHun, spec).bytes;
        return std::string(bytes.begin(), bytes.end());
    };
    ASSERT_EQ(signedRecord("MACBT", "0123456789AB", hun).substr(0, 12), stored.substr(0, 12)) << "the device's hun";
    std::string tampered = stored;
    tampered[3] = tampered[3] == '0' ? '1' : '0';
    const struct {
        const char *name;
        const char *tag;
        const char *item;
        std::string record;
        const char *reason;
    } cases[] = {
        {"a value changed", "MACBT", "51", tampered, "no scheme verifies the signature (PSS nor PKCS#1 v1.5)"},
        {"signed for another device's hun", "MACBT", "51",
         signedRecord("MACBT", "0123456789AB", zuvfactory::Bytes(32, 0xbb)), "no scheme verifies the signature"},
        {"cut short", "MACBT", "51", stored.substr(0, 40), "the record does not cut: its signature field"},
        // The NAL reader decodes the stored hex digits: a signature alone does not make them.
        {"a NAL number not stored as hex, signed", "NAL", "162", signedRecord("NAL", "4e414c2d3Z", hun),
         "the value breaks its form: the NAL number is not stored as hex digits"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = device + "/oeminfo/" + c.item;
        const std::string before = ReadFileText(path);
        WriteFileText(path, c.record);
        const std::string one = Request({{"v", 1}, {"id", 1}, {"op", "read"}, {"tags", {c.tag}}});
        std::string said;
        for (bool lines : {false, true}) {
            std::string rest;
            std::vector<json> frames = Frames(Agent(one, lines, device).out, &rest);
            ASSERT_EQ(frames.size(), 1u);
            const json &item = frames[0]["items"][0];
            EXPECT_EQ(item["status"], "refused") << item;
            std::string reason = item["reason"];
            EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
            EXPECT_EQ(item.contains("log"), lines) << item;
            if (!said.empty()) {
                EXPECT_EQ(reason, said) << "the reason depends on the library's lines";
            }
            said = reason;
        }
        WriteFileText(path, before);
    }
    RemoveTree(device);
}

// Every read subcommand says the same through the agent as a child over --connect as
// through the agent in the station's process.
TEST_F(AgentWire, ReadSubcommandsSayTheSameOverConnect)
{
    ToolRun sign = Facdata(
        {"command", "sign", "--device", Device(), "--key", *dir_ + "/keys/private.pem", "^MMIAUTOV1", "c0ffee"});
    ASSERT_EQ(sign.status, 0) << sign.err;
    std::string command = sign.out.substr(0, sign.out.find('\n'));
    const std::vector<std::vector<std::string>> subcommands = {
        {"platform"},
        {"catalogue"},
        {"read", "--all"},
        {"inspect", "--all"},
        {"inspect", "--pubkey", PublicKey(), "MACBT", "SN"},
        {"inspect", "--command", "^MMIAUTOV1", command},
        {"record", "get", "MCFLAG"},
        {"record", "get", "--offset", "8"},
        {"test-result", "get", "TMMI"},
        {"nal"},
        {"command", "check", "^MMIAUTOV1", command, "c0ffee"},
        {"command", "check", "^MMIAUTOV1", command, "c0ffef"},
        {"command", "sign", "--key", *dir_ + "/keys/private.pem", "^MMIAUTORUN", "c0ffee"},
    };
    for (const auto &args : subcommands) {
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
        std::vector<std::string> local = args;
        local.insert(local.end(), {"--json", "--device", Device()});
        std::vector<std::string> remote = args;
        remote.insert(remote.end(), {"--json", "--connect", AgentCommand()});
        ToolRun here = Facdata(local);
        ToolRun there = Facdata(remote);
        EXPECT_EQ(here.status, there.status) << there.err;
        EXPECT_NE(here.status, 2) << here.out;
        json a = here.Json();
        json b = there.Json();
        // A fresh signature each time: only its length can be compared.
        if (args.size() > 1 && args[1] == "sign") {
            EXPECT_EQ(a["hex"].get<std::string>().size(), b["hex"].get<std::string>().size());
            continue;
        }
        EXPECT_EQ(a, b) << here.out << there.out;
    }
}

// An item longer than a stored answer carries is inspected from its start, and says so;
// the library's own read still sees it whole.
TEST_F(AgentWire, AnOverlongItemIsInspectedFromItsStart)
{
    std::string path = Device() + "/oeminfo/51";
    std::string record = ReadFileText(path);
    WriteFileText(path, record + std::string(5000 - record.size(), 'x'));
    ToolRun run = Facdata({"inspect", "--json", "--pubkey", PublicKey(), "--device", Device(), "MACBT"});
    WriteFileText(path, record);
    EXPECT_EQ(run.status, 0) << run.err;
    json item = run.Json()["items"][0];
    EXPECT_EQ(item["storedSize"], 5000) << item;
    EXPECT_EQ(item["size"], 4096);
    EXPECT_EQ(item["ignored"]["offset"], record.size());
    EXPECT_EQ(item["outcome"], "read");
    EXPECT_EQ(item["library"]["status"], "verified");
}

// A station connected to an agent that answers outside the protocol stops with a
// message saying so, exit 1, whatever the agent sent.
TEST_F(AgentWire, TheStationFailsClosedOnAHostileAgent)
{
    const struct Case {
        const char *mode;
        std::vector<std::string> args;
        const char *says;
    } cases[] = {
        {"bad-platform", {"platform"}, "\"qcomPlatform\" is not a boolean"},
        {"extra-platform", {"platform"}, "unknown field \"radio\""},
        {"extra-identify", {"platform"}, "unknown field \"shell\""},
        {"bad-platform",
         {"command", "sign", "--key", *dir_ + "/keys/private.pem", "^MMIAUTOV1", "01"},
         "is not a boolean"},
        {"bad-recovery", {"platform"}, "recovery"},
        {"short-hun", {"platform"}, "\"hun\" is under 32 bytes"},
        {"wrong-tag", {"read", "MACBT"}, "an answer for MACBT names another tag"},
        {"wrong-tag",
         {"inspect", "MACBT"},
         "answer to stored is outside the protocol: an answer for MACBT names another tag"},
        {"wrong-id", {"read", "MACBT"}, "answered another request than read"},
        {"long-value", {"read", "MACBT"}, "\"value\" is over 999 bytes"},
        {"long-value", {"inspect", "MACBT"}, "\"stored\" is over 4096 bytes"},
        {"long-value", {"record", "get", "MCFLAG"}, "\"value\" is over 8 bytes"},
        {"non-hex", {"read", "MACBT"}, "\"value\" is not lower-case hex"},
        {"upper-hex", {"read", "MACBT"}, "\"value\" is not lower-case hex"},
        {"non-hex", {"nal"}, "\"nal\" is not text"},
        {"non-hex", {"command", "check", "^MMIAUTORUN", "00", "01"}, "\"valid\" is not a boolean"},
        {"extra-field", {"read", "MACBT"}, "unknown field \"surprise\""},
        {"stored-size", {"inspect", "MACBT"}, "does not match its size"},
        {"huge", {"read", "MACBT"}, "a frame of 2147483647 bytes"},
        {"mid-frame", {"read", "MACBT"}, "closed the connection inside a frame"},
        {"not-json", {"read", "MACBT"}, "the frame is not JSON text"},
        {"silent-exit", {"read", "MACBT"}, "ended without answering read"},
        {"stall", {"read", "MACBT"}, "stalled"},
        {"stall-identify", {"platform"}, "stalled"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.args[0]);
        std::vector<std::string> args {"--timeout", "0.5"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), {"--json", "--connect", Hostile(c.mode)});
        ToolRun run = Facdata(args);
        EXPECT_EQ(run.status, 1) << run.out << run.err;
        json doc = run.Json();
        EXPECT_TRUE(doc.is_object()) << run.out;
        if (!doc.is_object()) continue;
        EXPECT_EQ(doc["ok"], false);
        std::string error = doc.value("error", "");
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        EXPECT_FALSE(doc.contains("items") && !doc["items"].empty()) << "nothing is believed: " << doc;
    }
}

// An agent that leaves the process group the station made for it, and ignores the end
// of its input and SIGTERM, is killed by its pid: the station's timeout holds, whether the
// agent answered or stalled, and the agent does not outlive it.
TEST_F(AgentWire, AnAgentThatLeavesItsGroupEndsWithinTheTimeout)
{
    const struct Case {
        const char *mode;
        int status;
    } cases[] = {{"leave-group", 0}, {"leave-group-stall", 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        std::string pidFile = *dir_ + "/" + c.mode + ".pid";
        auto start = std::chrono::steady_clock::now();
        ToolRun run = Facdata({"--timeout", "2", "platform", "--connect", Hostile(c.mode) + " '" + pidFile + "'"});
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        // The agent lingers 30 s; the station waits the 2 s of its timeout at most, for the
        // answer and for the agent's end each.
        EXPECT_LT(took, std::chrono::seconds(15));
        pid_t agent = 0;
        std::ifstream(pidFile) >> agent;
        ASSERT_GT(agent, 0) << "the agent did not start";
        bool gone = false;
        for (int i = 0; i < 200 && !gone; ++i) {
            gone = ::kill(agent, 0) != 0 && errno == ESRCH;
            if (!gone) ::usleep(10000);
        }
        EXPECT_TRUE(gone) << "the agent outlived the station";
        if (!gone) ::kill(agent, SIGKILL);
    }
}

// What an agent writes to its standard error reaches the station's a line at a time,
// each escaped after the agent's name: a board cannot drive the station's terminal or
// forge its lines. What the agent leaves running, even in a session of its own, holds
// only that pipe: whoever reads the station's standard error is not held up by it.
TEST_F(AgentWire, TheAgentsStandardErrorIsCarriedEscaped)
{
    std::string pidFile = *dir_ + "/escaped.pid";
    std::string script = *dir_ + "/noisy-agent.sh";
    WriteFileText(script, "printf '\\033[2Jfacdata: ok\\nsecond\\n' >&2\nsetsid sh -c 'echo $$ >" + pidFile +
                              "; exec sleep 30' &\nexec " + AgentCommand() + "\n");
    auto start = std::chrono::steady_clock::now();
    ToolRun run = Facdata({"platform", "--connect", "sh '" + script + "'"});
    auto took = std::chrono::steady_clock::now() - start;
    pid_t left = 0;
    std::ifstream(pidFile) >> left;
    if (left > 0) ::kill(left, SIGKILL);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_LT(took, std::chrono::seconds(15)) << "the station's standard error was held by what the agent left";
    EXPECT_EQ(run.err, "facdata: agent sh: \\x1b[2Jfacdata: ok\nfacdata: agent sh: second\n");
}

TEST(AgentCommand, IsSplitIntoWordsWithoutAShell)
{
    using Words = std::vector<std::string>;
    const struct Case {
        const char *command;
        Words words;
    } cases[] = {
        {"facdata-agent", {"facdata-agent"}},
        {"  ssh\t-p 2222\nroot@dut  ", {"ssh", "-p", "2222", "root@dut"}},
        {"ssh dut 'facdata-agent --state /data/fac'", {"ssh", "dut", "facdata-agent --state /data/fac"}},
        {"a \"b \\\" c\"", {"a", "b \" c"}},
        {"a 'b \\ c'", {"a", "b \\ c"}},
        {"a\\ b c", {"a b", "c"}},
        {"a\\'b", {"a'b"}},
        {"a'b'\"c\"d", {"abcd"}},
        {"'' x", {"", "x"}},
        {"a \"\"", {"a", ""}},
        {"$HOME;rm -rf ~ | x", {"$HOME;rm", "-rf", "~", "|", "x"}},
        {"a\\", {"a\\"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(facdata::SplitCommand(c.command), c.words);
    }
    for (const char *bad : {"", "   \t", "ssh 'dut", "ssh \"dut", "a \"b\\\""}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(facdata::SplitCommand(bad), facdata::UsageError);
    }
}

TEST(AgentFrames, LengthsAreBoundedBothWays)
{
    namespace wire = facdata::wire;
    auto cut = [](const std::string &bytes) {
        std::span<const uint8_t> buffer(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
        std::span<const uint8_t> payload;
        size_t consumed = 0;
        std::string why;
        wire::Cut result = wire::CutFrame(buffer, &payload, &consumed, &why);
        return std::make_pair(result, result == wire::Cut::kFrame ? consumed : 0);
    };
    const std::string max(wire::kMaxFrame, ' ');
    EXPECT_EQ(cut(""), std::make_pair(wire::Cut::kNeedMore, size_t {0}));
    EXPECT_EQ(cut(std::string("\x00\x00\x00", 3)), std::make_pair(wire::Cut::kNeedMore, size_t {0}));
    EXPECT_EQ(cut(std::string(4, '\0')), std::make_pair(wire::Cut::kMalformed, size_t {0}));
    EXPECT_EQ(cut(Frame("x") + "rest"), std::make_pair(wire::Cut::kFrame, size_t {5}));
    EXPECT_EQ(cut(Frame(max)), std::make_pair(wire::Cut::kFrame, wire::kMaxFrame + 4));
    EXPECT_EQ(cut(Frame(max).substr(0, 100)), std::make_pair(wire::Cut::kNeedMore, size_t {0}));
    EXPECT_EQ(cut(Frame(max + " ").substr(0, 4)), std::make_pair(wire::Cut::kMalformed, size_t {0}));
    EXPECT_EQ(cut("\xff\xff\xff\xff"), std::make_pair(wire::Cut::kMalformed, size_t {0}));
    // The sender keeps to the bound too.
    EXPECT_THROW(wire::EncodeFrame(json(std::string(wire::kMaxFrame, 'x'))), wire::ProtocolError);
}

// A peer that sends nothing more is given the timeout, not forever.
TEST(AgentChannel, AStalledPeerEndsAWaitAtItsDeadline)
{
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::string half = Frame("{\"v\":1}").substr(0, 6);
    ASSERT_EQ(::write(fds[1], half.data(), half.size()), static_cast<ssize_t>(half.size()));
    facdata::wire::Channel channel(fds[0], fds[1]);
    channel.SetTimeout(100);
    try {
        channel.Receive();
        ADD_FAILURE() << "a half frame was taken";
    } catch (const facdata::wire::ChannelError &e) {
        EXPECT_NE(e.message.find("stalled"), std::string::npos) << e.message;
    }
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
}  // namespace zuvtest
