// provision: its options, bound to the arguments of RunProvision.
#include <memory>

#include "cli.h"
#include "runs.h"

namespace facdata {

void AddProvisionCommand(CLI::App &app, Commands &commands)
{
    auto state = std::make_shared<ProvisionArgs>();
    auto *sub =
        app.add_subcommand("provision",
                           "sign and store catalogue items, then read each back through the library; on a failed "
                           "read-back the items are restored");
    AddDeviceOption(sub, state->device);
    AddKeyOptions(sub, state->key, "the factory private key, whose public half must be the device's")->required();
    sub->add_option("--scheme", state->scheme, "pkcs1 or pss (default: what the device checks)")
        ->check(CLI::IsMember({"pkcs1", "pss"}));
    sub->add_option("--from", state->from,
                    "a file of TAG = VALUE lines ('-': standard input); a line starting with '#' is a comment, and so "
                    "is a '#' after a blank where the item's form cannot hold '#'");
    sub->add_flag("--replace", state->replace,
                  "write over items that hold a verified record (their own tag's or a sharer's)");
    sub->add_option("items", state->pairs, "TAG VALUE pairs (facdata catalogue lists the tags and their forms)");
    commands.push_back({sub, [state](Output &out) { return RunProvision(*state, out); }});
}

}  // namespace facdata
