// command sign and command check: their options, bound to the arguments of RunCommandSign
// and RunCommandCheck.
#include <memory>

#include "facdata/cli/cli.h"
#include "facdata/signers/command_signing.h"
#include "facdata/commands/runs.h"

namespace facdata {

void AddSignedCommands(CLI::App &app, Commands &commands)
{
    auto *command = app.add_subcommand("command", "signed factory commands");
    command->require_subcommand(1);

    auto sign = std::make_shared<CommandSignArgs>();
    auto *signApp = command->add_subcommand("sign", "print the hex text of a signed command");
    AddKeyOptions(signApp, sign->key, "the factory private key")->required();
    AddDeviceOption(signApp, sign->device)
        ->description("the device whose hun and platform the command is for (default: $ZUV_DEVICE_DIR)");
    signApp->add_option("--hun", sign->hun, "the device's command hun in hex (1 to 8 bytes), in place of the device");
    signApp->add_flag("--qcom", sign->qcom, "with --hun: the command word of a qcom platform for ^MMIAUTOV1");
    signApp->add_option("name", sign->name, CommandNames())->required();
    signApp
        ->add_option(
            "decode", sign->decodeHex,
            "the decode value in hex: 1 to (9 - the hun's length) bytes, so 1 to 5 with the default hun length 4")
        ->required();
    commands.push_back({signApp, [sign](Output &out) { return RunCommandSign(*sign, out); }});

    auto check = std::make_shared<CommandCheckArgs>();
    auto *checkApp = command->add_subcommand("check", "check a command with the library; exit 0 only when valid");
    AddDeviceOption(checkApp, check->device);
    checkApp->add_option("name", check->name, "the command name")->required();
    checkApp->add_option("hex", check->hex, "the command's hex text")->required();
    checkApp->add_option("decode", check->decodeHex, "the decode value in hex")->required();
    commands.push_back({checkApp, [check](Output &out) { return RunCommandCheck(*check, out); }});
}

}  // namespace facdata
