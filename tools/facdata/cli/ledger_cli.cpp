// ledger and pool: their options, bound to the arguments of the ledger's Run functions.
#include <memory>

#include "facdata/cli/cli.h"
#include "facdata/commands/ledger_runs.h"

namespace facdata {
namespace {

void AddLedgerOption(CLI::App *sub, LedgerArgs &args)
{
    sub->add_option(
           "--ledger", args.where,
           "the ledger: an SQLite file, or postgresql://... that facdata ledger init made (default: $FACDATA_LEDGER)")
        ->envname("FACDATA_LEDGER");
}

}  // namespace

void AddLedgerCommands(CLI::App &app, Commands &commands)
{
    auto *ledgerApp =
        app.add_subcommand("ledger", "the line's ledger of signatures: init, verify, checkpoint, show, export, report");
    ledgerApp->require_subcommand(1);

    auto init = std::make_shared<LedgerInitArgs>();
    auto *initApp = ledgerApp->add_subcommand(
        "init", "make the line's ledger (an SQLite file, or the tables of a PostgreSQL database) and name its line");
    initApp->add_option("where", init->where, "FILE or postgresql://... (default: --ledger, $FACDATA_LEDGER)");
    AddLedgerOption(initApp, init->ledger);
    initApp->add_option("--line", init->line, "the line's name, as checkpoints show it")->required();
    commands.push_back({initApp, [init](Output &out) {
                            WarnOfPassword(init->where.empty() ? init->ledger.where : init->where, out);
                            return RunLedgerInit(*init, out);
                        }});

    auto verify = std::make_shared<LedgerVerifyArgs>();
    auto *verifyApp = ledgerApp->add_subcommand(
        "verify", "check the chain, every signature, the outcomes and the pools; exit 1 naming the first bad entry");
    AddLedgerOption(verifyApp, verify->ledger);
    verifyApp->add_option("--checkpoint", verify->checkpoints,
                          "checkpoint files (facdata ledger checkpoint): exit 1 when the chain at a checkpoint's size "
                          "is not the one it signed, or is shorter");
    verifyApp->add_option("--checkpoint-key", verify->checkpointKeys,
                          "a public key (PEM file) the checkpoints may be signed with; repeat for more");
    commands.push_back({verifyApp, [verify](Output &out) {
                            WarnOfPassword(verify->ledger.where, out);
                            return RunLedgerVerify(*verify, out);
                        }});

    auto checkpoint = std::make_shared<LedgerCheckpointArgs>();
    auto *checkpointApp = ledgerApp->add_subcommand(
        "checkpoint", "sign the ledger's identity, size, head hash and counts, once it verifies, as a small text file");
    AddLedgerOption(checkpointApp, checkpoint->ledger);
    AddKeyOptions(checkpointApp, checkpoint->key, "the checkpoint key, which no station holds")->required();
    checkpointApp->add_option("--out", checkpoint->out, "a new file for the checkpoint (default: standard output)");
    commands.push_back({checkpointApp, [checkpoint](Output &out) {
                            WarnOfPassword(checkpoint->ledger.where, out);
                            return RunLedgerCheckpoint(*checkpoint, out);
                        }});

    auto show = std::make_shared<LedgerShowArgs>();
    auto *showApp = ledgerApp->add_subcommand("show", "the signatures that match, with what became of each");
    AddLedgerOption(showApp, show->ledger);
    showApp->add_option("--value", show->query.value,
                        "the signatures of this value: which board got it (a MAC address in any case, with : or -)");
    showApp->add_option("--tag", show->query.tag, "the signatures of one tag");
    showApp->add_option("--state", show->query.state,
                        "pending, unknown, unsettled (pending or unknown), verified or rolled back");
    showApp->add_option("--device", show->query.device,
                        "a device: the first hex digits of its hun's SHA-256 (the 16 that show prints, or all 64)");
    showApp->add_option("--station", show->query.station, "a station's id");
    showApp->add_option("--since", show->query.since,
                        "from this time on: today, YYYY-MM-DD (UTC), YYYY-MM-DDTHH:MM:SSZ or with an offset "
                        "(+01:00)");
    showApp->add_option("--until", show->query.until, "before this time (the same forms)");
    showApp->add_flag("--count", show->count, "only how many signatures, devices and batches match");
    commands.push_back({showApp, [show](Output &out) {
                            WarnOfPassword(show->ledger.where, out);
                            return RunLedgerShow(*show, out);
                        }});

    auto exported = std::make_shared<LedgerExportArgs>();
    auto *exportApp = ledgerApp->add_subcommand(
        "export", "every entry, chain hashes and keys as one JSON document (--json), or a row a device as CSV (--csv)");
    AddLedgerOption(exportApp, exported->ledger);
    exportApp->add_flag("--csv", exported->csv,
                        "one row a device: digest, station, batch, time, verified, and each tag's value and state");
    exportApp->add_option("--since", exported->query.since, "with --csv: the signatures from this time on");
    exportApp->add_option("--until", exported->query.until, "with --csv: the signatures before this time");
    exportApp->add_option("--station", exported->query.station, "with --csv: the signatures of one station");
    commands.push_back({exportApp, [exported](Output &out) {
                            WarnOfPassword(exported->ledger.where, out);
                            return RunLedgerExport(*exported, out);
                        }});

    auto report = std::make_shared<LedgerReportArgs>();
    auto *reportApp = ledgerApp->add_subcommand(
        "report",
        "a shift's figures: first-pass yield, devices per hour per station, failures by cause, pools, "
        "boards to queue again");
    AddLedgerOption(reportApp, report->ledger);
    reportApp->add_option("--since", report->since, "the shift's start, as ledger show takes it (default: today)");
    reportApp->add_option("--until", report->until, "the shift's end (default: now)");
    reportApp->add_option("--html", report->html, "a page to look at in a browser: one file, inline SVG charts");
    commands.push_back({reportApp, [report](Output &out) {
                            WarnOfPassword(report->ledger.where, out);
                            return RunLedgerReport(*report, out);
                        }});

    auto *poolApp =
        app.add_subcommand("pool", "pools of identities (MAC addresses, serial numbers): add, status, bound, release");
    poolApp->require_subcommand(1);

    auto add = std::make_shared<PoolAddArgs>();
    auto *addApp = poolApp->add_subcommand("add", "add an inclusive range of values of a tag");
    AddLedgerOption(addApp, add->ledger);
    addApp->add_option("tag", add->tag, "the catalogue tag")->required();
    addApp->add_option("range", add->range, "FIRST-LAST, e.g. 001122000000-0011220FFFFF or SN0001-SN9999")->required();
    addApp->add_option("--by", add->by, "who adds it, as the ledger names them (default: the host name)");
    commands.push_back({addApp, [add](Output &out) {
                            WarnOfPassword(add->ledger.where, out);
                            return RunPoolAdd(*add, out);
                        }});

    auto status = std::make_shared<PoolStatusArgs>();
    auto *statusApp = poolApp->add_subcommand("status", "per tag: ranges and used, bound-but-unverified, free counts");
    AddLedgerOption(statusApp, status->ledger);
    statusApp->add_option("tag", status->tag, "one tag only");
    commands.push_back({statusApp, [status](Output &out) {
                            WarnOfPassword(status->ledger.where, out);
                            return RunPoolStatus(*status, out);
                        }});

    auto bound = std::make_shared<PoolBoundArgs>();
    auto *boundApp = poolApp->add_subcommand(
        "bound", "every value bound to a device and not verified there: its device, batch, station and time");
    AddLedgerOption(boundApp, bound->ledger);
    boundApp->add_option("tag", bound->tag, "one tag only");
    commands.push_back({boundApp, [bound](Output &out) {
                            WarnOfPassword(bound->ledger.where, out);
                            return RunPoolBound(*bound, out);
                        }});

    auto release = std::make_shared<PoolReleaseArgs>();
    auto *releaseApp = poolApp->add_subcommand(
        "release", "give back a bound value that never reached its device (entered in the ledger)");
    AddLedgerOption(releaseApp, release->ledger);
    releaseApp->add_option("tag", release->tag, "the catalogue tag")->required();
    releaseApp->add_option("value", release->value, "the value, as pool bound lists it")->required();
    releaseApp->add_option("--reason", release->reason, "why it never reached the device")->required();
    releaseApp->add_option("--by", release->by, "who releases it, as the ledger names them (default: the host name)");
    commands.push_back({releaseApp, [release](Output &out) {
                            WarnOfPassword(release->ledger.where, out);
                            return RunPoolRelease(*release, out);
                        }});
}

}  // namespace facdata
