// command sign and command check: signed factory commands.
#include "command_signing.h"
#include "key_io.h"
#include "device.h"
#include "errors.h"
#include "library_log.h"
#include "runs.h"
#include "signers.h"
#include "zuvevuzevirerer_shared.h"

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
        if (args.device.dir.empty()) throw UsageError {"give --device DIR (or ZUV_DEVICE_DIR) or --hun HEX"};
        if (args.qcom) throw UsageError {"--qcom goes with --hun; a device answers for its own platform"};
        UseDevice(args.device.dir);
        target.hun = DeviceCommandHun();
        target.qcom = GetCurrentPlatformInfo() != 0;
    }
    std::string hex = SignCommand(*OpenSigner(args.key), args.name, decode, target);
    out.Doc()["command"] = args.name;
    out.Doc()["hex"] = hex;
    out.Line(hex);
    return out.Finish(0);
}

int RunCommandCheck(const CommandCheckArgs &args, Output &out)
{
    UseDevice(args.device.dir);
    Bytes decode = BytesOfHex(args.decodeHex);
    LibraryLog log;
    bool valid = CheckCommand(args.name, args.hex, decode);
    out.Doc()["valid"] = valid;
    out.Line(valid ? "valid" : "invalid");
    std::vector<std::string> lines = log.Take();
    if (!valid) return out.Fail("the library refused the command " + args.name, kExitRefused, lines);
    out.Log(out.Doc(), lines, false);
    return out.Finish(kExitOk);
}

}  // namespace facdata
