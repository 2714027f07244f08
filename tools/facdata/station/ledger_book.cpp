/*
 * Keeps the line's book in the ledger and its pools, which share one database connection among the
 * threads of the devices in flight. Draws, checkpoints and the settling of earlier runs take the
 * connection's lock directly. New signatures and their outcomes go through Commit instead, where
 * one waiting thread writes the parts of all those queued and hands each its result. Opening the
 * book checks the ledger and the line's options before any of this can run.
 */
#include "facdata/station/ledger_book.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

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
    // One byte less than the buffer is offered, so the name stays terminated even when it fills
    // the rest.
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
        throw UsageError {"the host has no name: give --station-id"};
    return name;
}

class LedgerBook : public DeviceBook {
public:
    // The initialisers depend on the members' order: last_ is read from ledger_ and needs every_,
    // so both must be declared before it. Without periodic checkpoints the head is not asked for.
    LedgerBook(std::shared_ptr<ledger::Database> db, std::string station, std::string credential,
               const LineOptions &line)
        : ledger_(db), pools_(db), station_(std::move(station)), credential_(std::move(credential)),
          every_(line.checkpointEvery), dir_(line.checkpointDir), last_(every_ == 0 ? 0 : ledger_.Head().seq)
    {}

    std::string CheckpointIfDue(const zuvfactory::Signer &key) override
    {
        std::lock_guard<std::mutex> one(db_);
        // With last_ at 100 and a checkpoint every 50, a head of 149 returns an empty string and a
        // head of 150 makes one. The count then goes on from the new checkpoint's size, so entries
        // beyond 150 do not shift a fixed grid but move the next one along.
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
        std::lock_guard<std::mutex> one(db_);
        std::vector<std::string> values;
        for (const ledger::Allocation &drawn : pools_.Draw(claims, tags, device)) values.push_back(drawn.value);
        return values;
    }

    void GiveBack(const std::vector<std::string> &tags, const std::string &device) override
    {
        std::lock_guard<std::mutex> one(db_);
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
        ledger::Append part;
        part.signatures = std::move(entries);
        // Returns once the entries are committed, or throws; the caller may send its write to the
        // device only after that.
        return Commit(std::move(part));
    }

    std::vector<uint64_t> Outcomes(const std::vector<uint64_t> &signatures, ledger::Outcome outcome,
                                   const std::string &note) override
    {
        // Commit tells outcomes from signatures by an empty signature list, and there is nothing
        // to settle here, so no part is queued.
        if (signatures.empty()) return {};
        ledger::Append part;
        part.settles = signatures;
        part.outcome = outcome;
        part.note = note;
        return Commit(std::move(part));
    }

    // Each call with true needs one later call with false, or outcomes would go on waiting their
    // full time for signatures that never come.
    void SignaturesComing(bool coming) override
    {
        {
            std::lock_guard<std::mutex> hold(queue_);
            coming_ += coming ? 1 : -1;
        }
        // Wakes outcomes held back in Commit, which look at the count again and may now go ahead.
        committed_.notify_all();
    }

    void Used(const std::string &, const std::string &, const std::string &) override
    {
        // The verified outcome's transaction marked it used.
    }

    std::vector<std::string> Unsettled(const std::string &device) override
    {
        std::lock_guard<std::mutex> one(db_);
        std::vector<std::string> batches;
        for (const ledger::Signed &made : ledger_.Find(OfDevice(device))) {
            if (!Open(made)) continue;
            // A batch has a signature for each item, so its name is kept once, in the order in
            // which it is first found.
            if (std::find(batches.begin(), batches.end(), made.entry.batch) == batches.end()) {
                batches.push_back(made.entry.batch);
            }
        }
        return batches;
    }

