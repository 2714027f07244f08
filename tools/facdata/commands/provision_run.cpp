// provision: signed items written, then read back verified.
#include <fstream>
#include <iostream>

#include <sys/stat.h>

#include "facdata/devicefolder/device.h"
#include "facdata/common/errors.h"
#include "facdata/common/interrupts.h"
#include "facdata/rules/items_file.h"
#include "facdata/station/provisioning.h"
#include "facdata/commands/runs.h"

namespace facdata {

std::unique_ptr<DeviceBook> OpenBookOf(const LineOptions &line, const zuvfactory::Signer &key,
                                       const BookOpener &openBook)
{
    if (line.ledger.empty()) return nullptr;
    if (!openBook) throw UsageError {"this build of facdata has no ledger"};
    return openBook(line, key);
}

int RunProvision(const ProvisionArgs &args, Output &out, const BookOpener &openBook)
{
    if (args.pairs.size() % 2 != 0)
        throw UsageError {"items are TAG VALUE pairs; " + args.pairs.back() + " has no value"};
    if (!args.allocate.empty() && args.line.ledger.empty())
        throw UsageError {"--allocate draws from the ledger's pools: give --ledger"};
    // The list is read before the device is locked: a slow or stalled input never holds
    // another run up.
    DeviceJob job;
    job.target = args.device;
    job.replace = args.replace;
    job.allocate = args.allocate;
    if (args.from == "-") {
        job.items = ParseItems(std::cin, "standard input");
    } else if (!args.from.empty()) {
        struct stat st {};
        if (::stat(args.from.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            throw UsageError {"cannot read " + args.from + ": it is a directory, not a list of items"};
        }
        std::ifstream in(args.from, std::ios::binary);
        if (!in) throw UsageError {"cannot read " + args.from + ": " + SystemReason()};
        job.items = ParseItems(in, args.from);
    }
    for (size_t i = 0; i + 1 < args.pairs.size(); i += 2) {
        job.items.push_back(
            {args.pairs[i], args.pairs[i + 1], "argument " + std::to_string(i / 2 + 1), false, false, ""});
    }
    if (job.items.empty() && job.allocate.empty())
        throw UsageError {"nothing to provision: give TAG VALUE pairs, --from FILE or --allocate TAG"};
    if (!args.scheme.empty()) job.scheme = args.scheme == "pss" ? Padding::kPss : Padding::kPkcs1;
    // Taken once the list is read: an interrupt stops the device before its write, or
    // lets it finish, as a station's device.
    interrupts::Catch interrupts;
    std::unique_ptr<zuvfactory::Signer> key = OpenSigner(args.key);
    std::unique_ptr<DeviceBook> book = OpenBookOf(args.line, *key, openBook);
    int exit = kExitRefused;
    {
        interrupts::InFlight flight("the device");
        try {
            exit = ProvisionOnto(job, *key, book.get(), out);
        } catch (const Failure &e) {
            if (interrupts::Signal() == 0) throw;
            out.Doc()["interrupted"] = interrupts::Name(interrupts::Signal());
            exit = out.Fail(e, kExitRefused);
        }
    }
    if (int signal = interrupts::Signal()) {
        out.Alert(interrupts::Name(signal) + ": the device was in flight and is done: " +
                  (exit == kExitOk
                       ? std::string("every item is verified on it") + (book ? ", its outcomes in the ledger" : "")
                       : "it did not pass (its result says why)"));
        return interrupts::ExitStatus();
    }
    return exit;
}

}  // namespace facdata
