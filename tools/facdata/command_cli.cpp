// command sign and command check: signed factory commands.
#include <memory>

#include "cli.h"
#include "commands.h"
#include "crypto.h"
#include "device.h"
#include "library_log.h"
#include "zuvevuzevirerer_shared.h"

namespace facdata {

void AddSignedCommands(CLI::App &app, Commands &commands)
{
    auto *command = app.add_subcommand("command", "signed factory commands");
    command->require_subcommand(1);

    struct Sign {
        KeyOptions key;
        std::string device;
        std::string hunHex;
        bool qcom = false;
        std::string name;
        std::string decodeHex;
    };
    auto sign = std::make_shared<Sign>();
    auto *signApp = command->add_subcommand("sign", "print the hex text of a signed command");
    AddKeyOptions(signApp, sign->key, "the factory private key")->required();
    signApp->add_option("--device", sign->device, "the device whose hun and platform the command is for (default: $ZUV_DEVICE_DIR)")
                          ->envname("ZUV_DEVICE_DIR");
    auto *hunOpt = signApp->add_option("--hun", sign->hunHex, "the device's command hun in hex (1 to 8 bytes), in place of the device");
    signApp->add_flag("--qcom", sign->qcom, "with --hun: the command word of a qcom platform for ^MMIAUTOV1");
    signApp->add_option("name", sign->name, CommandNames())->required();
    signApp->add_option("decode", sign->decodeHex, "the decode value in hex: 1 to (9 - the hun's length) bytes, so 1 to 5 with the default hun length 4")
        ->required();
    commands.push_back({signApp, [sign, hunOpt](Output &out) {
        CommandTarget target;
        if (hunOpt->count() > 0) {
            target.hun = BytesOfHex(sign->hunHex);
            target.qcom = sign->qcom;
        } else {
            if (sign->device.empty()) throw UsageError {"give --device DIR (or ZUV_DEVICE_DIR) or --hun HEX"};
            if (sign->qcom) throw UsageError {"--qcom goes with --hun; a device answers for its own platform"};
            UseDevice(sign->device);
            target.hun = DeviceCommandHun();
            target.qcom = GetCurrentPlatformInfo() != 0;
        }
        Bytes decode = BytesOfHex(sign->decodeHex);
        std::string hex = SignCommand(*OpenSigner(sign->key), sign->name, decode, target);
        out.Doc()["command"] = sign->name;
        out.Doc()["hex"] = hex;
        out.Line(hex);
        return out.Finish(0);
    }});

    struct Check {
        std::string device;
        std::string name;
        std::string hex;
        std::string decodeHex;
    };
    auto check = std::make_shared<Check>();
    auto *checkApp = command->add_subcommand("check", "check a command with the library; exit 0 only when valid");
    AddDeviceOption(checkApp, check->device);
    checkApp->add_option("name", check->name, "the command name")->required();
    checkApp->add_option("hex", check->hex, "the command's hex text")->required();
    checkApp->add_option("decode", check->decodeHex, "the decode value in hex")->required();
    commands.push_back({checkApp, [check](Output &out) {
        UseDevice(check->device);
        Bytes decode = BytesOfHex(check->decodeHex);
        LibraryLog log;
        bool valid = CheckCommand(check->name, check->hex, decode);
        out.Doc()["valid"] = valid;
        out.Line(valid ? "valid" : "invalid");
        std::vector<std::string> lines = log.Take();
        if (!valid) return out.Fail("the library refused the command " + check->name, kExitRefused, lines);
        out.Log(out.Doc(), lines, false);
        return out.Finish(kExitOk);
    }});
}

}  // namespace facdata
