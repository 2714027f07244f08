// provision: signed items written, then read back verified.
#include <fstream>
#include <iostream>
#include <memory>

#include <sys/stat.h>

#include "cli.h"
#include "items.h"
#include "items_file.h"
#include "read_output.h"

namespace facdata {

void AddProvisionCommand(CLI::App &app, Commands &commands)
{
    struct Provision {
        std::string device;
        KeyOptions key;
        std::string scheme;
        std::string from;
        std::vector<std::string> pairs;
        bool replace = false;
    };
    auto state = std::make_shared<Provision>();
    auto *sub = app.add_subcommand("provision",
                                   "sign and store catalogue items, then read each back through the library; on a failed "
                                   "read-back the items are restored");
    AddDeviceOption(sub, state->device);
    AddKeyOptions(sub, state->key, "the factory private key, whose public half must be the device's")->required();
    sub->add_option("--scheme", state->scheme, "pkcs1 or pss (default: what the device checks)")
        ->check(CLI::IsMember({"pkcs1", "pss"}));
    sub->add_option("--from", state->from,
                    "a file of TAG = VALUE lines ('-': standard input); a line starting with '#' is a comment, and so "
                    "is a '#' after a blank where the item's form cannot hold '#'");
    sub->add_flag("--replace", state->replace, "write over items that hold a verified record (their own tag's or a sharer's)");
    sub->add_option("items", state->pairs, "TAG VALUE pairs (facdata catalogue lists the tags and their forms)");
    commands.push_back({sub, [state](Output &out) {
        if (state->pairs.size() % 2 != 0) throw UsageError {"items are TAG VALUE pairs; " + state->pairs.back() + " has no value"};
        // The list is read before the device is locked: a slow or stalled input never holds
        // another run up.
        std::vector<GivenItem> items;
        if (state->from == "-") {
            items = ParseItems(std::cin, "standard input");
        } else if (!state->from.empty()) {
            struct stat st {};
            if (::stat(state->from.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                throw UsageError {"cannot read " + state->from + ": it is a directory, not a list of items"};
            }
            std::ifstream in(state->from, std::ios::binary);
            if (!in) throw UsageError {"cannot read " + state->from + ": " + SystemReason()};
            items = ParseItems(in, state->from);
        }
        for (size_t i = 0; i + 1 < state->pairs.size(); i += 2) {
            items.push_back({state->pairs[i], state->pairs[i + 1], "argument " + std::to_string(i / 2 + 1), false, false, ""});
        }
        if (items.empty()) throw UsageError {"nothing to provision: give TAG VALUE pairs or --from FILE"};
        // Shared until the signatures are made: Provision takes the exclusive lock to write.
        UseDevice(state->device, Access::kRead);
        std::optional<Scheme> scheme;
        if (!state->scheme.empty()) scheme = state->scheme == "pss" ? Scheme::kPss : Scheme::kPkcs1;
        std::unique_ptr<zuvfactory::Signer> key = OpenSigner(state->key);
        try {
            ProvisionResult result = facdata::Provision(*key, scheme, items, state->replace);
            ShowItems(out, result.items);
            out.Line("provisioned " + std::to_string(result.items.size()) + " item(s), each read back verified");
            return out.Finish(0);
        } catch (ProvisionFailure &failure) {
            ShowItems(out, failure.result.items);
            return out.Fail(failure.message, kExitRefused);
        }
    }});
}

}  // namespace facdata
