// command sign and command check: signed factory commands.
#include "facdata/signers/command_signing.h"
#include "facdata/station/agent_client.h"
#include "facdata/common/errors.h"
#include "facdata/common/bytes.h"
#include "facdata/commands/runs.h"
#include "facdata/signers/signers.h"
#include "facdata/wire/ops.h"

namespace facdata {

int RunCommandSign(const CommandSignArgs &args, Output &out)
{
    // The arguments first: the device is asked only for a command that can be signed.
    CheckCommandName(args.name);
    Bytes decode = BytesOfHex(args.decodeHex);
    CommandTarget target;
    if (args.hun) {
        target.hun = BytesOfHex(*args.hun);
        target.qcom = args.qcom;
    } else {
        if (args.device.dir.empty() && args.device.connect.empty())
            throw UsageError {"give --device DIR (or ZUV_DEVICE_DIR), --connect or --hun HEX"};
        if (args.qcom) throw UsageError {"--qcom goes with --hun; a device answers for its own platform"};
        std::unique_ptr<AgentLink> device = Connect(args.device);
        if (!device->Identity().commandHun) throw Failure {"the security service has no hun for commands"};
        target.hun = *device->Identity().commandHun;
        target.qcom = client::QcomPlatform(*device);
    }
    std::string hex = SignCommand(*OpenSigner(args.key), args.name, decode, target);
    out.Doc()["command"] = args.name;
    out.Doc()["hex"] = hex;
    out.Line(hex);
    return out.Finish(0);
}

int RunCommandCheck(const CommandCheckArgs &args, Output &out)
{
    Bytes decode = BytesOfHex(args.decodeHex);
    // What the agent takes; the library's check is the device's.
    if (args.hex.size() > wire::kMaxCommandHex)
        throw Failure {"a command's hex text is at most " + std::to_string(wire::kMaxCommandHex) + " characters"};
    if (decode.size() > wire::kMaxDecode)
        throw Failure {"a decode value is at most " + std::to_string(wire::kMaxDecode) + " bytes"};
    std::unique_ptr<AgentLink> device = Connect(args.device);
    client::CommandVerdict verdict = client::CommandCheck(*device, args.name, args.hex, decode);
    out.Doc()["valid"] = verdict.valid;
    out.Line(verdict.valid ? "valid" : "invalid");
    if (!verdict.valid) return out.Fail("the library refused the command " + args.name, kExitRefused, verdict.log);
    out.Log(out.Doc(), verdict.log, false);
    return out.Finish(kExitOk);
}

}  // namespace facdata
