// The station-agent wire: length-prefixed frames, each one JSON object, and the checked
// reading of a message's fields. Both ends parse what the other sends as untrusted bytes.
// The requests and their bounds: ops.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace facdata::wire {

using Bytes = std::vector<uint8_t>;
using Json = nlohmann::json;

inline constexpr int kProtocol = 1;
inline constexpr size_t kLengthBytes = 4;
inline constexpr size_t kMaxFrame = size_t {1} << 20;
inline constexpr size_t kMaxText = 256;
inline constexpr int64_t kMaxId = (int64_t {1} << 31) - 1;

// Error codes of an answer; the first three close the connection.
inline constexpr const char *kMalformed = "malformed";
inline constexpr const char *kBadVersion = "version";
inline constexpr const char *kUnknownOp = "unknown-op";
inline constexpr const char *kRefused = "refused";
inline constexpr const char *kFailed = "failed";
inline constexpr const char *kBusy = "busy";

// A message that breaks the protocol: its code and why.
struct ProtocolError {
    std::string code;
    std::string message;
};

// The frame of a message: its length, big-endian, then its JSON text.
Bytes EncodeFrame(const Json &message);

enum class Cut { kNeedMore, kFrame, kMalformed };
// Takes one frame off the front of `buffer`. kFrame: `payload` is its JSON text and
// `consumed` the frame's whole size. kNeedMore: the buffer holds less than one frame
// (never more than kLengthBytes + kMaxFrame is needed). kMalformed: the length is 0 or
// above kMaxFrame, with the reason in `why`.
Cut CutFrame(std::span<const uint8_t> buffer, std::span<const uint8_t> *payload, size_t *consumed, std::string *why);

// The payload as one JSON object; ProtocolError (malformed) when it is not.
Json ParseMessage(std::span<const uint8_t> payload);

// A message's fields, read with their bounds. Every getter throws ProtocolError
// (malformed) naming the field when it is missing, of the wrong type or out of bounds;
// Done() throws when the message holds a field no getter asked for.
class Fields {
public:
    explicit Fields(const Json &message);

    bool Has(std::string_view name) const;
    std::string Text(std::string_view name, size_t maxLen = kMaxText);
    // Lower-case hex of minLen to maxLen bytes.
    Bytes Hex(std::string_view name, size_t minLen, size_t maxLen);
    std::optional<Bytes> HexOrNull(std::string_view name, size_t maxLen);
    bool Flag(std::string_view name);
    int64_t Number(std::string_view name, int64_t lo, int64_t hi);
    // A list of 1 (or `minCount`) to `maxCount` entries.
    const Json &List(std::string_view name, size_t minCount, size_t maxCount);
    // A list of texts.
    std::vector<std::string> Texts(std::string_view name, size_t minCount, size_t maxCount, size_t maxLen = kMaxText);
    // An object field, to be read with its own Fields.
    const Json &Object(std::string_view name);
    // An object field or null (nullptr).
    const Json *ObjectOrNull(std::string_view name);
    void Done() const;

private:
    const Json &Field(std::string_view name);

    const Json &message_;
    std::vector<std::string> taken_;
};

// Lower-case hex, the wire's form of bytes.
std::string Hex(std::span<const uint8_t> bytes);

// An answer to request `id`: ok with `fields`, or the error.
Json Answer(int64_t id, Json fields = Json::object());
Json ErrorAnswer(int64_t id, std::string_view code, std::string_view message);
// Whether an error code closes the connection.
bool Closes(std::string_view code);

}  // namespace facdata::wire
