// ledger verify/show/export and pool add/status.
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "facdata/rules/catalogue_rules.h"
#include "facdata/common/errors.h"
#include "facdata/commands/ledger_runs.h"
#include "common/handle.h"
#include "facdata/ledger/checkpoint.h"
#include "facdata/ledger/pools.h"
#include "facdata/ledger/queries.h"
#include "facdata/ledger/shift_report.h"

namespace facdata {
namespace {

using ledger::Entry;

nlohmann::json JsonOf(const Entry &e)
{
    nlohmann::json json = {{"seq", e.seq}, {"kind", e.kind}, {"time", e.time}};
    // An outcome entry points back through "settles" at the entry it decides and has no signing
    // fields. The other kinds all get the full set, so a field that does not apply to a kind still
    // appears with whatever the entry holds.
    if (e.kind == "outcome") {
        json.update({{"settles", e.settles}, {"outcome", e.outcome}, {"note", e.note}});
    } else {
        json.update({{"station", e.station},
                     {"credential", e.credential},
                     {"batch", e.batch},
                     {"device", e.device},
                     {"tag", e.tag},
                     {"value", e.value},
                     {"random", e.random},
                     {"scheme", e.scheme},
                     {"keyFingerprint", e.keyFingerprint},
                     {"message", e.message},
                     {"digest", e.digest},
                     {"signature", e.signature}});
    }
    // Added last for both shapes, so that a reader finds the hash whatever the kind.
    json["hash"] = e.hash;
    return json;
}

nlohmann::json Sequences(const std::vector<uint64_t> &seqs)
{
    return nlohmann::json(seqs);
}

// Joins the numbers with commas: 4, 7 and 9 give "4, 7, 9", and an empty list gives an empty
// string. The separator depends on the text so far, so the first number gets none.
std::string Listed(const std::vector<uint64_t> &seqs)
{
    std::string text;
    for (uint64_t seq : seqs) text += (text.empty() ? "" : ", ") + std::to_string(seq);
    return text;
}

// The signatures of `seqs` (pending or unknown), a line a batch: its station and device.
void ListBatches(const std::string &what, const std::vector<uint64_t> &seqs, const std::vector<ledger::Signed> &all,
                 nlohmann::json &doc, Output &out)
{
    // Set before the early return, so the JSON member is an empty array rather than null when
    // there is nothing to list.
    doc = nlohmann::json::array();
    if (seqs.empty()) return;
    // A set keeps the test below cheap when the whole ledger is walked for a few numbers. Walking
    // `all` rather than `seqs` also keeps the signatures in the order the ledger gave them.
    std::set<uint64_t> wanted(seqs.begin(), seqs.end());
    std::vector<ledger::Signed> named;
    for (const ledger::Signed &s : all) {
        if (wanted.count(s.entry.seq) != 0) named.push_back(s);
    }
    std::vector<ledger::Batch> batches = ledger::BatchesOf(named);
    out.Line(what + ": " + std::to_string(seqs.size()) + " signature(s) in " + std::to_string(batches.size()) +
             " batch(es)");
    for (const ledger::Batch &b : batches) {
        doc.push_back({{"batch", b.batch}, {"station", b.station}, {"device", b.device}, {"signatures", b.seqs}});
        // The text shows at most the first 16 characters of the device, while the JSON above
        // carries it whole. A shorter name is shown as it is, since substr from 0 does not throw.
        out.Line("  batch " + b.batch + " station " + b.station + " device " + b.device.substr(0, 16) + ": entr" +
                 (b.seqs.size() == 1 ? "y " : "ies ") + Listed(b.seqs));
    }
}

// The rows of a time window and station as the ledger reads them: only those signatures,
// not the whole ledger (show reads every one: its device prefixes and its count of those
// looked at are the ledger's).
ledger::Filter Window(const ledger::Query &query, std::time_t now)
{
    ledger::Filter filter;
    filter.station = query.station;
    // An empty bound is left unset in the filter, which leaves that side of the window open. Both
    // bounds are resolved against the same `now`, so relative times in one query agree with each
    // other.
    if (!query.since.empty()) filter.since = ledger::UtcTime(query.since, now);
    if (!query.until.empty()) filter.until = ledger::UtcTime(query.until, now);
    return filter;
}

std::string CountText(const ledger::Counts &counts)
{
    return std::to_string(counts.signatures) + " signature(s) of " + std::to_string(counts.devices) + " device(s) in " +
           std::to_string(counts.batches) + " batch(es)";
}

// Gives the default for --by when ranges are added or values released. It throws instead of
// returning an empty name, so that the ledger is not handed a blank one.
std::string HostName()
{
    // The buffer starts as zeros and gethostname is told of one byte less, so the last byte stays
    // a terminator even if the name is cut to fit.
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
        throw UsageError {"the host has no name: give --by"};
    return name;
}

}  // namespace

// Puts the warning in both the text and the document. An empty answer from PasswordWarning means
// there is nothing to warn of, and then no "warnings" member is made; the first push_back turns
// the new null member into an array.
void WarnOfPassword(const std::string &where, Output &out)
{
    std::string warning = ledger::PasswordWarning(where);
    if (warning.empty()) return;
    out.Note("warning: " + warning);
    out.Doc()["warnings"].push_back(warning);
}

// The ledger may be named as the command's own argument or by the general option. Naming it both
// ways is accepted when the two texts are equal, and refused when they differ, before anything is
// made.
int RunLedgerInit(const LedgerInitArgs &args, Output &out)
{
    const std::string &where = args.where.empty() ? args.ledger.where : args.where;
    if (!args.where.empty() && !args.ledger.where.empty() && args.where != args.ledger.where) {
        throw UsageError {"ledger init names one ledger: FILE|URL, or --ledger (or FACDATA_LEDGER), not two"};
    }
    ledger::Made made = ledger::InitLedger(where, args.line);
    out.Doc()["line"] = made.identity.line;
    out.Doc()["ledger"] = made.identity.id;
    out.Doc()["existed"] = made.existed;
    out.Doc()["rangesEntered"] = made.ranges;
    // ShownWhere is used in the text instead of the raw place, because a place can be a URL that
    // holds a password.
    out.Line(
        std::string(made.existed ? "the existing ledger " : "made the ledger ") + ledger::ShownWhere(where) +
        " of line " + made.identity.line + " (ledger " + made.identity.id + ")" +
        (made.ranges == 0 ? "" : ", its pools' " + std::to_string(made.ranges) + " range(s) entered in its chain"));
    return out.Finish(0);
}

// Signs a statement of the ledger's size and head. The chain is verified first and the key is
// opened only after that, so a ledger that does not verify never gets as far as the signer.
int RunLedgerCheckpoint(const LedgerCheckpointArgs &args, Output &out)
{
    std::unique_ptr<ledger::Ledger> book = ledger::OpenLedger(args.ledger.where);
    ledger::VerifyReport report = book->Verify();
    if (!report.ok) {
        throw Failure {"the ledger does not verify (entry " + std::to_string(report.badSeq) + ": " + report.problem +
                       "): no checkpoint is signed for it"};
    }
    std::unique_ptr<zuvfactory::Signer> key = OpenSigner(args.key);
    ledger::Checkpoint checkpoint = ledger::MakeCheckpoint(*book, *key);
    std::string text = ledger::CheckpointText(checkpoint);
    out.Doc()["line"] = checkpoint.identity.line;
    out.Doc()["ledger"] = checkpoint.identity.id;
    out.Doc()["size"] = checkpoint.size;
    out.Doc()["head"] = checkpoint.head;
    out.Doc()["signer"] = checkpoint.signer;
    // Without a file the checkpoint goes to standard output with no other text from here, so it
    // can be redirected straight into a file. In JSON mode it is a member of the document instead.
    if (args.out.empty()) {
        out.Doc()["checkpoint"] = text;
        if (!out.Json()) std::cout << text;
        return out.Finish(0);
    }
    // O_EXCL makes the open fail if the file is already there, so an earlier checkpoint is never
    // overwritten.
    zuv::UniqueFd fd(::open(args.out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (fd.get() < 0) throw Failure {"cannot make the checkpoint file " + args.out + ": " + SystemReason()};
    // A short write counts as a failure, and fsync has to succeed before the file is reported as
    // written.
    if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::fsync(fd.get()) != 0) {
        throw Failure {"cannot write the checkpoint file " + args.out + ": " + SystemReason()};
    }
    out.Doc()["file"] = args.out;
    out.Line("checkpoint of line " + checkpoint.identity.line + " at entry " + std::to_string(checkpoint.size) +
             " in " + args.out + ": copy it off the ledger's host");
    return out.Finish(0);
}

// Verifies the chain first, then holds each checkpoint against it. A chain that does not verify
// ends the command before any checkpoint is read. Pending and unknown signatures are listed but do
// not make the result a failure.
int RunLedgerVerify(const LedgerVerifyArgs &args, Output &out)
{
    if (!args.checkpoints.empty() && args.checkpointKeys.empty()) {
        throw UsageError {"--checkpoint needs --checkpoint-key PUBKEY: the public key the checkpoints are signed with"};
    }
    // The key files are read whole, as text, before the ledger is opened. One that cannot be read
    // stops the command, unlike a checkpoint file, whose trouble is recorded against that file
    // alone.
    std::vector<std::string> trusted;
    for (const std::string &file : args.checkpointKeys) {
        std::ifstream in(file, std::ios::binary);
        if (!in) throw UsageError {"cannot read " + file + ": " + SystemReason()};
        trusted.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::unique_ptr<ledger::Ledger> book = ledger::OpenLedger(args.ledger.where);
    ledger::VerifyReport report = book->Verify();
    out.Doc()["entries"] = report.entries;
    out.Doc()["signatures"] = report.signatures;
    // These are filled in before the result is looked at, so a refused ledger still reports its
    // counts in the document.
    out.Doc()["pending"] = Sequences(report.pending);
    out.Doc()["unknown"] = Sequences(report.unknown);
    if (!report.ok) {
        out.Doc()["badSeq"] = report.badSeq;
        out.Doc()["problem"] = report.problem;
        // 0: a row of the pools' tables that no entry speaks of.
        std::string where = report.badSeq == 0 ? "the pools" : "entry " + std::to_string(report.badSeq);
        return out.Fail(where + ": " + report.problem, kExitRefused);
    }
    out.Line("ledger whole: " + std::to_string(report.entries) + " entries, " + std::to_string(report.signatures) +
             " signatures, each verified with its key");
    // The report has only entry numbers, so the signatures are read again to name their batches.
    // That second read is skipped when nothing is open. If only one of the lists has numbers, the
    // other still gets an empty array.
    if (!report.pending.empty() || !report.unknown.empty()) {
        std::vector<ledger::Signed> all = book->Find({});
        ListBatches("pending (no outcome yet)", report.pending, all, out.Doc()["pendingBatches"], out);
        ListBatches("unknown (not settled)", report.unknown, all, out.Doc()["unknownBatches"], out);
    }
    if (args.checkpoints.empty()) return out.Finish(0);
    // Read once and used for all the checkpoints, so each is compared with the same state of the
    // chain.
    std::vector<Entry> entries = book->Entries();
    std::optional<ledger::Identity> identity = book->Line();
    nlohmann::json &checked = out.Doc()["checkpoints"];
    checked = nlohmann::json::array();
    std::string failed;
    for (const std::string &file : args.checkpoints) {
        std::ifstream in(file, std::ios::binary);
        // Stays empty as long as nothing is wrong; it is both the test for "ok" below and the text
        // of the refusal.
        std::string problem;
        ledger::Checkpoint checkpoint;
        if (!in) {
            problem = "it cannot be read: " + SystemReason();
        } else {
            try {
                checkpoint = ledger::ParseCheckpoint(
                    std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
                problem = ledger::CheckpointProblem(checkpoint, trusted, identity, entries);
            } catch (const Failure &e) {
                problem = e.message;
            }
        }
        nlohmann::json json = {{"file", file}, {"ok", problem.empty()}};
        if (problem.empty()) {
            json.update({{"size", checkpoint.size}, {"head", checkpoint.head}, {"time", checkpoint.time}});
            out.Line("checkpoint " + file + ": the chain holds its " + std::to_string(checkpoint.size) +
                     " entries as signed at " + checkpoint.time);
        } else {
            json["problem"] = problem;
            // Keeps the first problem for the final message. With three files of which the second
            // and third fail, the message names the second, while the JSON array has all three.
            if (failed.empty()) failed = "checkpoint " + file + ": " + problem;
        }
        checked.push_back(std::move(json));
    }
    // Decided after the loop, so one bad checkpoint does not hide the results of the others.
    if (!failed.empty()) return out.Fail(failed, kExitRefused);
    return out.Finish(0);
}

// Lists the signatures that match the query, each with its state and its outcomes. Matching
// nothing is not an error: the command says how many it looked at and finishes with 0.
int RunLedgerShow(const LedgerShowArgs &args, Output &out)
{
    // The opened ledger is a temporary that ends with this statement, so the selection must own
    // its entries and not point into the ledger.
    ledger::Selection found =
        ledger::Select(ledger::OpenLedger(args.ledger.where)->Find({}), args.query, std::time(nullptr));
    ledger::Counts counts = ledger::CountOf(found.signatures);
    out.Doc()["count"] = {{"signatures", counts.signatures}, {"devices", counts.devices}, {"batches", counts.batches}};
    out.Doc()["lookedAt"] = found.lookedAt;
    if (found.signatures.empty()) {
        out.Line("no signature matches: looked at " + std::to_string(found.lookedAt) + " signature(s)");
        // A listing with no match still gives an empty array. With --count there is no
        // "signatures" member, whether or not anything matched.
        if (!args.count) out.Doc()["signatures"] = nlohmann::json::array();
        return out.Finish(0);
    }
    if (args.count) {
        out.Line(CountText(counts));
        return out.Finish(0);
    }
    nlohmann::json &array = out.Doc()["signatures"];
    array = nlohmann::json::array();
    for (const ledger::Signed &signed_ : found.signatures) {
        nlohmann::json json = JsonOf(signed_.entry);
        // The state belongs to the signature together with its outcomes, not to the entry alone,
        // so it is added here and not in JsonOf.
        json["state"] = signed_.State();
        json["outcomes"] = nlohmann::json::array();
        for (const Entry &outcome : signed_.outcomes) json["outcomes"].push_back(JsonOf(outcome));
        array.push_back(std::move(json));
        const Entry &e = signed_.entry;
        out.Line(Padded(std::to_string(e.seq), 7) + e.time + " " + Padded(e.station, 12) + Padded(e.batch, 12) +
                 Padded(e.tag, 10) + Padded(e.value, 20) + e.device.substr(0, 16) + " " + signed_.State());
    }
    return out.Finish(0);
}

// Exactly one form must be chosen: both and neither are refused. The filters go with CSV only,
// because leaving entries out of the JSON would break the run of hashes from one entry to the
// next. All of this is settled before the ledger is opened.
int RunLedgerExport(const LedgerExportArgs &args, Output &out)
{
    const ledger::Query &query = args.query;
    bool filtered = !query.since.empty() || !query.until.empty() || !query.station.empty();
    if (args.csv && out.Json()) throw UsageError {"ledger export writes --csv or --json, not both"};
    if (!args.csv && !out.Json()) {
        throw UsageError {
            "ledger export writes the whole chain as one JSON document (--json) or a row a device as "
            "CSV (--csv)"};
    }
    if (filtered && !args.csv) {
        throw UsageError {"--since, --until and --station choose the rows of --csv: --json exports the whole chain"};
    }
    std::unique_ptr<ledger::Ledger> book = ledger::OpenLedger(args.ledger.where);
    if (args.csv) {
        // The CSV goes directly to standard output, with no Line text around it that would spoil
        // it for a parser.
        std::cout << ledger::DevicesCsv(book->Find(Window(query, std::time(nullptr)))) << std::flush;
        return out.Finish(0);
    }
    nlohmann::json &entries = out.Doc()["entries"];
    entries = nlohmann::json::array();
    // Each exported entry names the hash of the one before it. For entries with hashes A, B and C,
    // previousHash is the genesis hash, A and B in turn. This relies on Entries() giving them in
    // chain order.
    std::string previous(ledger::kGenesisHash);
    for (const Entry &e : book->Entries()) {
        nlohmann::json json = JsonOf(e);
        json["previousHash"] = previous;
        previous = e.hash;
        entries.push_back(std::move(json));
    }
    // The public keys go along with the entries, whose keyFingerprint says which one they were
    // signed with.
    nlohmann::json &keys = out.Doc()["keys"];
    keys = nlohmann::json::array();
    for (const ledger::Key &key : book->Keys()) keys.push_back({{"fingerprint", key.fingerprint}, {"pem", key.pem}});
    Entry head = book->Head();
    out.Doc()["head"] = {{"seq", head.seq}, {"hash", head.hash}};
    out.Doc()["backend"] = book->Db().Backend();
    return out.Finish(0);
}

// Gathers the figures of one time window over all stations, optionally writes them as an HTML
// page, then prints them. The page is written before any figure is reported, so a failed write
// ends the command without a half-told result.
int RunLedgerReport(const LedgerReportArgs &args, Output &out)
{
    // Taken once and passed on to every step, so that relative times and the figures refer to the
    // same moment.
    std::time_t now = std::time(nullptr);
    ledger::Query window;
    window.since = ledger::UtcTime(args.since, now);
    window.until = args.until.empty() ? "" : ledger::UtcTime(args.until, now);
    // The bounds are compared as text, so this depends on UtcTime giving a form that sorts in time
    // order. Equal bounds are refused too, as the window would be empty. An open end skips the
    // check.
    if (!window.until.empty() && window.until <= window.since) {
        throw UsageError {"--until " + args.until + " is not after --since " + args.since};
    }
    std::unique_ptr<ledger::Ledger> book = ledger::OpenLedger(args.ledger.where);
    std::optional<ledger::Identity> identity = book->Line();
    // Window passes these bounds through UtcTime a second time, so UtcTime has to accept its own
    // output and give it back unchanged in meaning.
    std::vector<ledger::Signed> shift = book->Find(Window(window, now));
    // No tag is given, so the pools are not narrowed to one. They are reported as they stand now;
    // the window matters only for how much of them was used.
    std::vector<ledger::PoolStatus> pools = ledger::OpenPools(args.ledger.where)->Status(std::nullopt);
    ledger::ShiftFigures figures =
        ledger::FiguresOf(shift, std::move(pools), identity ? identity->line : "", window.since, window.until, now);
    if (!args.html.empty()) {
        std::string page = ledger::HtmlOf(figures);
        // The page is built beside its final name and renamed at the end, so a reader of that name
        // does not meet a page that is partly written. Being in the same directory keeps the
        // rename within one file system.
        std::string part = args.html + ".part";
        {
            // The inner block closes the stream before the rename. The flush is part of the test
            // because a full disk may show only when the buffered bytes are written out.
            std::ofstream file(part, std::ios::binary | std::ios::trunc);
            if (!file || !file.write(page.data(), static_cast<std::streamsize>(page.size())).flush()) {
                throw Failure {"cannot write " + part + ": " + SystemReason()};
            }
        }
        if (std::rename(part.c_str(), args.html.c_str()) != 0) {
            throw Failure {"cannot write " + args.html + ": " + SystemReason()};
        }
    }
    out.Doc().update(ledger::JsonOf(figures));  // beside a password's warning
    if (!args.html.empty()) out.Doc()["html"] = args.html;
    out.Line("line " + figures.line + " from " + figures.since + " to " + figures.until + ": " +
             CountText(figures.counts));
    out.Line("first-pass yield: " + std::to_string(figures.firstPassed) + " of " + std::to_string(figures.firstRuns) +
             " device(s) passed at their first batch in the window");
    for (const ledger::StationFigures &s : figures.stations) {
        out.Line("station " + s.station + ": " + std::to_string(s.devices) + " device(s), " + std::to_string(s.passed) +
                 " of " + std::to_string(s.batches) + " batch(es) passed");
    }
    for (const ledger::FailureCause &c : figures.failures) {
        out.Line("failed: " + std::to_string(c.batches) + " batch(es) " + c.state +
                 (c.note.empty() ? "" : ": " + c.note));
    }
    for (const ledger::PoolLevel &p : figures.pools) {
        // Kept when hoursLeft has no value, so no lifetime is printed for a pool without a rate to
        // work it out from.
        std::string lasts = "not drawn in the window";
        if (p.hoursLeft) {
            std::ostringstream hours;
            // With std::fixed the precision counts digits after the point: 12.34 hours is shown as
            // "12.3".
            hours.precision(1);
            hours << std::fixed << *p.hoursLeft;
            lasts = "lasts " + hours.str() + " h at the window's rate";
        }
        out.Line("pool " + p.status.tag + ": " + std::to_string(p.status.free) + " free of " +
                 std::to_string(p.status.total) + ", " + std::to_string(p.usedInWindow) + " used in the window; " +
                 lasts);
    }
    // The devices that have to go through again, each with the station, batch and state it was
    // left in.
    for (const ledger::Batch &b : figures.requeue) {
        out.Line("queue again: device " + b.device.substr(0, 16) + " (station " + b.station + ", batch " + b.batch +
                 ", " + b.state + ")");
    }
    if (!args.html.empty()) out.Line("wrote " + args.html);
    return out.Finish(0);
}

// Enters a range of values for a tag. The range is parsed against the catalogue before the pools
// are opened, so a malformed one does not reach the ledger. The number returned by Add is reported
// as the entry.
int RunPoolAdd(const PoolAddArgs &args, Output &out)
{
    ledger::Range range = ledger::ParseRange(Catalogue(), args.tag, args.range);
    uint64_t seq = ledger::OpenPools(args.ledger.where)->Add(range, args.by.empty() ? HostName() : args.by);
    out.Doc()["entry"] = seq;
    out.Doc()["tag"] = range.tag;
    out.Doc()["first"] = range.First();
    out.Doc()["last"] = range.Last();
    out.Doc()["size"] = range.Size();
    out.Line("added " + range.tag + " " + range.First() + "-" + range.Last() + ": " + std::to_string(range.Size()) +
             " values");
    return out.Finish(0);
}

int RunPoolStatus(const PoolStatusArgs &args, Output &out)
{
    nlohmann::json &pools = out.Doc()["pools"];
    // Made an array at once, so that having no pools gives an empty list in the document and not
    // null. The test at the end reads the same array.
    pools = nlohmann::json::array();
    // The pools object is a temporary in the loop's head, so the list from Status must not depend
    // on it.
    for (const ledger::PoolStatus &pool : ledger::OpenPools(args.ledger.where)->Status(args.tag)) {
        nlohmann::json ranges = nlohmann::json::array();
        std::string text;
        for (const ledger::Range &range : pool.ranges) {
            ranges.push_back({{"first", range.First()}, {"last", range.Last()}, {"size", range.Size()}});
            text += (text.empty() ? "" : ", ") + range.First() + "-" + range.Last();
        }
        // The JSON name "boundUnverified" spells out what the field `bound` counts: values tied to
        // a device whose signature is not verified yet.
        pools.push_back({{"tag", pool.tag},
                         {"ranges", ranges},
                         {"total", pool.total},
                         {"used", pool.used},
                         {"boundUnverified", pool.bound},
                         {"free", pool.free}});
        out.Line(Padded(pool.tag, 10) + "used " + std::to_string(pool.used) + ", bound but unverified " +
                 std::to_string(pool.bound) + ", free " + std::to_string(pool.free) + " of " +
                 std::to_string(pool.total) + (text.empty() ? "" : " (" + text + ")"));
    }
    if (pools.empty()) out.Line("no pools");
    return out.Finish(0);
}

// Lists the values that are held by a device but not verified, with what is known of each. These
// are the ones an operator looks at before releasing a value.
int RunPoolBound(const PoolBoundArgs &args, Output &out)
{
    nlohmann::json &bound = out.Doc()["bound"];
    bound = nlohmann::json::array();
    for (const ledger::BoundValue &value : ledger::OpenPools(args.ledger.where)->Bound(args.tag)) {
        nlohmann::json json = {
            {"tag", value.tag}, {"value", value.value}, {"device", value.device}, {"drawn", value.drawn}};
        std::string text = Padded(value.tag, 10) + Padded(value.value, 20) + value.device.substr(0, 16) + " ";
        // Signature 0 stands for a value that was drawn but never signed. It has no batch, station
        // or time to show, so the JSON gets an explicit null and leaves those members out.
        if (value.signature == 0) {
            json["signature"] = nullptr;
            text += "drawn " + value.drawn + ", never signed";
        } else {
            json.update({{"signature", value.signature},
                         {"batch", value.batch},
                         {"station", value.station},
                         {"time", value.time},
                         {"state", value.state}});
            text += "batch " + value.batch + " station " + value.station + " " + value.time + " (entry " +
                    std::to_string(value.signature) + ", " + value.state + ")";
        }
        bound.push_back(std::move(json));
        out.Line(text);
    }
    if (bound.empty()) out.Line("no value is bound and unverified");
    return out.Finish(0);
}

// Gives a bound value back to its pool, with a reason and the name of who did it. The text is
// printed only after Release has returned its entry number, so a refusal by exception never reads
// as a release.
int RunPoolRelease(const PoolReleaseArgs &args, Output &out)
{
    std::string by = args.by.empty() ? HostName() : args.by;
    uint64_t seq = ledger::OpenPools(args.ledger.where)->Release(args.tag, args.value, args.reason, by);
    out.Doc()["tag"] = args.tag;
    out.Doc()["value"] = args.value;
    out.Doc()["entry"] = seq;
    out.Line("released " + args.tag + " " + args.value + " (entry " + std::to_string(seq) +
             "): the next device may have it");
    return out.Finish(0);
}

}  // namespace facdata
