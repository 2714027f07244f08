/*
 * Turns each read of a device into a request to its agent and hands back the result once the
 * answer has passed its bounds. Every read goes through Checked, which runs a reader over the
 * answer's fields and turns a protocol error into a Failure naming the operation. Reads of a
 * single value share ValueOf on top of it, stored records are asked for in groups and matched to
 * their rows, and the platform answers are taken from the identity the link gives.
 */
#include "facdata/station/device_reads.h"

#include <array>
#include <utility>

#include "facdata/common/errors.h"
#include "facdata/agent/factory_records.h"
#include "facdata/wire/read_results.h"

namespace facdata {
namespace {

using wire::kMaxStoredSent;
constexpr size_t kMaxStoredSize = size_t {1} << 20;
constexpr size_t kMaxTestResult = 65536;  // the bound of an item read on the device

constexpr std::array<const char *, 5> kPlatformNames = {"qcomPlatform", "factoryRunMode", "updaterMode",
                                                        "wifiOnlyProduct", "socModemRemoved"};

// Reads an answer's fields with `read`; an answer outside the protocol fails the run.
template <typename Read>
auto Checked(const std::string &op, const wire::Json &answer, Read read)
{
    // Covers the reader, including the checks the callers' lambdas make. The request itself is
    // sent while the arguments are evaluated, before this block, so an error thrown by the call
    // passes through untranslated.
    try {
        wire::Fields fields(answer);
        auto result = read(fields);
        fields.Done();
        return result;
    } catch (const wire::ProtocolError &e) {
        throw Failure {"the agent's answer to " + op + " is outside the protocol: " + e.message};
    }
}

std::optional<Bytes> ValueOf(AgentLink &link, const std::string &op, wire::Json request, size_t minLen, size_t maxLen)
{
    return Checked(op, link.Call(op, std::move(request)), [&](wire::Fields &fields) {
        std::optional<Bytes> value = fields.HexOrNull("value", maxLen);
        // A null skips the lower bound: an absent value is a proper answer, one that is too short
        // is not.
        if (value && value->size() < minLen) {
            throw wire::ProtocolError {wire::kMalformed, "\"value\" is under " + std::to_string(minLen) + " bytes"};
        }
        return value;
    });
}

}  // namespace

std::vector<StoredItem> ReadStoredRecords(AgentLink &link, const Rows &rows)
{
    std::vector<StoredItem> records;
    // One request carries at most kMaxTags tags. Were the limit 64, 150 rows would go as 64, 64
    // and 22, and the records would still come back in the order of the rows.
    for (size_t at = 0; at < rows.size(); at += wire::kMaxTags) {
        size_t end = std::min(rows.size(), at + wire::kMaxTags);
        wire::Json tags = wire::Json::array();
        for (size_t i = at; i < end; ++i) tags.push_back(rows[i]->funcTag);
        Checked("stored", link.Call("stored", {{"tags", tags}}), [&](wire::Fields &fields) {
            // Both bounds are the number of tags asked for, so that items[i - at] below exists for
            // every row of the group.
            const wire::Json &items = fields.List("items", end - at, end - at);
            for (size_t i = at; i < end; ++i) {
                wire::Fields item(items[i - at]);
                if (item.Text("tag", 32) != rows[i]->funcTag) {
                    throw wire::ProtocolError {wire::kMalformed,
                                               std::string("an answer for ") + rows[i]->funcTag + " names another tag"};
                }
                StoredItem record {rows[i], item.HexOrNull("stored", kMaxStoredSent),
                                   static_cast<size_t>(item.Number("size", 0, kMaxStoredSize))};
                item.Done();
                // An absent record counts as 0 bytes sent and must have size 0. With 4096 bytes
                // sent, a size of 5000 is a cut record and passes; with 3000 sent, a size of 5000
                // is neither whole nor cut. A record that is present but empty is refused too.
                size_t sent = record.bytes ? record.bytes->size() : 0;
                bool whole = record.size == sent;
                bool cut = sent == kMaxStoredSent && record.size > sent;
                if (!(whole || cut) || (record.bytes && sent == 0)) {
                    throw wire::ProtocolError {wire::kMalformed, std::string("the record of ") + rows[i]->funcTag +
                                                                     " does not match its size"};
                }
                records.push_back(std::move(record));
            }
            // Checked keeps the reader's result in a variable, so the reader must return
            // something; the records themselves go out by reference.
            return 0;
        });
    }
    return records;
}

std::optional<Bytes> ReadField(AgentLink &link, const std::string &name)
{
    // The same length as lower and upper bound: a field that is present has exactly kFieldLen
    // bytes.
    return ValueOf(link, "field-get", {{"field", name}}, kFieldLen, kFieldLen);
}

std::optional<Bytes> ReadPreTestFlag(AgentLink &link, uint32_t offset)
{
    return ValueOf(link, "field-get", {{"offset", offset}}, kFieldLen, kFieldLen);
}

std::optional<Bytes> ReadTestResult(AgentLink &link, const std::string &tag)
{
    // A lower bound of 0 lets an empty result through, distinct from nothing, which means a null
    // answer.
    return ValueOf(link, "test-result-get", {{"tag", tag}}, 0, kMaxTestResult);
}

std::optional<std::string> ReadNal(AgentLink &link)
{
    return Checked("nal", link.Call("nal"), [](wire::Fields &fields) -> std::optional<std::string> {
        if (!fields.Has("nal")) {
            fields.HexOrNull("nal", 0);  // takes the null, or names what stands there
            return std::nullopt;
        }
        return fields.Text("nal");
    });
}

std::vector<PlatformAnswer> PlatformAnswers(const AgentLink &link)
{
    return Checked("identify", link.Identity().platform, [](wire::Fields &fields) {
        std::vector<PlatformAnswer> answers;
        for (const char *name : kPlatformNames) answers.push_back({name, fields.Flag(name)});
        return answers;
    });
}

bool QcomPlatform(const AgentLink &link)
{
    // Relies on qcomPlatform standing first in kPlatformNames; reordering that table would change
    // this answer without an error.
    return PlatformAnswers(link).front().yes;
}

CommandVerdict CheckCommandOnDevice(AgentLink &link, const std::string &name, const std::string &hex,
                                    const Bytes &decode)
{
    wire::Json request = {{"name", name}, {"hex", hex}, {"decode", wire::Hex(decode)}};
    return Checked("command-check", link.Call("command-check", std::move(request)), [](wire::Fields &fields) {
        CommandVerdict verdict;
        verdict.valid = fields.Flag("valid");
        if (fields.Has("log")) verdict.log = fields.Texts("log", 0, wire::kMaxLogLines, wire::kMaxLogLine);
        return verdict;
    });
}

}  // namespace facdata