    std::vector<uint64_t> Settle(const std::string &batch, const std::string &device, bool committed) override
    {
        // Held over the search and both appends, so that no other thread of this book enters an
        // outcome in between.
        std::lock_guard<std::mutex> one(db_);
        std::vector<uint64_t> pending, open;
        for (const ledger::Signed &made : ledger_.Find(OfDevice(device))) {
            if (made.entry.batch != batch || !Open(made)) continue;
            if (made.State() == "pending") pending.push_back(made.entry.seq);
            open.push_back(made.entry.seq);
        }
        // A settled outcome follows an unknown one: a run that ended before it entered any
        // left the outcome unknown.
        std::vector<uint64_t> seqs;
        // With signature 7 pending and 8 unknown, 7 first gets an unknown outcome, then both get
        // the settled one. The result holds three entries, the unknown one first.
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
    // One caller's part and the place for its result. It is shared between the queue and the
    // caller, as another thread may do the commit and fill it in.
    struct Waiting {
        ledger::Append part;
        bool done = false;
        ledger::Appended result;
        std::exception_ptr failed;
    };

    // Commits `part`: with devices in flight, together with the parts of the others that
    // came while the last commit ran, in one transaction; each part taken or refused as it
    // would be alone. Outcomes wait, a little, for a device's signatures that are coming:
    // the next device's signatures and the last one's outcomes go in one commit.
    std::vector<uint64_t> Commit(ledger::Append part)
    {
        auto mine = std::make_shared<Waiting>();
        mine->part = std::move(part);
        const bool outcomes = mine->part.signatures.empty();
        // Fixed once, before the loop, so that repeated wakings do not lengthen the wait.
        const auto until = std::chrono::steady_clock::now() + kOutcomesWait;
        std::unique_lock<std::mutex> held(queue_);
        waiting_.push_back(mine);
        // Each waiting thread either sleeps or becomes the one that commits. A thread may find its
        // part already done by another and then leaves without touching the database.
        while (!mine->done) {
            if (committing_) {
                committed_.wait(held);
                continue;
            }
            // While held back, the outcomes stay in the queue. A thread arriving with signatures
            // takes the whole queue, so it commits them along with its own and this thread wakes
            // to find its part done.
            if (outcomes && coming_ > 0 && std::chrono::steady_clock::now() < until) {
                committed_.wait_until(held, until);
                continue;
            }
            committing_ = true;
            // Takes the whole queue and leaves it empty; parts that arrive from here on form the
            // next group.
            std::vector<std::shared_ptr<Waiting>> now = std::exchange(waiting_, {});
            // Released during the database work, so that other devices can queue their parts
            // meanwhile.
            held.unlock();
            std::vector<ledger::Appended> results(now.size());
            std::exception_ptr failed;
            try {
                std::lock_guard<std::mutex> one(db_);
                if (now.size() == 1) {
                    const ledger::Append &alone = now[0]->part;
                    results[0].seqs = alone.signatures.empty()
                                          ? ledger_.AppendOutcomes(alone.settles, alone.outcome, alone.note)
                                          : ledger_.AppendSignatures(alone.signatures);
                } else {
                    std::vector<ledger::Append> parts;
                    for (const auto &waiting : now) parts.push_back(waiting->part);
                    results = ledger_.AppendTogether(parts);
                }
            } catch (...) {
                // Kept rather than let out: leaving here would keep committing_ set and the others
                // of the group waiting for good.
                failed = std::current_exception();
            }
            held.lock();
            for (size_t i = 0; i < now.size(); ++i) {
                now[i]->done = true;
                now[i]->failed = failed;
                if (!failed) now[i]->result = std::move(results[i]);
            }
            committing_ = false;
            committed_.notify_all();
        }
        held.unlock();
        // An exception from the commit reaches every caller of the group, while a refusal concerns
        // this caller's part alone.
        if (mine->failed) std::rethrow_exception(mine->failed);
        if (mine->result.refused) throw *mine->result.refused;
        return mine->result.seqs;
    }

    static ledger::Filter OfDevice(const std::string &device)
    {
        ledger::Filter filter;
        filter.device = device;
        return filter;
    }

    // Still without a final outcome: pending has none entered, unknown has one that a later run
    // may settle.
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

    // With devices in flight, calls come from their threads: one at a time on the
    // connection, and the appends that wait while a commit runs go in the next together.
    std::mutex db_;
    // Guards the queue, committing_, coming_ and the fields of each queued part. Commit lets go of
    // it before taking db_ and takes it again after releasing db_, so the two are not held
    // together and cannot deadlock.
    std::mutex queue_;
    std::condition_variable committed_;
    std::vector<std::shared_ptr<Waiting>> waiting_;
    bool committing_ = false;
    int coming_ = 0;  // devices whose signatures are coming
    // How long outcomes wait for them: about a device's signing, which the device whose
    // outcomes wait has done already.
    static constexpr std::chrono::milliseconds kOutcomesWait {100};
};

}  // namespace

std::unique_ptr<DeviceBook> OpenLedgerBook(const LineOptions &line, const zuvfactory::Signer &key)
{
    std::string station = line.station.empty() ? HostName() : line.station;
    // Before the first agent starts: none of them is to see where the ledger is, nor its password.
    ledger::KeepLedgerVariablesFromChildren();
    std::shared_ptr<ledger::Database> db = ledger::OpenDatabase(line.ledger);
    // Done before the book exists, so an error here ends the opening before any device is served.
    ledger::Ledger(db).CheckHead();
    // Asked at the start, so that the missing name is reported now and not when the first
    // checkpoint falls due.
    if (line.checkpointEvery > 0 && !ledger::Ledger(db).Line()) {
        throw UsageError {"--checkpoint-every needs a ledger that names its line: facdata ledger init --line NAME"};
    }
    return std::make_unique<LedgerBook>(std::move(db), std::move(station), PublicKeyFingerprint(key.PublicPem()), line);
}

}  // namespace facdata
