#include "facdata/station/agent_client.h"

#include <algorithm>
#include <array>
#include <climits>
#include <string_view>
#include <utility>

#include "facdata/rules/factory_fields.h"
#include "facdata/rules/journal_format.h"
#include "facdata/wire/ops.h"
#include "factory/pem_signer.h"
#include "factory/record_format.h"

namespace facdata::client {
namespace {

namespace op = wire::op;

// The journal keeps a station's batch id as the wire sends it.
static_assert(kBatchIdHexLen == 2 * wire::kBatchIdLen);

// Bounds of answers that only the station checks.
constexpr size_t kMaxStoredSize = size_t {1} << 20;
constexpr size_t kMaxTestResult = 65536;  // the bound of an item read on the device
constexpr size_t kMaxOutcome = 16;
constexpr size_t kMaxChallenge = 4096;
constexpr size_t kMaxCommandHun = 4096;
constexpr size_t kMaxMessage = 4096;

constexpr std::array<const char *, 5> kPlatformNames = {"qcomPlatform", "factoryRunMode", "updaterMode",
                                                        "wifiOnlyProduct", "socModemRemoved"};

[[noreturn]] void Malformed(std::string message)
{
    throw wire::ProtocolError {wire::kMalformed, std::move(message)};
}

const char *SchemeName(Padding scheme)
{
    return scheme == Padding::kPss ? "pss" : "pkcs1";
}

// Reads an answer's fields with `read`, then checks that it holds no other; an answer
// outside the protocol is BadAnswer, which says `after` at its end.
template <typename Read>
auto Checked(std::string_view name, const wire::Json &answer, Read read, const std::string &after = "")
{
    try {
        wire::Fields fields(answer);
        auto result = read(fields);
        fields.Done();
        return result;
    } catch (const wire::ProtocolError &e) {
        throw BadAnswer {
            {"the agent's answer to " + std::string(name) + " is outside the protocol: " + e.message + after}};
    }
}

// Sends `request` as `name` and reads its answer with `read`.
template <typename Read>
auto Ask(AgentLink &link, std::string_view name, wire::Json request, Read read)
{
    return Checked(name, link.Call(name, std::move(request)), read);
}

std::optional<Bytes> ValueOf(AgentLink &link, std::string_view name, wire::Json request, size_t minLen, size_t maxLen)
{
    return Ask(link, name, std::move(request), [&](wire::Fields &fields) {
        std::optional<Bytes> value = fields.HexOrNull("value", maxLen);
        if (value && value->size() < minLen) Malformed("\"value\" is under " + std::to_string(minLen) + " bytes");
        return value;
    });
}

// The agent's word that a set was stored.
void AskStored(AgentLink &link, std::string_view name, wire::Json request)
{
    Ask(link, name, std::move(request), [](wire::Fields &fields) {
        bool stored = fields.Flag("stored");
        fields.Done();
        if (!stored) Malformed("stored is false");
        return 0;
    });
}

// Asks `name` for the rows' tags, at most wire::kMaxTags a request; `read` takes each
// answer's fields and its items, one for each of rows [at, end).
template <typename Read>
void AskByTags(AgentLink &link, std::string_view name, const Rows &rows, Read read)
{
    for (size_t at = 0; at < rows.size(); at += wire::kMaxTags) {
        size_t end = std::min(rows.size(), at + wire::kMaxTags);
        wire::Json tags = wire::Json::array();
        for (size_t i = at; i < end; ++i) tags.push_back(rows[i]->funcTag);
        Ask(link, name, {{"tags", tags}}, [&](wire::Fields &fields) {
            read(fields, fields.List("items", end - at, end - at), at, end);
            return 0;
        });
    }
}

// The field's name or offset as a request names it.
wire::Json FieldRequest(const FactoryField &field)
{
    if (field.name) return {{"field", *field.name}};
    return {{"offset", field.offset}};
}

}  // namespace

DeviceIdentity Identify(AgentLink &link)
{
    return Checked(op::kIdentify, link.Call(op::kIdentify), [&](wire::Fields &fields) {
        DeviceIdentity identity;
        if (fields.Number("protocol", 0, wire::kMaxId) != wire::kProtocol) {
            throw Failure {"the agent speaks another protocol version"};
        }
        identity.agent = fields.Text("agent");
        identity.library = fields.Text("library");
        identity.serviceVersion = static_cast<int32_t>(fields.Number("serviceVersion", INT32_MIN, INT32_MAX));
        std::string catalogue = fields.Text("catalogue", 8);
        if (catalogue != "pss" && catalogue != "pkcs1") Malformed("a catalogue");
        identity.scheme = catalogue == "pss" ? Padding::kPss : Padding::kPkcs1;
        identity.hun = fields.Hex("hun", zuvfactory::kRecordHunLen, zuvfactory::kRecordHunLen);
        auto length = static_cast<size_t>(fields.Number("commandHunLength", 0, kMaxCommandHun));
        identity.commandHun = fields.HexOrNull("commandHun", kMaxCommandHun);
        if (identity.commandHun && identity.commandHun->size() != length) {
            Malformed("a command hun of another length than said");
        }
        identity.platform = fields.Object("platform");
        std::string text = "(the agent said nothing of it)";
        std::string device = link.AgentName();
        if (const wire::Json *recovery = fields.ObjectOrNull("recovery")) {
            identity.recovery = *recovery;
            // Only its words are read here; the rest is shown as the agent gave it.
            for (auto [name, into] : {std::pair {"text", &text}, std::pair {"device", &device}}) {
                auto it = recovery->find(name);
                if (it == recovery->end()) continue;
                if (!it->is_string()) Malformed(std::string("the recovery's \"") + name + "\" is not text");
                *into = it->get<std::string>().substr(0, kMaxMessage);
            }
            identity.recoveryText = "recovered " + device + ": " + text;
        }
        return identity;
    });
}

std::vector<PlatformAnswer> PlatformAnswers(const AgentLink &link)
{
    return Checked(op::kIdentify, link.Identity().platform, [](wire::Fields &fields) {
        std::vector<PlatformAnswer> answers;
        for (const char *name : kPlatformNames) answers.push_back({name, fields.Flag(name)});
        return answers;
    });
}

bool QcomPlatform(const AgentLink &link)
{
    return PlatformAnswers(link).front().yes;
}

std::vector<ReadResult> Read(AgentLink &link, const Rows &rows)
{
    std::vector<ReadResult> results;
    AskByTags(link, op::kRead, rows, [&](wire::Fields &fields, const wire::Json &items, size_t at, size_t end) {
        fields.Done();
        for (size_t i = at; i < end; ++i) results.push_back(wire::ReadResultOf(items[i - at], *rows[i]));
    });
    return results;
}

std::vector<StoredItem> Stored(AgentLink &link, const Rows &rows)
{
    std::vector<StoredItem> records;
    AskByTags(link, op::kStored, rows, [&](wire::Fields &, const wire::Json &items, size_t at, size_t end) {
        for (size_t i = at; i < end; ++i) {
            wire::Fields item(items[i - at]);
            if (item.Text("tag", wire::kMaxName) != rows[i]->funcTag) {
                Malformed(std::string("an answer for ") + rows[i]->funcTag + " names another tag");
            }
            StoredItem record {rows[i], item.HexOrNull("stored", wire::kMaxStoredSent),
                               static_cast<size_t>(item.Number("size", 0, kMaxStoredSize))};
            item.Done();
            size_t sent = record.bytes ? record.bytes->size() : 0;
            bool whole = record.size == sent;
            bool cut = sent == wire::kMaxStoredSent && record.size > sent;
            if (!(whole || cut) || (record.bytes && sent == 0)) {
                Malformed(std::string("the record of ") + rows[i]->funcTag + " does not match its size");
            }
            records.push_back(std::move(record));
        }
    });
    return records;
}

std::optional<Bytes> FieldGet(AgentLink &link, const FactoryField &field)
{
    return ValueOf(link, op::kFieldGet, FieldRequest(field), kFieldLen, kFieldLen);
}

void FieldSet(AgentLink &link, const FactoryField &field, const Bytes &value)
{
    wire::Json request = FieldRequest(field);
    request["value"] = wire::Hex(value);
    AskStored(link, op::kFieldSet, std::move(request));
}

std::optional<Bytes> TestResultGet(AgentLink &link, const std::string &tag)
{
    return ValueOf(link, op::kTestResultGet, {{"tag", tag}}, 0, kMaxTestResult);
}

void TestResultSet(AgentLink &link, const std::string &tag, const Bytes &value, bool replace)
{
    AskStored(link, op::kTestResultSet, {{"tag", tag}, {"value", wire::Hex(value)}, {"replace", replace}});
}

std::optional<std::string> Nal(AgentLink &link)
{
    return Ask(link, op::kNal, wire::Json::object(), [](wire::Fields &fields) -> std::optional<std::string> {
        if (!fields.Has("nal")) {
            fields.HexOrNull("nal", 0);  // takes the null, or names what stands there
            return std::nullopt;
        }
        return fields.Text("nal");
    });
}

CommandVerdict CommandCheck(AgentLink &link, const std::string &name, const std::string &hex, const Bytes &decode)
{
    wire::Json request = {{"name", name}, {"hex", hex}, {"decode", wire::Hex(decode)}};
    return Ask(link, op::kCommandCheck, std::move(request), [](wire::Fields &fields) {
        CommandVerdict verdict;
        verdict.valid = fields.Flag("valid");
        if (fields.Has("log")) verdict.log = fields.Texts("log", 0, wire::kMaxLogLines, wire::kMaxLogLine);
        return verdict;
    });
}

Bytes Challenge(AgentLink &link, const Bytes &nonce)
{
    return Ask(link, op::kChallenge, {{"nonce", wire::Hex(nonce)}},
               [](wire::Fields &fields) { return fields.Hex("challenge", 1, kMaxChallenge); });
}

bool KeyCheck(AgentLink &link, Padding scheme, const Bytes &signature)
{
    return Ask(link, op::kKeyCheck, {{"scheme", SchemeName(scheme)}, {"signature", wire::Hex(signature)}},
               [](wire::Fields &fields) { return fields.Flag("verified"); });
}

WriteAnswer Write(AgentLink &link, const std::string &batch, bool replace, const std::vector<WriteItem> &items)
{
    wire::Json list = wire::Json::array();
    for (const WriteItem &item : items) {
        list.push_back({{"tag", item.row->funcTag},
                        {"value", wire::Hex(Bytes(item.value.begin(), item.value.end()))},
                        {"record", wire::Hex(item.record)}});
    }
    wire::Json answer = link.Call(op::kWrite, {{"batch", batch}, {"replace", replace}, {"items", list}});
    return Checked(
        op::kWrite, answer,
        [&](wire::Fields &fields) {
            WriteAnswer written;
            std::string outcome = fields.Text("outcome", kMaxOutcome);
            // The items as the agent read them back, each checked to be the tag asked for.
            const wire::Json &back = fields.List("items", 1, wire::kMaxItems);
            if (back.size() != items.size()) Malformed("not one item for each item written");
            for (size_t i = 0; i < items.size(); ++i)
                written.items.push_back(wire::ReadResultOf(back[i], *items[i].row));
            written.message = fields.Text("message", kMaxMessage);
            written.outcome = BatchResultNamed(outcome).value_or(BatchResult::kUnknown);
            return written;
        },
        "; ask the device for batch " + batch);
}

std::string NewBatchId()
{
    return wire::Hex(zuvfactory::RandomBytes(wire::kBatchIdLen));
}

BatchResult BatchOutcome(AgentLink &link, const std::string &batch)
{
    return Ask(link, op::kBatch, {{"batch", batch}}, [](wire::Fields &fields) {
        std::string outcome = fields.Text("outcome", kMaxOutcome);
        fields.Done();
        std::optional<BatchResult> result = BatchResultNamed(outcome);
        if (!result) Malformed("no outcome is named so");
        return *result;
    });
}

}  // namespace facdata::client
