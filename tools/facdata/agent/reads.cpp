// What the agent reads for the station: who the device is, its signed items through the
// library and as stored, the factory records, and the library's check of a command.
#include <cstring>

#include "facdata/agent/device_services.h"
#include "facdata/common/library_version.h"
#include "facdata/agent/factory_records.h"
#include "facdata/agent/handlers.h"
#include "facdata/agent/items.h"
#include "facdata/agent/library_lines.h"
#include "facdata/rules/catalogue_rules.h"
#include "facdata/rules/command_names.h"
#include "facdata/wire/ops.h"
#include "facdata/wire/read_results.h"
#include "secapi_shared.h"
#include "zuvevuzevirerer_shared.h"

#ifndef FACDATA_VERSION
#define FACDATA_VERSION "unknown"
#endif

namespace facdata::agent {
namespace {

using wire::kMaxCommandHex;
using wire::kMaxDecode;
using wire::kMaxName;
using wire::kMaxStoredSent;
using wire::kMaxTags;

// An empty value becomes an empty string and a missing one null, so the station can tell them
// apart.
wire::Json HexOrNull(const std::optional<Bytes> &value)
{
    return value ? wire::Json(wire::Hex(*value)) : wire::Json(nullptr);
}

wire::Json PlatformAnswers()
{
    // Just a return of exactly 1 counts as yes; any other value, an error code included, reads as
    // false.
    return {{"qcomPlatform", GetCurrentPlatformInfo() == 1},
            {"factoryRunMode", IsFactoryRunningMode() == 1},
            {"updaterMode", IsUpdaterMode() == 1},
            {"wifiOnlyProduct", IsWiFiOnlyProduct() == 1},
            {"socModemRemoved", IsPgSocModemRemove() == 1}};
}

}  // namespace

wire::Json Identify(Session &session, wire::Fields &fields)
{
    // Done comes after the last field is read and before the device is asked anything; the other
    // handlers here keep that order.
    fields.Done();
    int32_t version = LsaIsVersion();
    wire::Json answer = {{"protocol", wire::kProtocol},
                         {"agent", FACDATA_VERSION},
                         {"library", LibraryVersion()},
                         {"serviceVersion", version},
                         {"catalogue", DeviceScheme() == Padding::kPss ? "pss" : "pkcs1"},
                         {"hun", wire::Hex(DeviceHun32())},
                         {"commandHunLength", LsaGetHunLength()},
                         {"commandHun", nullptr},
                         {"platform", PlatformAnswers()},
                         {"recovery", session.recovery()}};
    // The null set above stays when the length is 0, so the key is present in every answer and the
    // command hun is asked for only where there is one.
    if (LsaGetHunLength() != 0) answer["commandHun"] = wire::Hex(DeviceCommandHun());
    return answer;
}

// Answers one item per tag, in the order asked and with repeats kept. A throw on one tag loses the
// whole answer: the list is local, and Session::Handle sends an error in its place.
wire::Json ReadItems(Session &, wire::Fields &fields)
{
    std::vector<std::string> tags = fields.Texts("tags", 1, kMaxTags, kMaxName);
    fields.Done();
    const Rows rows = Catalogue();
    wire::Json items = wire::Json::array();
    for (const std::string &tag : tags) items.push_back(wire::ReadResultJson(ReadSigned(RowOf(rows, tag))));
    return {{"items", items}};
}

// Gives the raw bytes from the store, with no signature check, unlike ReadItems. A missing item
// has "stored" null and an empty one an empty string; both have size 0, so only "stored" tells
// them apart.
wire::Json StoredItems(Session &, wire::Fields &fields)
{
    std::vector<std::string> tags = fields.Texts("tags", 1, kMaxTags, kMaxName);
    fields.Done();
    const Rows rows = Catalogue();
    wire::Json items = wire::Json::array();
    for (const std::string &tag : tags) {
        const FacSignDataItem &row = RowOf(rows, tag);
        std::optional<Bytes> stored = ReadStored(StoreKeyOf(row));
        wire::Json item = {{"tag", row.funcTag}, {"stored", nullptr}, {"size", 0}};
        if (stored) {
            // A record the tool writes is far smaller; of a larger item only its start
            // goes, beside its size, so that a whole answer fits one frame.
            item["size"] = stored->size();
            // The size was taken before this cut, so the station sees a shortened item by "size"
            // being more than half the number of hex digits sent.
            if (stored->size() > kMaxStoredSent) stored->resize(kMaxStoredSent);
            item["stored"] = wire::Hex(*stored);
        }
        items.push_back(item);
    }
    return {{"items", items}};
}

wire::Json FieldGet(Session &, wire::Fields &fields)
{
    bool byName = fields.Has("field");
    // Equal answers mean both keys are there or neither is, and both cases are refused; past this
    // point exactly one is present.
    if (byName == fields.Has("offset")) {
        throw wire::ProtocolError {wire::kMalformed, "field-get takes \"field\" or \"offset\""};
    }
    std::optional<Bytes> value;
    if (byName) {
        std::string name = fields.Text("field", kMaxName);
        fields.Done();
        value = GetField(name);
    } else {
        // The bounds go to Number, so the offset is held to its range before the cast narrows it
        // to 32 bits.
        auto offset = static_cast<uint32_t>(fields.Number("offset", 0, kMaxPreTestOffset));
        fields.Done();
        value = GetPreTestFlag(offset);
    }
    return {{"value", HexOrNull(value)}};
}

wire::Json TestResultGet(Session &, wire::Fields &fields)
{
    std::string tag = fields.Text("tag", kMaxName);
    fields.Done();
    return {{"value", HexOrNull(TestResult(tag))}};
}

wire::Json Nal(Session &, wire::Fields &fields)
{
    fields.Done();
    std::optional<std::string> number = NalNumber();
    return {{"nal", number ? wire::Json(*number) : wire::Json(nullptr)}};
}

// A command that fails the check is a normal answer with "valid" false, not an error; errors are
// left for requests that cannot be checked.
wire::Json CommandCheck(Session &, wire::Fields &fields)
{
    std::string name = fields.Text("name", kMaxName);
    std::string hex = fields.Text("hex", kMaxCommandHex);
    Bytes decode = fields.Hex("decode", 0, kMaxDecode);
    fields.Done();
    CheckCommandName(name);
    // Must exist before the library is called, so that the lines of this check are the ones Take
    // returns below.
    OperationLog log;
    // The signature goes in as hex text, so its length counts digits, 512 for 256 bytes, while
    // decode goes in as raw bytes with a byte count. Only 0 means valid.
    bool valid = CheckRsaValidity(name.c_str(), hex.c_str(), static_cast<uint32_t>(hex.size()), decode.data(),
                                  static_cast<uint32_t>(decode.size())) == 0;
    wire::Json answer = {{"valid", valid}};
    // Only where the platform gives the library's lines back.
    std::vector<std::string> lines = log.Take();
    if (!lines.empty()) answer["log"] = wire::LogJson(lines);
    return answer;
}

}  // namespace facdata::agent
