// record, test-result and nal: factory records and unsigned results.
#include "facdata/devicefolder/device.h"
#include "facdata/station/agent_client.h"
#include "facdata/common/errors.h"
#include "facdata/station/agent_link.h"
#include "facdata/rules/factory_fields.h"
#include "facdata/signers/signers.h"
#include "facdata/station/provisioning.h"
#include "facdata/commands/runs.h"

namespace facdata {
namespace {

void ShowValue(Output &out, const Bytes &value)
{
    out.Doc()["value"] = TextOrNull(value);
    out.Doc()["hex"] = HexOf(value);
    out.Line(Shown(value));
}

// A device reached with the key proven to it: the agent writes nothing for a session
// without a verified key check. The key is opened first, so that a bad --key touches no
// device.
std::unique_ptr<AgentLink> ConnectToWrite(const DeviceTarget &target, const KeyOptions &keyOptions)
{
    std::unique_ptr<zuvfactory::Signer> key = OpenSigner(keyOptions);
    std::unique_ptr<AgentLink> device = Connect(target);
    ProveKey(*device, *key, device->Identity().scheme);
    return device;
}

}  // namespace

int RunRecordGet(const RecordGetArgs &args, Output &out)
{
    if (args.field.has_value() == args.offset.has_value()) throw UsageError {"record get takes a FIELD or --offset N"};
    if (args.field) {
        CheckFieldName(*args.field);
    } else {
        CheckPreTestOffset(*args.offset);
    }
    std::unique_ptr<AgentLink> device = Connect(args.device);
    std::optional<Bytes> value = client::FieldGet(*device, {args.field, args.offset.value_or(0)});
    out.Doc()["status"] = value ? "present" : "absent";
    if (!value) {
        out.Line("absent");
        return out.Fail(std::string(args.field ? *args.field : "the pre-test flag") + ": nothing is stored",
                        kExitRefused);
    }
    ShowValue(out, *value);
    return out.Finish(0);
}

int RunRecordSet(const RecordSetArgs &args, Output &out)
{
    bool byName = args.args.size() == 2;
    if (byName == args.offset.has_value()) throw UsageError {"record set takes FIELD HEX or --offset N HEX"};
    Bytes value = BytesOfHex(args.args.back());
    std::optional<std::string> name;
    if (byName) name = args.args[0];
    Bytes field = FieldValue(name, args.offset, value);
    client::FieldSet(*ConnectToWrite(args.device, args.key), {name, args.offset.value_or(0)}, field);
    out.Doc()["hex"] = HexOf(value);
    out.Line("stored");
    return out.Finish(0);
}

int RunTestResultGet(const TestResultGetArgs &args, Output &out)
{
    if (!args.tag) throw UsageError {"test-result takes get TAG (or TAG), or set TAG VALUE"};
    const std::string &tag = *args.tag;
    CheckTestResultTag(tag);
    std::unique_ptr<AgentLink> device = Connect(args.device);
    std::optional<Bytes> value = client::TestResultGet(*device, tag);
    out.Doc()["tag"] = tag;
    out.Doc()["status"] = value ? "present" : "absent";
    if (!value) {
        out.Line("absent");
        return out.Fail(tag + ": no result is stored", kExitRefused);
    }
    ShowValue(out, *value);
    return out.Finish(0);
}

int RunTestResultSet(const TestResultSetArgs &args, Output &out)
{
    const std::string &text = args.args.at(1);
    Bytes value = args.hex ? BytesOfHex(text) : Bytes(text.begin(), text.end());
    CheckTestResult(args.args.at(0), value);
    client::TestResultSet(*ConnectToWrite(args.device, args.key), args.args.at(0), value, args.replace);
    out.Doc()["tag"] = args.args.at(0);
    out.Doc()["hex"] = HexOf(value);
    out.Line("stored");
    return out.Finish(0);
}

int RunNal(const NalArgs &args, Output &out)
{
    std::unique_ptr<AgentLink> device = Connect(args.device);
    std::optional<std::string> number = client::Nal(*device);
    out.Doc()["status"] = number ? "verified" : "absent";
    if (!number) {
        out.Line("absent");
        return out.Fail("no NAL number is stored", kExitRefused);
    }
    out.Doc()["nal"] = *number;
    out.Line(*number);
    return out.Finish(0);
}

}  // namespace facdata
