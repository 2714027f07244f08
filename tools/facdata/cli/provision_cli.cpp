// provision and station: their options, bound to the arguments of RunProvision and
// RunStation.
#include <memory>

#include "facdata/cli/cli.h"
#include "facdata/commands/runs.h"
#ifdef FACDATA_LEDGER
#include "facdata/commands/ledger_runs.h"
#include "facdata/station/ledger_book.h"
#endif

namespace facdata {
namespace {

#ifdef FACDATA_LEDGER
const BookOpener kOpenBook = OpenLedgerBook;
#else
const BookOpener kOpenBook = nullptr;
#endif

void WarnOfLedgerPassword([[maybe_unused]] const LineOptions &line, [[maybe_unused]] Output &out)
{
#ifdef FACDATA_LEDGER
    WarnOfPassword(line.ledger, out);
#endif
}

void AddLineOptions(CLI::App *sub, LineOptions &line)
{
    sub->add_option("--ledger", line.ledger,
                    "enter every signature in this ledger before its record is sent, and what became of it: an "
                    "SQLite file or postgresql://... that facdata ledger init made (default: $FACDATA_LEDGER; a "
                    "password goes in a password file, PGPASSFILE or passfile=)")
        ->envname("FACDATA_LEDGER");
    sub->add_option("--station-id", line.station, "the station's name in the ledger (default: the host name)");
}

}  // namespace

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
                  "write over items that hold verified records (their own tag's or a sharer's)");
    AddLineOptions(sub, state->line);
    sub->add_option("--allocate", state->allocate,
                    "TAGs whose values come from the ledger's pools: the one this device was given before, else the "
                    "next free one (it takes every word up to the next option: give TAG VALUE pairs before it)");
    sub->add_option("items", state->pairs, "TAG VALUE pairs (facdata catalogue lists the tags and their forms)");
    commands.push_back({sub, [state](Output &out) {
                            WarnOfLedgerPassword(state->line, out);
                            return RunProvision(*state, out, kOpenBook);
                        }});

    auto station = std::make_shared<StationArgs>();
    auto *stationApp = app.add_subcommand(
        "station",
        "provision many devices with one key, catalogue and ledger: one device a line (--device DIR or --connect "
        "'CMD', then TAG VALUE pairs, then optionally --allocate TAG...), one JSON result a device");
    AddKeyOptions(stationApp, station->key, "the factory private key, whose public half must be the devices'")
        ->required();
    stationApp->add_option("--scheme", station->scheme, "pkcs1 or pss (default: what each device checks)")
        ->check(CLI::IsMember({"pkcs1", "pss"}));
    stationApp->add_option("--queue", station->queue, "the file of device lines (default '-': standard input)");
    stationApp->add_flag("--replace", station->replace, "write over items that hold verified records");
    stationApp
        ->add_option("--parallel", station->parallel,
                     "devices in flight at once, each through its own agent (a device folder's is facdata-agent); "
                     "the next line is taken once the last is writing (default 1: one after the other)")
        ->check(CLI::Range(size_t {1}, size_t {256}));
    AddLineOptions(stationApp, station->line);
    stationApp->add_option("--checkpoint-every", station->line.checkpointEvery,
                           "write a checkpoint of the ledger, signed with the station's key, once this many entries "
                           "were entered since the last (with --checkpoint-dir)");
    stationApp->add_option("--checkpoint-dir", station->line.checkpointDir,
                           "the folder of the station's checkpoints: copy them off the ledger's host");
    stationApp->add_option("--metrics", station->shift.metrics,
                           "keep the station's counts in FILE in the node exporter's textfile format (devices passed "
                           "and failed by cause, signatures, token retries, seconds a device), replaced after each "
                           "device");
    stationApp->add_option("--rerun", station->shift.rerun,
                           "write to FILE the queue lines of the devices that did not pass, each under a comment "
                           "that says why: a queue to run again with --replace");
    commands.push_back({stationApp, [station](Output &out) {
                            WarnOfLedgerPassword(station->line, out);
                            station->shift.station = station->line.station;
                            return RunStation(*station, out, kOpenBook);
                        }});
}

}  // namespace facdata
