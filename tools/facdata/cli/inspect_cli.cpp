// inspect and verify: their options, bound to the arguments of RunInspect and RunVerify.
#include <memory>

#include "facdata/cli/cli.h"
#include "facdata/commands/runs.h"

namespace facdata {

void AddInspectCommands(CLI::App &app, Commands &commands)
{
    auto in = std::make_shared<InspectArgs>();
    auto *inspectApp =
        app.add_subcommand("inspect",
                           "show inside stored records (TAGs, --all, or --record FILE --tag TAG) or a signed command "
                           "(--command NAME HEX): "
                           "fields, the signed string, each scheme's verdict and what the library would do");
    AddDeviceOption(inspectApp, in->device);
    inspectApp->add_option("tags", in->tags, "the items' tags");
    inspectApp->add_flag("--all", in->all, "every stored catalogue item");
    inspectApp->add_option("--record", in->record, "a raw record file in place of the device's item");
    inspectApp->add_option("--tag", in->tag, "with --record: the item the record is for");
    AddServiceVersionOption(inspectApp, in->serviceVersion,
                            "with --record: the security service's version (2: PSS catalogue)");
    inspectApp->add_option("--pubkey", in->pubkey, "the device's public key (PEM), in place of the device's");
    inspectApp->add_option("--hun", in->hun,
                           "the device's hun in hex (its first 32 bytes are signed), in place of the device's");
    inspectApp->add_option("--command", in->command, "NAME HEX: a signed command's hex text")->expected(2);
    inspectApp->add_option("--decode", in->decode,
                           "with --command: the decode value in hex, to show the expected 9 bytes");
    commands.push_back({inspectApp, [in](Output &out) { return RunInspect(*in, out); }});

    auto verify = std::make_shared<VerifyArgs>();
    auto *verifyApp = app.add_subcommand(
        "verify",
        "check a record file without a device: exit 0 when the library would read it, 1 when it would refuse");
    verifyApp->add_option("--pubkey", verify->pubkey, "the device's public key (PEM)")->required();
    verifyApp->add_option("--hun", verify->hun, "the device's hun in hex (its first 32 bytes are signed)")->required();
    verifyApp->add_option("--tag", verify->tag, "the item the record is for")->required();
    verifyApp->add_option("--record", verify->record, "the raw record file")->required();
    verifyApp
        ->add_option("--scheme", verify->scheme,
                     "the device's catalogue: pss (security service version 2, the default) or pkcs1")
        ->check(CLI::IsMember({"pss", "pkcs1"}));
    commands.push_back({verifyApp, [verify](Output &out) { return RunVerify(*verify, out); }});
}

}  // namespace facdata
