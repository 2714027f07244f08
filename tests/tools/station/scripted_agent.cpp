// A hostile agent for the station's defences: answers identify as a device would, then
// breaks the protocol the way its argument names. Frames on standard input and output.
// The "leave-group" modes first leave the process group the station made for the agent
// (joining the station's own) and write the agent's pid to the file their second argument
// names; they ignore the end of their input and the signals that ask a process to end,
// and linger 30 s after the station has gone.
// The "write-" modes serve a station's provision up to its write (no item held, any key
// check verified) and answer the write as their name says: "write-committed" and
// "write-rolled-back" as an honest device would, the others well framed but wrong, or
// with an error of the code they name. A `batch` is answered unknown. Each request's op
// is added as a line to the file FACDATA_SCRIPTED_LOG names, when it is set.
// As "failed-write PROGRAM ARG...", it stands between the station and a real agent,
// passing every frame on but answering a write, once the agent answered it, with
// "failed": what an honest agent says when its answer does not fit a frame after its
// commit. As "held-write DIR NAME PROGRAM ARG...", it passes every frame on, but holds a
// write: it makes DIR/NAME.writing, then passes the write on once DIR/NAME.go exists (for
// at most 20 s).
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;

bool ReadAll(void *buf, size_t n, int fd = STDIN_FILENO)
{
    auto *at = static_cast<char *>(buf);
    while (n > 0) {
        ssize_t got = ::read(fd, at, n);
        if (got <= 0) return false;
        at += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

void WriteAll(std::string_view bytes, int fd = STDOUT_FILENO)
{
    while (!bytes.empty()) {
        ssize_t put = ::write(fd, bytes.data(), bytes.size());
        if (put <= 0) return;
        bytes.remove_prefix(static_cast<size_t>(put));
    }
}

std::string Length(uint32_t n)
{
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

bool g_linger = false;

// What the agent does once the station has closed the stream.
int End(int status)
{
    if (g_linger) ::sleep(30);
    return status;
}

// What a broken agent does after breaking: waits for the station to close the stream,
// having made the file FACDATA_SCRIPTED_MARK names (the station is waiting now).
int Drain()
{
    if (const char *mark = std::getenv("FACDATA_SCRIPTED_MARK")) std::ofstream(mark) << "stalled\n";
    char buf[4096];
    while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
    }
    return End(0);
}

void Send(const Json &message)
{
    std::string text = message.dump();
    WriteAll(Length(static_cast<uint32_t>(text.size())) + text);
}

Json Identity()
{
    return {{"protocol", 1},
            {"agent", "scripted"},
            {"library", "0"},
            {"serviceVersion", 2},
            {"catalogue", "pss"},
            {"hun", std::string(64, 'a')},
            {"commandHunLength", 4},
            {"commandHun", "a1a2a3a4"},
            {"platform",
             {{"qcomPlatform", false},
              {"factoryRunMode", false},
              {"updaterMode", false},
              {"wifiOnlyProduct", false},
              {"socModemRemoved", false}}},
            {"recovery", nullptr}};
}

Json ReadItem(const std::string &tag)
{
    return {{"tag", tag},      {"status", "verified"}, {"value", "303132333435363738394142"},
            {"scheme", "pss"}, {"fallback", false},    {"heldBy", ""},
            {"reason", ""},    {"log", Json::array()}};
}

std::string HexOf(std::string_view bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) hex += {digits[c >> 4], digits[c & 15]};
    return hex;
}

// An item of a write's answer: `status` with the value given as hex.
Json WrittenItem(const std::string &tag, const std::string &value, const std::string &status)
{
    Json item = ReadItem(tag);
    item["status"] = status;
    item["value"] = value;
    if (status == "rolled back") {
        item["readBack"] = "refused";
        item["holds"] = "absent";
        item["value"] = "";
    }
    return item;
}

// The answer to a write in a "write-" mode; its fields, or an error (code and message).
Json WriteAnswer(const std::string &mode, const Json &request)
{
    Json items = Json::array();
    std::string status = mode == "write-rolled-back" ? "rolled back" : "verified";
    for (const Json &item : request.value("items", Json::array()))
        items.push_back(WrittenItem(item.value("tag", ""), item.value("value", ""), status));
    std::string outcome = mode == "write-rolled-back" ? "rolled back" : "committed";
    if (mode == "write-other-value") {
        std::string &value = items[0]["value"].get_ref<std::string &>();
        value.back() = value.back() == '1' ? '2' : '1';
    }
    if (mode == "write-fewer") items.erase(items.size() - 1);
    if (mode == "write-other-tag") items[0]["tag"] = items[0]["tag"] == "SN" ? "MACBT" : "SN";
    if (mode == "write-rollback-verified") {
        outcome = "rolled back";
        for (size_t i = 1; i < items.size(); ++i)
            items[i] = WrittenItem(items[i]["tag"].get<std::string>(), "", "rolled back");
    }
    Json answer = {{"outcome", outcome}, {"items", items}, {"message", outcome == "committed" ? "" : "read-back"}};
    if (mode == "write-outside") answer["surprise"] = true;
    for (const char *code : {"busy", "failed", "refused"}) {
        if (mode == std::string("write-") + code) return {{"error", {{"code", code}, {"message", "scripted"}}}};
    }
    return answer;
}

// The fields of the answer to `request` in `mode`; a mode that breaks the framing itself
// writes its bytes and ends the process.
Json Fields(const std::string &mode, const Json &request)
{
    std::string op = request.value("op", "");
    if (mode.rfind("write-", 0) == 0) {
        if (op == "challenge") {
            std::string challenge = HexOf(std::string("facdata key check v1") + '\0') + request.value("nonce", "");
            return {{"challenge", challenge + std::string(64, '5')}};
        }
        if (op == "key-check") return {{"verified", true}};
        if (op == "write") return WriteAnswer(mode, request);
        if (op == "batch") return {{"outcome", "unknown"}};
    }
    if (op == "identify") {
        Json identity = Identity();
        if (mode == "bad-platform") identity["platform"]["qcomPlatform"] = "yes";
        if (mode == "extra-platform") identity["platform"]["radio"] = true;
        if (mode == "extra-identify") identity["shell"] = "/bin/sh";
        if (mode == "bad-recovery") identity["recovery"] = {{"text", 5}};
        if (mode == "short-hun") identity["hun"] = std::string(62, 'a');
        return identity;
    }
    std::string tag = "MACBT";
    if (request.contains("tags") && request["tags"].is_array() && !request["tags"].empty())
        tag = request["tags"][0].get<std::string>();
    if (op == "read" && mode.rfind("write-", 0) == 0) {
        Json items = Json::array();
        for (const Json &asked : request["tags"]) {
            Json item = ReadItem(asked.get<std::string>());
            item["status"] = "absent";
            item["value"] = "";
            items.push_back(item);
        }
        return {{"items", items}};
    }
    if (op == "read") {
        Json item = ReadItem(mode == "wrong-tag" ? "SN" : tag);
        if (mode == "long-value") item["value"] = std::string(2000, '4');
        if (mode == "non-hex") item["value"] = "zz";
        if (mode == "upper-hex") item["value"] = "4A";
        if (mode == "extra-field") item["surprise"] = 1;
        return {{"items", Json::array({item})}};
    }
    if (op == "stored") {
        Json item = {{"tag", mode == "wrong-tag" ? "SN" : tag}, {"stored", "00"}, {"size", 1}};
        if (mode == "stored-size") item["size"] = 5;
        if (mode == "long-value") item["stored"] = std::string(2 * 4097, '0');
        return {{"items", Json::array({item})}};
    }
    if (op == "field-get") return {{"value", mode == "long-value" ? std::string(18, '0') : std::string(16, '0')}};
    if (op == "nal") return {{"nal", mode == "non-hex" ? Json(5) : Json("NAL")}};
    if (op == "command-check") return {{"valid", mode == "non-hex" ? Json("yes") : Json(true)}, {"log", Json::array()}};
    return Json::object();
}

// One frame from `fd`, its length prefix kept; empty at the end of the stream.
std::string ReadFrame(int fd)
{
    char length[4];
    if (!ReadAll(length, sizeof length, fd)) return "";
    uint32_t n = uint32_t {static_cast<uint8_t>(length[0])} << 24 | uint32_t {static_cast<uint8_t>(length[1])} << 16 |
                 uint32_t {static_cast<uint8_t>(length[2])} << 8 | static_cast<uint8_t>(length[3]);
    if (n > (1u << 20)) return "";
    std::string frame(length, sizeof length);
    frame.resize(4 + n);
    if (!ReadAll(frame.data() + 4, n, fd)) return "";
    return frame;
}

bool Exists(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// The relay to the agent `argv`: with `held` (DIR/NAME), a write waits for its go; else
// a write is answered "failed".
int Relay(char **argv, const std::string &held = "")
{
    int in[2];
    int out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return 1;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
        ::execvp(argv[0], argv);
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    for (;;) {
        std::string request = ReadFrame(STDIN_FILENO);
        if (request.empty()) break;
        Json asked = Json::parse(request.substr(4), nullptr, false);
        bool write = asked.is_object() && asked.value("op", "") == "write";
        if (write && !held.empty()) {
            std::ofstream(held + ".writing") << ::getpid() << "\n";
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!Exists(held + ".go") && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        WriteAll(request, in[1]);
        std::string answer = ReadFrame(out[0]);
        if (answer.empty()) break;
        if (write && held.empty()) {
            Send({{"v", 1},
                  {"id", asked.value("id", int64_t {0})},
                  {"ok", false},
                  {"error", {{"code", "failed"}, {"message", "the answer to write does not fit a frame"}}}});
            continue;
        }
        WriteAll(answer);
    }
    ::close(in[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "failed-write" && argc > 2) return Relay(argv + 2);
    if (mode == "held-write" && argc > 4) return Relay(argv + 4, std::string(argv[2]) + "/" + argv[3]);
    if (mode.rfind("leave-group", 0) == 0) {
        if (::setpgid(0, ::getpgid(::getppid())) != 0) return 3;
        for (int signal : {SIGHUP, SIGINT, SIGTERM, SIGPIPE}) std::signal(signal, SIG_IGN);
        if (argc > 2) std::ofstream(argv[2]) << ::getpid() << "\n";
        g_linger = true;
    }
    for (int served = 0;; ++served) {
        char length[4];
        if (!ReadAll(length, sizeof length)) return End(0);
        uint32_t n = uint32_t {static_cast<uint8_t>(length[0])} << 24 |
                     uint32_t {static_cast<uint8_t>(length[1])} << 16 |
                     uint32_t {static_cast<uint8_t>(length[2])} << 8 | static_cast<uint8_t>(length[3]);
        if (n > (1u << 20)) return 1;
        std::string text(n, '\0');
        if (!ReadAll(text.data(), n)) return 1;
        Json request = Json::parse(text, nullptr, false);
        if (const char *log = std::getenv("FACDATA_SCRIPTED_LOG"); log && request.is_object())
            std::ofstream(log, std::ios::app) << request.value("op", "") << "\n";
        // Breaks the framing once the connection is open (identify answered).
        if (served == 1 || mode == "stall-identify" || mode == "leave-group-stall") {
            if (mode == "stall" || mode == "stall-identify" || mode == "leave-group-stall") return Drain();
            if (mode == "huge") {
                WriteAll(Length(0x7fffffff) + "{\"v\":1");
                return Drain();
            }
            if (mode == "mid-frame") {
                WriteAll(Length(100) + "{\"v\":1,\"id\"");
                return 0;
            }
            if (mode == "not-json") {
                WriteAll(Length(5) + "hello");
                continue;
            }
            if (mode == "silent-exit") return 0;
        }
        int64_t id = request.value("id", int64_t {0});
        Json answer = Fields(mode, request);
        answer["v"] = 1;
        answer["id"] = mode == "wrong-id" && served == 1 ? id + 1 : id;
        answer["ok"] = !answer.contains("error");
        Send(answer);
    }
}
