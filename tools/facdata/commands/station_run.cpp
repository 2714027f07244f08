// station: one process provisioning a queue of devices, one line each, with the key, the
// ledger and the signing threads set up once.
#include <fstream>
#include <iostream>

#include "facdata/common/errors.h"
#include "facdata/commands/runs.h"

namespace facdata {
namespace {

// A device line: "--device DIR" or "--connect 'CMD'", then TAG VALUE pairs, then
// optionally "--allocate TAG..."; words split as --connect's command is. UsageError for
// anything else.
DeviceJob ParseDeviceLine(const std::string &line, size_t number)
{
    std::vector<std::string> words = SplitCommand(line);
    DeviceJob job;
    if (words.size() < 2 || (words[0] != "--device" && words[0] != "--connect")) {
        throw UsageError {"a device line starts with --device DIR or --connect 'CMD'"};
    }
    (words[0] == "--device" ? job.target.dir : job.target.connect) = words[1];
    size_t at = 2;
    std::string origin = "line " + std::to_string(number) + " item ";
    for (; at < words.size() && words[at] != "--allocate"; at += 2) {
        if (words[at].rfind("--", 0) == 0) throw UsageError {"a device line takes no option " + words[at]};
        if (at + 1 >= words.size()) throw UsageError {"items are TAG VALUE pairs; " + words[at] + " has no value"};
        job.items.push_back({words[at], words[at + 1], origin + std::to_string(at / 2), false, false, ""});
    }
    if (at < words.size()) {
        if (++at == words.size()) throw UsageError {"--allocate needs at least one TAG"};
        for (; at < words.size(); ++at) {
            if (words[at].rfind("--", 0) == 0) throw UsageError {"a device line takes no option " + words[at]};
            job.allocate.push_back(words[at]);
        }
    }
    if (job.items.empty() && job.allocate.empty()) throw UsageError {"nothing to provision on this line"};
    return job;
}

bool Skipped(const std::string &line)
{
    size_t first = line.find_first_not_of(" \t\r");
    return first == std::string::npos || line[first] == '#';
}

}  // namespace

int RunStation(const StationArgs &args, Output &out, const BookOpener &openBook)
{
    std::ifstream file;
    if (args.queue != "-") {
        file.open(args.queue, std::ios::binary);
        if (!file) throw UsageError {"cannot read " + args.queue + ": " + SystemReason()};
    }
    std::istream &queue = args.queue == "-" ? std::cin : file;
    std::unique_ptr<zuvfactory::Signer> key = OpenSigner(args.key);
    if ((args.line.checkpointEvery > 0) != !args.line.checkpointDir.empty()) {
        throw UsageError {"--checkpoint-every N and --checkpoint-dir DIR go together"};
    }
    if (args.line.checkpointEvery > 0 && args.line.ledger.empty()) {
        throw UsageError {"--checkpoint-every checkpoints the ledger: give --ledger"};
    }
    std::unique_ptr<DeviceBook> book = OpenBookOf(args.line, *key, openBook);
    WorkerPool signers;
    bool reopen = false;  // the key failed to sign: opened anew before the next device
    size_t devices = 0;
    size_t passed = 0;
    std::string line;
    for (size_t number = 1; std::getline(queue, line); ++number) {
        if (Skipped(line)) continue;
        ++devices;
        Output device(true, out.Verbose());
        device.SetOneLine();
        device.Doc()["line"] = number;
        int exit = kExitRefused;
        try {
            DeviceJob job = ParseDeviceLine(line, number);
            if (!job.allocate.empty() && !book)
                throw UsageError {"--allocate draws from the ledger's pools: give the station --ledger"};
            if (!args.scheme.empty()) job.scheme = args.scheme == "pss" ? Padding::kPss : Padding::kPkcs1;
            job.replace = args.replace;
            if (reopen) {
                // The old session ends first: the token's module starts afresh, and
                // reaches its server again, only once nothing holds it.
                key.reset();
                key = OpenSigner(args.key);
                reopen = false;
            }
            exit = ProvisionOnto(job, *key, book.get(), device, &signers);
        } catch (const TokenSignFailed &e) {
            reopen = true;
            device.Doc()["gate"] = false;
            exit = device.Fail(e.message + "; the key is opened again for the next device", kExitRefused);
        } catch (const UsageError &e) {
            device.Doc()["gate"] = false;
            exit = device.Fail("line " + std::to_string(number) + ": " + e.message, kExitUsage);
        } catch (const Failure &e) {
            device.Doc()["gate"] = false;
            exit = device.Fail(e.message, kExitRefused);
        } catch (const std::exception &e) {
            device.Doc()["gate"] = false;
            exit = device.Fail(e.what(), kExitRefused);
        }
        if (exit == kExitOk) ++passed;
        // A key that failed to open again (its token's server away) signs no checkpoint.
        if (book && key) {
            try {
                std::string written = book->CheckpointIfDue(*key);
                if (!written.empty()) out.Note("checkpoint " + written);
            } catch (const TokenSignFailed &e) {
                // As after a device's signature: the token's session may be gone with it.
                reopen = true;
                out.Note("no checkpoint was written: " + e.message + "; the key is opened again for the next device");
            } catch (const Failure &e) {
                out.Note("no checkpoint was written: " + e.message);
            }
        }
    }
    out.Note("station: " + std::to_string(passed) + " of " + std::to_string(devices) + " device(s) passed the gate");
    return passed == devices ? kExitOk : kExitRefused;
}

}  // namespace facdata
