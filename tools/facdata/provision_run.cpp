// provision: signed items written, then read back verified.
#include <fstream>
#include <iostream>

#include <sys/stat.h>

#include "device.h"
#include "errors.h"
#include "items.h"
#include "items_file.h"
#include "provisioning.h"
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
    ProvisionRequest request {std::nullopt, std::move(items), args.replace};
    if (!args.scheme.empty()) request.scheme = args.scheme == "pss" ? Padding::kPss : Padding::kPkcs1;
    std::unique_ptr<AgentLink> device = Connect(args.device);
    std::unique_ptr<zuvfactory::Signer> key = OpenSigner(args.key);
    try {
        ProvisionResult result = ProvisionDevice(*device, *key, request);
        ShowItems(out, result.items);
        out.Line("provisioned " + std::to_string(result.items.size()) + " item(s), each read back verified");
        return out.Finish(0);
    } catch (ProvisionFailure &failure) {
        ShowItems(out, failure.result.items);
        return out.Fail(failure.message, kExitRefused);
    } catch (const WriteUnanswered &lost) {
        // Once more, on a new link: the new agent's start has finished or rolled back
        // whatever the old one left, and it knows the batch's outcome.
        device.reset();
        BatchResult outcome = BatchResult::kUnknown;
        std::string why;
        try {
            outcome = AskBatch(*Connect(args.device), lost.batch);
        } catch (const Failure &e) {
            why = " (" + e.message + ")";
        }
        out.Doc()["batch"] = lost.batch;
        out.Doc()["outcome"] = OutcomeText(outcome);
        std::string said =
            lost.message + "; on a new connection the batch " + lost.batch + " is " + OutcomeText(outcome) + why;
        if (outcome == BatchResult::kCommitted) {
            out.Line(said + ": every item was written and read back verified");
            return out.Finish(0);
        }
        if (outcome == BatchResult::kRolledBack) return out.Fail(said + ": nothing was written", kExitRefused);
        return out.Fail(said + ": check the device's items", kExitRefused);
    }
}

}  // namespace facdata
