#include "facdata/station/ledger_book.h"

#include <unistd.h>

#include <algorithm>
#include <climits>

#include "facdata/common/errors.h"
#include "factory/hex_text.h"
#include "facdata/ledger/checkpoint.h"
#include "facdata/ledger/ledger.h"
#include "facdata/ledger/pools.h"

namespace facdata {
namespace {

std::string HostName()
{
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
        throw UsageError {"the host has no name: give --station-id"};
    return name;
}

class LedgerBook : public DeviceBook {
public:
    LedgerBook(std::shared_ptr<ledger::Database> db, std::string station, std::string credential,
               const LineOptions &line)
        : ledger_(db), pools_(db), station_(std::move(station)), credential_(std::move(credential)),
          every_(line.checkpointEvery), dir_(line.checkpointDir), last_(every_ == 0 ? 0 : ledger_.Head().seq)
    {}

    std::string CheckpointIfDue(const zuvfactory::Signer &key) override
    {
        if (every_ == 0 || ledger_.Head().seq < last_ + every_) return "";
        ledger::Checkpoint checkpoint = ledger::MakeCheckpoint(ledger_, key);
        last_ = checkpoint.size;
        return ledger::WriteCheckpointFile(dir_, checkpoint);
    }

    std::vector<std::string> Draw(const std::vector<GivenItem> &given, const std::vector<std::string> &tags,
                                  const std::string &device) override
    {
        std::vector<ledger::Claim> claims;
        for (const GivenItem &item : given) claims.push_back({item.tag, item.value});
        std::vector<std::string> values;
        for (const ledger::Allocation &drawn : pools_.Draw(claims, tags, device)) values.push_back(drawn.value);
        return values;
    }

    void GiveBack(const std::vector<std::string> &tags, const std::string &device) override
    {
        pools_.GiveBack(tags, device);
    }

    std::vector<uint64_t> Signed(const std::string &batch, const std::string &device, Padding scheme,
                                 const std::string &publicPem, const std::vector<SignedItem> &items) override
    {
        std::vector<ledger::SignatureEntry> entries;
        for (const SignedItem &item : items) {
            entries.push_back({station_, credential_, batch, device, item.row->funcTag,
                               std::string(item.value.begin(), item.value.end()), zuvfactory::HexOf(item.random),
                               scheme == Padding::kPss ? "pss" : "pkcs1", publicPem, item.message, item.signature});
        }
        return ledger_.AppendSignatures(entries);
    }

    std::vector<uint64_t> Outcomes(const std::vector<uint64_t> &signatures, ledger::Outcome outcome,
                                   const std::string &note) override
    {
        return ledger_.AppendOutcomes(signatures, outcome, note);
    }

    void Used(const std::string &, const std::string &, const std::string &) override
    {
        // The verified outcome's transaction marked it used.
    }

    std::vector<std::string> Unsettled(const std::string &device) override
    {
        std::vector<std::string> batches;
        for (const ledger::Signed &made : ledger_.Find(OfDevice(device))) {
            if (!Open(made)) continue;
            if (std::find(batches.begin(), batches.end(), made.entry.batch) == batches.end()) {
                batches.push_back(made.entry.batch);
            }
        }
        return batches;
    }

    std::vector<uint64_t> Settle(const std::string &batch, const std::string &device, bool committed) override
    {
        std::vector<uint64_t> pending, open;
        for (const ledger::Signed &made : ledger_.Find(OfDevice(device))) {
            if (made.entry.batch != batch || !Open(made)) continue;
            if (made.State() == "pending") pending.push_back(made.entry.seq);
            open.push_back(made.entry.seq);
        }
        // A settled outcome follows an unknown one: a run that ended before it entered any
        // left the outcome unknown.
        std::vector<uint64_t> seqs;
        if (!pending.empty()) {
            seqs = ledger_.AppendOutcomes(pending, ledger::Outcome::kUnknown,
                                          "the station's run ended before it entered the device's answer");
        }
        std::vector<uint64_t> settled = ledger_.AppendOutcomes(
            open, committed ? ledger::Outcome::kSettledVerified : ledger::Outcome::kSettledRolledBack,
            "the batch's outcome, asked of the device by a later run");
        seqs.insert(seqs.end(), settled.begin(), settled.end());
        return seqs;
    }

private:
    static ledger::Filter OfDevice(const std::string &device)
    {
        ledger::Filter filter;
        filter.device = device;
        return filter;
    }

    static bool Open(const ledger::Signed &made)
    {
        std::string state = made.State();
        return state == "pending" || state == "unknown";
    }

    ledger::Ledger ledger_;
    ledger::Pools pools_;
    std::string station_;
    std::string credential_;
    uint64_t every_;
    std::string dir_;
    uint64_t last_;  // the size of the last checkpoint, or the ledger's when the station began
};

}  // namespace

std::unique_ptr<DeviceBook> OpenLedgerBook(const LineOptions &line, const zuvfactory::Signer &key)
{
    std::string station = line.station.empty() ? HostName() : line.station;
    // Before the first agent starts: none of them is to see where the ledger is, nor its password.
    ledger::KeepLedgerVariablesFromChildren();
    std::shared_ptr<ledger::Database> db = ledger::OpenDatabase(line.ledger);
    ledger::Ledger(db).CheckHead();
    if (line.checkpointEvery > 0 && !ledger::Ledger(db).Line()) {
        throw UsageError {"--checkpoint-every needs a ledger that names its line: facdata ledger init --line NAME"};
    }
    return std::make_unique<LedgerBook>(std::move(db), std::move(station), PublicKeyFingerprint(key.PublicPem()), line);
}

}  // namespace facdata
