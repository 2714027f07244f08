// inspect and verify: what a stored record or a signed command holds, and what the
// device's checks make of it, shown field by field.
#include <algorithm>
#include <memory>

#include "facdata/rules/catalogue_rules.h"
#include "facdata/signers/command_signing.h"
#include "facdata/station/agent_client.h"
#include "facdata/common/errors.h"
#include "facdata/inspect/inspect.h"
#include "facdata/commands/runs.h"
#include "factory/record_format.h"
#include "zuvsim_control.h"

namespace facdata {
namespace {

using zuvfactory::CutField;
using zuvfactory::FieldName;
using zuvfactory::Span;

constexpr size_t kAround = 16;
constexpr size_t kShownHex = 32;  // hex digits of a long field shown in text

nlohmann::json SpanJson(Span span)
{
    return {{"offset", span.offset}, {"length", span.size}};
}

std::string At(Span span)
{
    return "at " + std::to_string(span.offset) + ", " + std::to_string(span.size) + " bytes";
}

Bytes Slice(const Bytes &bytes, Span span)
{
    return Bytes(bytes.begin() + static_cast<long>(span.offset),
                 bytes.begin() + static_cast<long>(span.offset + span.size));
}

std::string Short(const std::string &hex)
{
    return hex.size() <= kShownHex ? hex
                                   : hex.substr(0, kShownHex / 2) + "..." + hex.substr(hex.size() - kShownHex / 2);
}

bool PssCatalogue()
{
    return DeviceScheme() == Padding::kPss;
}

std::string RowText(const FacSignDataItem &row)
{
    std::string item = std::to_string(row.mainId) + (row.subId >= 0 ? "." + std::to_string(row.subId) : "");
    std::string length = row.tarValueLen != 0 ? "value " + std::to_string(row.tarValueLen) + " bytes"
                                              : "value length stated in the record";
    return std::string(row.signType) + ", item " + item + ", " + LayoutName(row) + " layout, " + length;
}

nlohmann::json RowJson(const FacSignDataItem &row)
{
    nlohmann::json json = {{"signType", row.signType},
                           {"mainId", row.mainId},
                           {"subId", row.subId},
                           {"layout", LayoutName(row)},
                           {"signatureLength", row.keySignLen}};
    json["valueLength"] = row.tarValueLen != 0 ? nlohmann::json(row.tarValueLen) : nlohmann::json("stated");
    return json;
}

// Picks the catalogue the way a device of this security-service version would.
void UseCatalogueVersion(int32_t version)
{
    ZuvSimSetServiceVersion(version);
}

// `fromDevice`: the outcome is the device's read through the library, not the tool's check.
void ShowRecord(Output &out, nlohmann::json &json, const RecordInspection &in, bool fromDevice = false)
{
    const Bytes &record = in.record;
    json["row"] = RowJson(*in.row);
    json["size"] = record.size();
    out.Line(std::string(in.row->funcTag) + ": " + RowText(*in.row) + "; the record is " +
             std::to_string(record.size()) + " bytes");
    nlohmann::json &fields = json["fields"];
    fields = nlohmann::json::array();
    for (const CutField &field : in.cut.fields) {
        Bytes data = Slice(record, field.data);
        nlohmann::json f = {{"name", FieldName(field.kind)},
                            {"offset", field.data.offset},
                            {"length", field.data.size},
                            {"hex", HexOf(data)},
                            {"text", TextOrNull(data)}};
        std::string line = "  " + Padded(FieldName(field.kind), 11);
        if (field.prefix) {
            f["prefix"] = {{"offset", field.prefix->offset}, {"length", field.prefix->size}, {"digits", field.digits}};
            // The terminator as the byte it is: the text output shows it escaped ("\x00").
            line += "prefix \"" + field.digits + std::string(1, '\0') + "\" " + At(*field.prefix) + "; ";
        }
        bool text = !TextOrNull(data).is_null() && field.kind != zuvfactory::FieldKind::kSignature;
        out.Line(line + "data " + At(field.data) + ": " +
                 (text ? "\"" + Short(Shown(data)) + "\"" : Short(HexOf(data))));
        fields.push_back(f);
    }
    if (const auto &failure = in.cut.failure) {
        size_t from = failure->offset >= kAround ? failure->offset - kAround : 0;
        size_t to = std::min(record.size(), failure->offset + kAround);
        Bytes before = Slice(record, {from, failure->offset - from});
        Bytes after = Slice(record, {failure->offset, to - failure->offset});
        json["cut"] = {{"ok", false},
                       {"field", FieldName(failure->field)},
                       {"step", failure->step},
                       {"reason", failure->reason},
                       {"offset", failure->offset},
                       {"around", {{"offset", from}, {"before", HexOf(before)}, {"after", HexOf(after)}}}};
        out.Line(std::string("  the reader stops at the ") + FieldName(failure->field) + " field (offset " +
                 std::to_string(failure->offset) + "): " + failure->step + ": " + failure->reason);
        out.Line("  bytes from " + std::to_string(from) + ": " + HexOf(before) + " | " + HexOf(after));
    } else {
        json["cut"] = {{"ok", true}};
        json["ignored"] = SpanJson(in.cut.ignored);
        if (in.cut.ignored.size > 0)
            out.Line("  " + Padded("ignored", 11) + At(in.cut.ignored) + " after the random field");
    }
    if (!in.signedString.empty()) {
        nlohmann::json parts = nlohmann::json::array();
        out.Line("  signed string, " + std::to_string(in.signedString.size()) + " bytes:");
        for (const SignedPart &part : in.parts) {
            std::string hex = HexOf(Slice(in.signedString, part.span));
            parts.push_back(
                {{"name", part.name}, {"offset", part.span.offset}, {"length", part.span.size}, {"hex", hex}});
            out.Line("    " + Padded(part.name, 12) + Padded(std::to_string(part.span.offset), 5) + Short(hex));
        }
        json["signed"] = {{"length", in.signedString.size()}, {"hex", HexOf(in.signedString)}, {"parts", parts}};
    }
    if (const auto &v = in.verdicts) {
        nlohmann::json verdicts = {
            {"pss", v->pss}, {"pkcs1", v->pkcs1}, {"signatureField", SignatureFormName(v->form)}};
        if (v->blockSaltLen) verdicts["blockSaltLen"] = *v->blockSaltLen;
        if (v->otherSaltLen) verdicts["pssOtherSaltLen"] = *v->otherSaltLen;
        json["verdicts"] = verdicts;
        std::string form = SignatureFormName(v->form);
        if (v->blockSaltLen) form += " (salt " + std::to_string(*v->blockSaltLen) + ")";
        out.Line("  signature field: " + form);
        out.Line(std::string("  pss (salt 32): ") + (v->pss ? "valid" : "invalid") +
                 (v->otherSaltLen ? "; valid with salt length " + std::to_string(*v->otherSaltLen) : ""));
        out.Line(std::string("  pkcs1 v1.5:    ") + (v->pkcs1 ? "valid" : "invalid"));
    }
    if (in.outcome) {
        json["outcome"] = OutcomeName(*in.outcome);
        if (fromDevice) json["outcomeFrom"] = "device";
        out.Line(std::string("  the library would ") + OutcomeName(*in.outcome) +
                 (fromDevice ? " (as its read on the device says; --pubkey FILE for each scheme's verdict)" : ""));
    } else {
        out.Line("  no verdict: give --pubkey FILE, with --hun HEX when there is no device");
    }
    std::string broken = BrokenPart(in);
    if (!broken.empty()) {
        json["broken"] = broken;
        out.Line("  broken: " + broken);
    }
    if (!in.heldBy.empty()) {
        json["heldBy"] = in.heldBy;
        out.Line("  holds a verified " + in.heldBy + " record: " + in.heldBy +
                 " shares this item; the record is intact");
    }
    json["alsoValidAs"] = in.alsoValidAs;
    for (const std::string &other : in.alsoValidAs) out.Line("  also valid as " + other);
}

// The key given, with the hun given or the device's. The station has no copy of the
// device's key: without --pubkey there is no checker.
std::unique_ptr<RecordChecker> Checker(const std::string &pubkey, const std::string &hunHex, const AgentLink *device)
{
    if (pubkey.empty()) {
        if (!hunHex.empty()) throw UsageError {"--hun goes with --pubkey"};
        return nullptr;
    }
    if (!hunHex.empty()) return std::make_unique<RecordChecker>(LoadPublicKey(pubkey), BytesOfHex(hunHex));
    if (device == nullptr) throw UsageError {"--pubkey goes with --hun HEX, or with a device"};
    return std::make_unique<RecordChecker>(LoadPublicKey(pubkey), device->Identity().hun);
}

// What the device's read through the library says of a record the tool could not check.
void TakeOutcomeOf(const ReadResult &read, RecordInspection &in)
{
    if (read.status == ReadStatus::kVerified) {
        in.outcome = read.fallback ? Outcome::kFallback : Outcome::kRead;
    } else if (read.status == ReadStatus::kRefused || !read.heldBy.empty()) {
        in.outcome = Outcome::kRefuse;
        in.heldBy = read.heldBy;
    }
}

bool HasDevice(const DeviceTarget &target)
{
    return !target.dir.empty() || !target.connect.empty();
}

Bytes ReadRecordFile(const std::string &path)
{
    std::string text = ReadWholeFile(path);
    return Bytes(text.begin(), text.end());
}

// The decode values for which `carried` is the expected value with this hun.
std::optional<Bytes> DecodeOf(const Bytes &carried, const Bytes &hun)
{
    if (carried.size() < kExpectedLen || hun.empty() || hun.size() >= kExpectedLen) return std::nullopt;
    for (size_t decodeLen = 1; decodeLen + hun.size() <= kExpectedLen; ++decodeLen) {
        Bytes decode(carried.begin(), carried.begin() + static_cast<long>(decodeLen));
        Bytes expected = zuvfactory::ExpectedValue(decode, hun);
        if (std::equal(expected.begin(), expected.end(), carried.begin())) return decode;
    }
    return std::nullopt;
}

// The library's verdict on the device, when there is one and the decode value is known.
std::optional<bool> DeviceVerdict(Output &out, AgentLink *device, const std::string &name, const std::string &hex,
                                  const std::optional<Bytes> &decode)
{
    if (device == nullptr || !decode) return std::nullopt;
    client::CommandVerdict verdict = client::CommandCheck(*device, name, hex, *decode);
    out.Doc()["library"] = {{"valid", verdict.valid}};
    out.Line(std::string("  the library on the device: ") + (verdict.valid ? "valid" : "invalid"));
    return verdict.valid;
}

int ShowCommand(Output &out, const std::string &name, const std::string &hex, const Bytes &hun,
                const std::optional<Bytes> &decode, const RecordChecker *checker, std::optional<bool> qcom,
                AgentLink *device)
{
    nlohmann::json &doc = out.Doc();
    doc["command"] = name;
    doc["hun"] = HexOf(hun);
    Bytes carried;
    bool signatureValid = false;
    const zuvfactory::CommandKind *kind = zuvfactory::FindCommand(name);
    if (kind != nullptr && kind->form == zuvfactory::CommandForm::kPssContainer) {
        Bytes container = BytesOfHex(hex.size() % 2 == 0 ? hex : hex.substr(0, hex.size() - 1));
        ContainerInspection in = InspectContainer(container);
        doc["form"] = "container";
        doc["size"] = in.size;
        if (in.bodyLen) doc["bodyLength"] = *in.bodyLen;
        out.Line(name + ": a command container of " + std::to_string(in.size) + " bytes" +
                 (in.bodyLen ? ", body length " + std::to_string(*in.bodyLen) : ""));
        nlohmann::json elements = nlohmann::json::array();
        const char *names[] = {"command word", "plaintext", "signature"};
        for (size_t i = 0; i < in.elements.size(); ++i) {
            const ContainerElement &e = in.elements[i];
            elements.push_back({{"type", e.type},
                                {"offset", e.offset},
                                {"valueOffset", e.valueOffset},
                                {"length", e.value.size()},
                                {"hex", HexOf(e.value)},
                                {"text", TextOrNull(e.value)}});
            out.Line("  element " + std::to_string(i + 1) + " (" + names[i] + "): type 0x0" + std::to_string(e.type) +
                     " at " + std::to_string(e.offset) + ", length " + std::to_string(e.value.size()) + ": " +
                     (i != 2 && !TextOrNull(e.value).is_null() ? "\"" + Shown(e.value) + "\"" : Short(HexOf(e.value))));
        }
        doc["elements"] = elements;
        if (in.failure) {
            doc["parse"] = {{"ok", false}, {"reason", *in.failure}, {"offset", in.failureOffset}};
            out.Line("  the parser stops at offset " + std::to_string(in.failureOffset) + ": " + *in.failure);
            return out.Fail("the container does not parse", kExitRefused);
        }
        doc["parse"] = {{"ok", true}};
        const Bytes &word = in.elements[0].value;
        carried = in.elements[1].value;
        if (qcom) {
            std::string expectedWord(zuvfactory::PlatformCommandWord(*qcom));
            bool match = word == Bytes(expectedWord.begin(), expectedWord.end());
            doc["expectedWord"] = expectedWord;
            doc["wordMatches"] = match;
            out.Line("  the platform's command word: \"" + expectedWord + "\"" +
                     (match ? ", carried" : ", not the one carried"));
        }
        if (checker != nullptr) {
            signatureValid = checker->PssValid(zuvfactory::ContainerSignedData(word, carried), in.elements[2].value);
            doc["signatureValid"] = signatureValid;
            out.Line(std::string("  PSS signature over word and plaintext: ") + (signatureValid ? "valid" : "invalid"));
        }
    } else {
        doc["form"] = "rsa block";
        Bytes block = BytesOfHex(hex);
        out.Line(name + ": an RSA block of " + std::to_string(block.size()) + " bytes");
        if (checker == nullptr) {
            // Only the device can check it: with the decode value given, it does.
            std::optional<bool> library = DeviceVerdict(out, device, name, hex, decode);
            if (!library)
                return out.Fail(
                    "opening an RSA block needs the device's key: --pubkey FILE (or --decode HEX with a "
                    "device, for the library's verdict)",
                    kExitUsage);
            if (!*library) return out.Fail("the library on the device refused the command", kExitRefused);
            return out.Finish(kExitOk);
        }
        std::optional<Bytes> opened = checker->OpenBlock(block);
        doc["opens"] = opened.has_value();
        if (!opened) {
            out.Line("  it does not open with the device's key");
            return out.Fail("the RSA block does not open with the device's key", kExitRefused);
        }
        doc["decrypted"] = HexOf(*opened);
        out.Line("  decrypted: " + HexOf(*opened));
        carried = *opened;
        signatureValid = true;
        carried.resize(std::max(carried.size(), kExpectedLen), 0);  // the service's buffer starts zeroed
    }
    Bytes first9(carried.begin(), carried.begin() + static_cast<long>(std::min(carried.size(), kExpectedLen)));
    doc["carried"] = HexOf(first9);
    out.Line("  carried:  " + HexOf(first9));
    bool matches = false;
    std::optional<Bytes> given = decode;  // the decode value given or found
    if (decode) {
        Bytes expected = ExpectedValue(*decode, hun);
        matches = expected == first9;
        doc["expected"] = HexOf(expected);
        out.Line("  expected: " + HexOf(expected) + (matches ? " (equal)" : " (different)"));
    } else if (auto found = DecodeOf(first9, hun)) {
        matches = true;
        given = found;
        doc["decode"] = HexOf(*found);
        out.Line("  expected: " + HexOf(first9) + " with the decode value " + HexOf(*found) + " and the hun " +
                 HexOf(hun));
    } else {
        out.Line("  the hun " + HexOf(hun) + " and zeros do not follow any decode value in the carried bytes");
    }
    doc["matches"] = matches;
    std::optional<bool> library = DeviceVerdict(out, device, name, hex, given);
    bool valid =
        matches && (checker == nullptr || signatureValid) && doc.value("wordMatches", true) && library.value_or(true);
    if (!valid) return out.Fail("the command does not carry the expected value under a valid signature", kExitRefused);
    return out.Finish(kExitOk);
}

int InspectRecordFile(const InspectArgs &args, Output &out)
{
    if (args.tag.empty()) throw UsageError {"--record takes --tag TAG"};
    if (!args.tags.empty() || args.all) throw UsageError {"--record inspects one record file, not the device's items"};
    // A device is asked for what is not given: the hun of a key's check, the version.
    bool needsHun = !args.pubkey.empty() && args.hun.empty();
    bool needsVersion = !args.serviceVersion && args.hun.empty();
    std::unique_ptr<AgentLink> device;
    if (HasDevice(args.device) && (needsHun || needsVersion)) device = Connect(args.device);
    if (args.serviceVersion)
        UseCatalogueVersion(*args.serviceVersion);
    else
        UseCatalogueVersion(device ? device->Identity().serviceVersion : 1);
    std::unique_ptr<RecordChecker> checker = Checker(args.pubkey, args.hun, device.get());
    const FacSignDataItem &row = RowOf(args.tag);
    RecordInspection inspection =
        InspectRecord(row, PssCatalogue(), ReadRecordFile(args.record), checker.get(), Catalogue());
    nlohmann::json &json = out.Doc()["items"];
    json = nlohmann::json::array({{{"tag", row.funcTag}}});
    ShowRecord(out, json[0], inspection);
    return out.Finish(kExitOk);
}

int InspectStored(const InspectArgs &args, Output &out)
{
    if (args.all == !args.tags.empty())
        throw UsageError {"inspect takes TAGs, --all, --record FILE --tag TAG or --command NAME HEX"};
    std::unique_ptr<AgentLink> device = Connect(args.device);
    std::unique_ptr<RecordChecker> checker = Checker(args.pubkey, args.hun, device.get());
    const Rows &catalogue = device->Catalogue();
    bool pss = device->Identity().scheme == Padding::kPss;
    Rows rows;
    if (args.all) {
        rows = catalogue;
    } else {
        for (const std::string &tag : args.tags) rows.push_back(&RowOf(catalogue, tag));
    }
    std::vector<client::StoredItem> records = client::Stored(*device, rows);
    Rows stored;
    for (const client::StoredItem &record : records) {
        if (record.bytes) stored.push_back(record.row);
    }
    std::vector<ReadResult> reads = client::Read(*device, stored);
    auto read = reads.begin();
    nlohmann::json &items = out.Doc()["items"];
    items = nlohmann::json::array();
    std::string absent;
    for (const client::StoredItem &record : records) {
        const FacSignDataItem *row = record.row;
        nlohmann::json json = {{"tag", row->funcTag}};
        if (!record.bytes) {
            if (!args.all) absent += std::string(absent.empty() ? "" : ", ") + row->funcTag;
            out.Line(std::string(row->funcTag) + ": absent");
            json["status"] = "absent";
            items.push_back(json);
            continue;
        }
        json["status"] = "stored";
        RecordInspection inspection = InspectRecord(*row, pss, *record.bytes, checker.get(), catalogue);
        bool fromDevice = checker == nullptr && !inspection.outcome;
        if (fromDevice) TakeOutcomeOf(*read, inspection);
        ShowRecord(out, json, inspection, fromDevice && inspection.outcome.has_value());
        if (record.size > record.bytes->size()) {
            json["storedSize"] = record.size;
            out.Line("  the item holds " + std::to_string(record.size) + " bytes; the agent sent the first " +
                     std::to_string(record.bytes->size()));
        }
        json["library"] = {{"status", StatusName(read->status)}};
        if (!read->heldBy.empty()) json["library"]["heldBy"] = read->heldBy;
        if (!read->reason.empty()) json["library"]["reason"] = read->reason;
        out.Line(std::string("  the library: ") + StatusName(read->status) +
                 (read->fallback ? " (pkcs1, as the fallback)" : "") +
                 (read->heldBy.empty() ? "" : " (the item holds " + read->heldBy + ")") +
                 (read->reason.empty() ? "" : ": " + read->reason));
        items.push_back(json);
        ++read;
    }
    if (!absent.empty()) return out.Fail("not stored: " + absent, kExitRefused);
    return out.Finish(kExitOk);
}

}  // namespace

int RunInspect(const InspectArgs &args, Output &out)
{
    if (!args.command.empty()) return RunInspectCommand(args, out);
    if (!args.record.empty()) return InspectRecordFile(args, out);
    return InspectStored(args, out);
}

int RunInspectCommand(const InspectArgs &args, Output &out)
{
    if (args.command.size() != 2) throw UsageError {"--command takes NAME HEX"};
    if (!args.tags.empty() || args.all || !args.record.empty()) throw UsageError {"--command goes alone"};
    std::optional<Bytes> decode;
    if (!args.decode.empty()) decode = BytesOfHex(args.decode);
    Bytes hun;
    std::unique_ptr<RecordChecker> checker;
    std::optional<bool> qcom;
    std::unique_ptr<AgentLink> device;
    if (!args.hun.empty()) {
        hun = BytesOfHex(args.hun);
    } else {
        device = Connect(args.device);
        if (!device->Identity().commandHun) throw Failure {"the security service has no hun for commands"};
        hun = *device->Identity().commandHun;
        qcom = client::QcomPlatform(*device);
    }
    // The command hun is 1 to 8 bytes; the checker needs a record hun's 32.
    if (!args.pubkey.empty()) {
        checker = std::make_unique<RecordChecker>(LoadPublicKey(args.pubkey), Bytes(zuvfactory::kRecordHunLen));
    }
    return ShowCommand(out, args.command[0], args.command[1], hun, decode, checker.get(), qcom, device.get());
}

int RunVerify(const VerifyArgs &args, Output &out)
{
    UseCatalogueVersion(args.scheme == "pss" ? 2 : 1);
    RecordChecker checker(LoadPublicKey(args.pubkey), BytesOfHex(args.hun));
    const FacSignDataItem &row = RowOf(args.tag);
    RecordInspection inspection =
        InspectRecord(row, PssCatalogue(), ReadRecordFile(args.record), &checker, Catalogue());
    nlohmann::json &doc = out.Doc();
    doc["tag"] = row.funcTag;
    doc["outcome"] = OutcomeName(*inspection.outcome);
    std::string passed = "none";
    if (inspection.verdicts) {
        doc["pss"] = inspection.verdicts->pss;
        doc["pkcs1"] = inspection.verdicts->pkcs1;
        if (inspection.verdicts->otherSaltLen) doc["pssOtherSaltLen"] = *inspection.verdicts->otherSaltLen;
        passed = inspection.verdicts->pss && inspection.verdicts->pkcs1 ? "pss and pkcs1"
                 : inspection.verdicts->pss                             ? "pss"
                 : inspection.verdicts->pkcs1                           ? "pkcs1"
                                                                        : "none";
    }
    doc["passed"] = passed;
    doc["alsoValidAs"] = inspection.alsoValidAs;
    std::string broken = BrokenPart(inspection);
    if (!broken.empty()) doc["broken"] = broken;
    out.Line(std::string(row.funcTag) + ": the library would " + OutcomeName(*inspection.outcome) +
             "; passed: " + passed);
    if (!broken.empty()) out.Line("  broken: " + broken);
    if (!inspection.heldBy.empty()) {
        doc["heldBy"] = inspection.heldBy;
        out.Line("  holds a verified " + inspection.heldBy + " record, which shares this item");
    }
    for (const std::string &other : inspection.alsoValidAs) out.Line("  also valid as " + other);
    if (*inspection.outcome == Outcome::kRefuse) return out.Fail("the library would refuse the record", kExitRefused);
    return out.Finish(kExitOk);
}

}  // namespace facdata
