// The agent's session as a station's bytes reach it: the input is the stream on the
// agent's standard input, served by Serve (frame cutting, parsing and every request's
// handler) on a simulated device, and checked frame by frame against a plain model of the
// protocol:
//   - the answers are frames of one JSON object each, one a request served, in order, and
//     each carries v 1, ok, and the request's id when it has a valid one (else 0);
//   - a length of 0 or over 1 MiB, a stream ending inside a frame, a payload that is no
//     JSON object, a bad v, id or op gives malformed / version / unknown-op, and nothing
//     after it is served (the agent exits 1); a stream ending between frames exits 0;
//   - an op the protocol lists is never unknown; a read of catalogue tags answers ok;
//   - requests of the read family never change the device's item files.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "facdata/agent/session.h"
#include "facdata/rules/catalogue_rules.h"
#include "factory/signed_records.h"
#include "fuzz_device.h"
#include "common/handle.h"
#include "test_records.h"

namespace {

using Json = nlohmann::json;
using zuvfuzz::Bytes;
using zuvfuzz::Require;

constexpr size_t kMaxFrame = size_t {1} << 20;
constexpr int64_t kMaxId = (int64_t {1} << 31) - 1;

// Every op of the protocol; those that only read leave the device as it was.
constexpr std::array<std::string_view, 8> kReadOps = {"identify",        "read", "stored",        "field-get",
                                                      "test-result-get", "nal",  "command-check", "batch"};
constexpr std::array<std::string_view, 5> kOtherOps = {"challenge", "key-check", "write", "field-set",
                                                       "test-result-set"};

bool Listed(std::string_view op, auto &ops)
{
    return std::find(ops.begin(), ops.end(), op) != ops.end();
}

const std::string &DeviceDir()
{
    static const std::string dir = [] {
        const zuvtest::TempDevice &device = zuvfuzz::Device(zuvtest::TestHun());
        // Something to read: a signed MACBT and the named fields' record.
        zuvfactory::RecordSpec spec {"MACBT", zuvtest::ToBytes("0A0B0C0D0E0F")};
        device.WriteItem(51, zuvfactory::BuildRecord(zuvfuzz::DeviceKey(), zuvtest::TestHun(), spec).bytes);
        device.WriteSubItem(210, 14, Bytes(64, 0x31));
        return device.dir();
    }();
    return dir;
}

// The device's item files and settings with their bytes (the lock is the agent's own).
std::map<std::string, std::string> Snapshot()
{
    std::map<std::string, std::string> files;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(DeviceDir())) {
        if (!entry.is_regular_file() || entry.path().filename() == "facdata.lock") continue;
        std::ifstream in(entry.path(), std::ios::binary);
        files[entry.path().string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return files;
}

const facdata::Rows &Rows()
{
    static const facdata::Rows rows = facdata::Catalogue();
    return rows;
}

std::optional<int64_t> IntegerIn(const Json &message, const char *name, int64_t lo, int64_t hi)
{
    auto it = message.find(name);
    if (it == message.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(hi)) return std::nullopt;
    int64_t n = it->get<int64_t>();
    if (n < lo || n > hi) return std::nullopt;
    return n;
}

// What the model expects of one frame's payload.
struct Expected {
    std::optional<std::string> closing;  // the code that must answer and close, if any
    int64_t id = 0;
    std::string op;
    bool readOnly = false;
    bool mustSucceed = false;
};

Expected Expect(std::string_view payload)
{
    Expected e;
    Json message = Json::parse(payload.begin(), payload.end(), nullptr, false);
    if (message.is_discarded() || !message.is_object()) {
        e.closing = "malformed";
        return e;
    }
    e.id = IntegerIn(message, "id", 0, kMaxId).value_or(0);
    std::optional<int64_t> v = IntegerIn(message, "v", 0, kMaxId);
    if (!v) {
        e.closing = "malformed";
    } else if (*v != 1) {
        e.closing = "version";
    } else if (!IntegerIn(message, "id", 0, kMaxId)) {
        e.closing = "malformed";
    } else if (!message.contains("op") || !message["op"].is_string() || message["op"].get<std::string>().size() > 32) {
        e.closing = "malformed";
    } else {
        e.op = message["op"].get<std::string>();
        if (!Listed(e.op, kReadOps) && !Listed(e.op, kOtherOps)) e.closing = "unknown-op";
        e.readOnly = Listed(e.op, kReadOps);
        // A read of one to 64 catalogue tags, with nothing else, is answered.
        if (e.op == "read" && message.size() == 4 && message.contains("tags") && message["tags"].is_array()) {
            const Json &tags = message["tags"];
            e.mustSucceed = !tags.empty() && tags.size() <= 64;
            for (const Json &tag : tags) {
                e.mustSucceed = e.mustSucceed && tag.is_string() && tag.get<std::string>().size() <= 32 &&
                                std::any_of(Rows().begin(), Rows().end(),
                                            [&](const FacSignDataItem *row) { return tag == row->funcTag; });
            }
        }
    }
    return e;
}

uint32_t LengthAt(std::string_view bytes)
{
    auto b = [&](size_t i) { return uint32_t {static_cast<uint8_t>(bytes[i])}; };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

zuv::UniqueFd Memfd(std::string_view bytes)
{
    zuv::UniqueFd fd(::memfd_create("agent-fuzz", MFD_CLOEXEC));
    Require(fd.valid(), "memfd_create");
    Require(::write(fd.get(), bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()), "write");
    ::lseek(fd.get(), 0, SEEK_SET);
    return fd;
}

std::string ReadAll(int fd)
{
    ::lseek(fd, 0, SEEK_SET);
    std::string text;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string_view input(reinterpret_cast<const char *>(data), size);
    const std::string &dir = DeviceDir();
    facdata::agent::Session session({dir, "", 0});
    std::map<std::string, std::string> before = Snapshot();

    zuv::UniqueFd in = Memfd(input);
    zuv::UniqueFd out = Memfd("");
    int status = facdata::agent::Serve(session, in.get(), out.get());
    std::string answers = ReadAll(out.get());

    // The model walks the same input and the answers side by side.
    size_t at = 0;
    size_t answerAt = 0;
    bool readOnly = true;
    auto nextAnswer = [&]() {
        Require(answers.size() - answerAt >= 4, "an answer for every request");
        uint32_t n = LengthAt(std::string_view(answers).substr(answerAt));
        Require(n >= 1 && n <= kMaxFrame && answers.size() - answerAt - 4 >= n, "answers are whole frames");
        Json answer = Json::parse(answers.substr(answerAt + 4, n), nullptr, false);
        answerAt += 4 + n;
        Require(answer.is_object() && answer.value("v", 0) == 1 && answer.contains("ok") && answer["ok"].is_boolean(),
                "an answer is an object with v 1 and ok");
        return answer;
    };
    auto closedWith = [&](const Json &answer, const std::string &code) {
        Require(!answer["ok"].get<bool>() && answer["error"]["code"] == code, "a breach answers its code");
        Require(answerAt == answers.size(), "nothing is served after a closing answer");
        Require(status == 1, "a closed connection exits 1");
    };
    for (;;) {
        std::string_view rest = input.substr(at);
        if (rest.empty()) {
            Require(answerAt == answers.size() && status == 0, "the end between frames ends the session quietly");
            break;
        }
        uint32_t n = rest.size() >= 4 ? LengthAt(rest) : 1;
        if (n == 0 || n > kMaxFrame || rest.size() < 4 + size_t {n}) {
            Json answer = nextAnswer();
            Require(answer["id"] == 0, "a broken frame is answered as request 0");
            closedWith(answer, "malformed");
            break;
        }
        Expected e = Expect(rest.substr(4, n));
        at += 4 + n;
        Json answer = nextAnswer();
        Require(answer["id"] == e.id, "the answer carries the request's id");
        readOnly = readOnly && e.readOnly;
        if (e.closing) {
            closedWith(answer, *e.closing);
            break;
        }
        bool ok = answer["ok"].get<bool>();
        std::string code = ok ? "" : answer["error"].value("code", "");
        Require(ok || code == "malformed" || code == "refused" || code == "failed" || code == "busy",
                "an error answer has a code of the protocol");
        // The write family is served where its handlers are built in; a read op always is.
        Require(code != "unknown-op" || !e.readOnly, "a read op is served");
        if (code == "unknown-op") {
            closedWith(answer, "unknown-op");
            break;
        }
        Require(!e.mustSucceed || ok, "a read of catalogue tags answers ok");
        if (code == "malformed") {
            closedWith(answer, "malformed");
            break;
        }
    }
    if (readOnly) Require(Snapshot() == before, "reads leave the device's files as they were");
    return 0;
}
