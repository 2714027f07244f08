#include "facdata/wire/frames.h"

#include <algorithm>

#include "common/byte_reader.h"

namespace facdata::wire {
namespace {

[[noreturn]] void Malformed(std::string message)
{
    throw ProtocolError {kMalformed, std::move(message)};
}

// Returns -1 for anything else, 'A' to 'F' included, so a byte string has just one accepted
// spelling.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

Bytes EncodeFrame(const Json &message)
{
    // The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
    // throw. The bound is checked on the dumped text, as escapes and replacements can lengthen it.
    std::string text = message.dump(-1, ' ', false, Json::error_handler_t::replace);
    if (text.size() > kMaxFrame)
        throw ProtocolError {kFailed, "a message of " + std::to_string(text.size()) + " bytes is over the frame bound"};
    auto n = static_cast<uint32_t>(text.size());
    Bytes frame(kLengthBytes + text.size());
    // Highest byte first: a length of 300 is stored as 0, 0, 1, 44.
    for (size_t i = 0; i < kLengthBytes; ++i) frame[i] = static_cast<uint8_t>(n >> (8 * (kLengthBytes - 1 - i)));
    std::copy(text.begin(), text.end(), frame.begin() + kLengthBytes);
    return frame;
}

Cut CutFrame(std::span<const uint8_t> buffer, std::span<const uint8_t> *payload, size_t *consumed, std::string *why)
{
    zuv::ByteReader reader(buffer);
    std::span<const uint8_t> length;
    if (!reader.Take(kLengthBytes, &length)) return Cut::kNeedMore;
    uint32_t n = uint32_t {length[0]} << 24 | uint32_t {length[1]} << 16 | uint32_t {length[2]} << 8 | length[3];
    // Checked before the payload is asked for, so a bad length is reported once its four bytes are
    // in, not after waiting for a body.
    if (n == 0 || n > kMaxFrame) {
        *why = "a frame of " + std::to_string(n) + " bytes (1 to " + std::to_string(kMaxFrame) + " are allowed)";
        return Cut::kMalformed;
    }
    if (!reader.Take(n, payload)) return Cut::kNeedMore;
    *consumed = reader.Offset();
    return Cut::kFrame;
}

Json ParseMessage(std::span<const uint8_t> payload)
{
    Json message = Json::parse(payload.begin(), payload.end(), nullptr, false);
    if (message.is_discarded()) Malformed("the frame is not JSON text");
    if (!message.is_object()) Malformed("the frame is not a JSON object");
    return message;
}

// Only a reference is kept, so the message must outlive this object.
Fields::Fields(const Json &message) : message_(message)
{
    if (!message_.is_object()) Malformed("a message is a JSON object");
}

// A null counts as absent here. The name is not recorded as taken, so a field asked about only
// through Has still fails Done.
bool Fields::Has(std::string_view name) const
{
    auto it = message_.find(name);
    return it != message_.end() && !it->is_null();
}

const Json &Fields::Field(std::string_view name)
{
    auto it = message_.find(name);
    if (it == message_.end()) Malformed(std::string("the field \"") + std::string(name) + "\" is missing");
    taken_.emplace_back(name);
    return *it;
}

std::string Fields::Text(std::string_view name, size_t maxLen)
{
    const Json &value = Field(name);
    if (!value.is_string()) Malformed(std::string("\"") + std::string(name) + "\" is not text");
    const auto &text = value.get_ref<const std::string &>();
    if (text.size() > maxLen) {
        Malformed(std::string("\"") + std::string(name) + "\" is over " + std::to_string(maxLen) + " bytes");
    }
    return text;
}

// The length checks come before decoding, so the result is sized from a bounded text. For example,
// "0a1f" is 4 digits and gives the 2 bytes 10 and 31.
Bytes Fields::Hex(std::string_view name, size_t minLen, size_t maxLen)
{
    std::string quoted = std::string("\"") + std::string(name) + "\"";
    const Json &value = Field(name);
    if (!value.is_string()) Malformed(quoted + " is not text");
    const auto &text = value.get_ref<const std::string &>();
    // Bounds in bytes, as the protocol states them.
    if (text.size() > 2 * maxLen) Malformed(quoted + " is over " + std::to_string(maxLen) + " bytes");
    if (text.size() % 2 != 0) Malformed(quoted + " is not hex: an odd number of digits");
    if (text.size() / 2 < minLen) Malformed(quoted + " is under " + std::to_string(minLen) + " bytes");
    Bytes bytes(text.size() / 2);
    for (size_t i = 0; i < bytes.size(); ++i) {
        int high = HexDigit(text[2 * i]);
        int low = HexDigit(text[2 * i + 1]);
        if (high < 0 || low < 0) Malformed(quoted + " is not lower-case hex");
        bytes[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return bytes;
}

// Only an explicit null gives nullopt: a missing field throws in Hex, and an empty text gives zero
// bytes. The null branch records the name itself because it bypasses Field.
std::optional<Bytes> Fields::HexOrNull(std::string_view name, size_t maxLen)
{
    auto it = message_.find(name);
    if (it != message_.end() && it->is_null()) {
        taken_.emplace_back(name);
        return std::nullopt;
    }
    return Hex(name, 0, maxLen);
}

bool Fields::Flag(std::string_view name)
{
    const Json &value = Field(name);
    if (!value.is_boolean()) Malformed(std::string("\"") + std::string(name) + "\" is not a boolean");
    return value.get<bool>();
}

// Both bounds are inclusive. A number written as 3.0 is parsed as a float and refused.
int64_t Fields::Number(std::string_view name, int64_t lo, int64_t hi)
{
    const Json &value = Field(name);
    if (!value.is_number_integer()) Malformed(std::string("\"") + std::string(name) + "\" is not an integer");
    // An unsigned above INT64_MAX is out of every bound.
    if (value.is_number_unsigned() && value.get<uint64_t>() > static_cast<uint64_t>(hi)) {
        Malformed(std::string("\"") + std::string(name) + "\" is out of bounds");
    }
    int64_t n = value.get<int64_t>();
    if (n < lo || n > hi) Malformed(std::string("\"") + std::string(name) + "\" is out of bounds");
    return n;
}

// Checks the type and the count, both limits inclusive; the entries are left to the caller, as in
// Texts.
const Json &Fields::List(std::string_view name, size_t minCount, size_t maxCount)
{
    const Json &value = Field(name);
    std::string quoted = std::string("\"") + std::string(name) + "\"";
    if (!value.is_array()) Malformed(quoted + " is not a list");
    if (value.size() < minCount || value.size() > maxCount) {
        Malformed(quoted + " holds " + std::to_string(value.size()) + " entries (" + std::to_string(minCount) + " to " +
                  std::to_string(maxCount) + " are allowed)");
    }
    return value;
}

std::vector<std::string> Fields::Texts(std::string_view name, size_t minCount, size_t maxCount, size_t maxLen)
{
    std::vector<std::string> texts;
    for (const Json &entry : List(name, minCount, maxCount)) {
        if (!entry.is_string() || entry.get_ref<const std::string &>().size() > maxLen) {
            Malformed(std::string("an entry of \"") + std::string(name) + "\" is not text of at most " +
                      std::to_string(maxLen) + " bytes");
        }
        texts.push_back(entry.get<std::string>());
    }
    return texts;
}

const Json *Fields::ObjectOrNull(std::string_view name)
{
    const Json &value = Field(name);
    if (value.is_null()) return nullptr;
    if (!value.is_object()) Malformed(std::string("\"") + std::string(name) + "\" is not an object or null");
    return &value;
}

const Json &Fields::Object(std::string_view name)
{
    const Json &value = Field(name);
    if (!value.is_object()) Malformed(std::string("\"") + std::string(name) + "\" is not an object");
    return value;
}

// Looks at the top level only, so a nested object needs its own Fields and its own Done. The
// unknown name comes from the peer and may be long, hence the cut.
void Fields::Done() const
{
    for (const auto &[name, value] : message_.items()) {
        if (std::find(taken_.begin(), taken_.end(), name) == taken_.end()) {
            Malformed("an unknown field \"" + name.substr(0, kMaxText) + "\"");
        }
    }
}

std::string Hex(std::span<const uint8_t> bytes)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        // High half first, with leading zeros kept: 10 becomes "0a".
        text += kDigits[b >> 4];
        text += kDigits[b & 15];
    }
    return text;
}

Json Answer(int64_t id, Json fields)
{
    // Set after the caller's fields, so these replace any v, id or ok already there.
    fields["v"] = kProtocol;
    fields["id"] = id;
    fields["ok"] = true;
    return fields;
}

Json ErrorAnswer(int64_t id, std::string_view code, std::string_view message)
{
    return {{"v", kProtocol},
            {"id", id},
            {"ok", false},
            {"error", {{"code", std::string(code)}, {"message", std::string(message)}}}};
}

// Compares the text, not pointers. Any other code, even an unknown one, gives false.
bool Closes(std::string_view code)
{
    return code == kMalformed || code == kBadVersion || code == kUnknownOp;
}

}  // namespace facdata::wire
