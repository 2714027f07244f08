// provision: signed items written, then read back verified.
#include <fstream>
#include <iostream>

#include <sys/stat.h>

#include "device.h"
#include "errors.h"
#include "items.h"
#include "items_file.h"
#include "read_output.h"
#include "runs.h"

namespace facdata {

int RunProvision(const ProvisionArgs &args, Output &out)
{
    if (args.pairs.size() % 2 != 0)
        throw UsageError {"items are TAG VALUE pairs; " + args.pairs.back() + " has no value"};
    // The list is read before the device is locked: a slow or stalled input never holds
    // another run up.
    std::vector<GivenItem> items;
    if (args.from == "-") {
        items = ParseItems(std::cin, "standard input");
    } else if (!args.from.empty()) {
        struct stat st {};
        if (::stat(args.from.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            throw UsageError {"cannot read " + args.from + ": it is a directory, not a list of items"};
        }
        std::ifstream in(args.from, std::ios::binary);
        if (!in) throw UsageError {"cannot read " + args.from + ": " + SystemReason()};
        items = ParseItems(in, args.from);
    }
    for (size_t i = 0; i + 1 < args.pairs.size(); i += 2) {
        items.push_back({args.pairs[i], args.pairs[i + 1], "argument " + std::to_string(i / 2 + 1), false, false, ""});
    }
    if (items.empty()) throw UsageError {"nothing to provision: give TAG VALUE pairs or --from FILE"};
    // Shared until the signatures are made: Provision takes the exclusive lock to write.
    UseDevice(args.device.dir, Access::kRead);
    std::optional<Padding> scheme;
    if (!args.scheme.empty()) scheme = args.scheme == "pss" ? Padding::kPss : Padding::kPkcs1;
    std::unique_ptr<zuvfactory::Signer> key = OpenSigner(args.key);
    try {
        ProvisionResult result = facdata::Provision(*key, scheme, items, args.replace);
        ShowItems(out, result.items);
        out.Line("provisioned " + std::to_string(result.items.size()) + " item(s), each read back verified");
        return out.Finish(0);
    } catch (ProvisionFailure &failure) {
        ShowItems(out, failure.result.items);
        return out.Fail(failure.message, kExitRefused);
    }
}

}  // namespace facdata
