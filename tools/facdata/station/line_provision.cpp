#include "facdata/station/line_provision.h"

#include <optional>

#include "facdata/common/errors.h"
#include "facdata/common/interrupts.h"
#include "factory/hex_text.h"
#include "facdata/inspect/inspect.h"
#include "facdata/station/agent_client.h"
#include "facdata/station/read_output.h"

namespace facdata {
namespace {

// The item's source in the result: what the station was given, or a pool's value.
constexpr std::string_view kGiven = "given";
constexpr std::string_view kPool = "pool";

// What one device's run entered in the book, and fills in its result document.
class Entries {
public:
    Entries(DeviceBook *book, const DeviceJob &job, std::string device)
        : book_(book), device_(std::move(device)), given_(job.items.size() - job.allocate.size())
    {
        for (const GivenItem &item : job.items) tags_.push_back(item.tag), values_.push_back(item.value);
    }

    bool Signed() const { return !signatures_.empty(); }
    const std::string &Batch() const { return batch_; }

    void EnterSignatures(const std::string &batch, Padding scheme, const std::string &pem,
                         const std::vector<SignedItem> &items)
    {
        batch_ = batch;
        if (!book_) return;
        try {
            signatures_ = book_->Signed(batch, device_, scheme, pem, items);
        } catch (const Failure &e) {
            throw Around("the ledger did not take the batch's signatures (", e, "): nothing was written");
        }
        outcomes_.assign(signatures_.size(), 0);
        settled_.assign(signatures_.size(), 0);
    }

    // Enters `outcome` for every signature; false, with `problem` said, when the book
    // refused one (the device's result stands, but the ledger does not hold it).
    void Enter(ledger::Outcome outcome, const std::string &note)
    {
        bool settles = outcome == ledger::Outcome::kSettledVerified || outcome == ledger::Outcome::kSettledRolledBack;
        if (!signatures_.empty()) {
            try {
                std::vector<uint64_t> entered = book_->Outcomes(signatures_, outcome, note);
                if (entered.size() == signatures_.size()) (settles ? settled_ : outcomes_) = std::move(entered);
            } catch (const Failure &e) {
                problem_ = Around("the ledger did not take the outcome (", e, ")");
            }
        }
        if (outcome != ledger::Outcome::kVerified && outcome != ledger::Outcome::kSettledVerified) return;
        verified_ = true;
        for (size_t i = given_; i < tags_.size() && book_; ++i) {
            try {
                book_->Used(tags_[i], values_[i], device_);
            } catch (const Failure &e) {
                problem_ = Around("the pool did not take " + tags_[i] + " as used (", e, ")");
            }
        }
    }

    // What the book refused, when it refused anything.
    const std::optional<Failure> &Problem() const { return problem_; }
    void GivenBack() { givenBack_ = true; }

    // The result's device, batch and, beside each item, its source and ledger entries.
    void Fill(nlohmann::json &doc) const
    {
        doc["device"] = device_;
        doc["batch"] = batch_.empty() ? nlohmann::json() : nlohmann::json(batch_);
        nlohmann::json &items = doc["items"];
        if (!items.is_array() || items.size() != tags_.size()) {
            items = nlohmann::json::array();
            for (const std::string &tag : tags_) items.push_back({{"tag", tag}, {"status", "not written"}});
        }
        for (size_t i = 0; i < tags_.size(); ++i) {
            bool pool = i >= given_;
            items[i]["source"] = pool ? kPool : kGiven;
            if (pool) {
                items[i]["pool"] = {{"value", values_[i]},
                                    {"state", verified_    ? "used"
                                              : givenBack_ ? "given back: nothing was signed with it"
                                                           : "bound to this device, not verified"}};
            }
            if (signatures_.empty()) continue;
            nlohmann::json ledger = {{"signature", signatures_[i]}};
            if (outcomes_[i] != 0) ledger["outcome"] = outcomes_[i];
            if (settled_[i] != 0) ledger["settled"] = settled_[i];
            items[i]["ledger"] = ledger;
        }
    }

private:
    DeviceBook *book_;
    std::string device_;
    size_t given_;
    std::vector<std::string> tags_, values_;
    std::string batch_;
    std::vector<uint64_t> signatures_, outcomes_, settled_;
    bool verified_ = false;
    bool givenBack_ = false;
    std::optional<Failure> problem_;
};

// The gate: every item asked for verified, and the ledger holding all of it.
int Gate(Output &out, Entries &entries, bool passed, const std::string &said)
{
    interrupts::Pending("the answer to its write came; its result was not printed");
    if (int signal = interrupts::Signal()) out.Doc()["interrupted"] = interrupts::Name(signal);
    entries.Fill(out.Doc());
    const std::optional<Failure> &problem = entries.Problem();
    bool gate = passed && !problem;
    out.Doc()["gate"] = gate;
    if (gate) {
        out.Line(said);
        return out.Finish(kExitOk);
    }
    if (!problem) return out.Fail(said, kExitRefused);
    return out.Fail(passed ? *problem : Joined(Failure {said}, "; ", *problem), kExitRefused);
}

// What the device says became of `batch`, asked on `link`, entered as the settled outcome
// of its signatures (`note`); when it committed, the result's items are what the device
// holds now, and the gate passes only when each of `items` is verified there with its
// value. The exit status; nothing when the device does not know the batch, whose
// signatures then stay unknown. Failure when the device cannot be asked.
std::optional<int> SettleOn(AgentLink &link, const std::string &batch, const std::vector<GivenItem> &items,
                            Entries &entries, Output &out, const std::string &said, const std::string &note)
{
    BatchResult outcome = client::BatchOutcome(link, batch);
    out.Doc()["outcome"] = OutcomeText(outcome);
    std::string now = said + "; the device says batch " + batch + " is " + OutcomeText(outcome);
    if (outcome == BatchResult::kRolledBack) {
        entries.Enter(ledger::Outcome::kSettledRolledBack, note);
        return Gate(out, entries, false, now + ": nothing was written");
    }
    if (outcome != BatchResult::kCommitted) return std::nullopt;
    entries.Enter(ledger::Outcome::kSettledVerified, note);
    Rows rows;
    for (const GivenItem &item : items) rows.push_back(&RowOf(link.Catalogue(), item.tag));
    std::vector<ReadResult> held = client::Read(link, rows);
    ShowItems(out, held);
    bool holds = held.size() == items.size();
    for (size_t i = 0; holds && i < held.size(); ++i) {
        const std::string &given = items[i].value;
        holds = held[i].status == ReadStatus::kVerified && held[i].value == Bytes(given.begin(), given.end());
    }
    return Gate(out, entries, holds,
                now + (holds ? ": every item is on the device, read back verified"
                             : ": but the device does not hold every item verified"));
}

// Earlier runs on this device that ended before they entered what became of their batch
// (a station killed, a connection lost): the device's agent knows, for the batches it
// kept. One it does not know stays open.
void SettleEarlier(AgentLink &device, DeviceBook &book, const std::string &digest, nlohmann::json &doc)
{
    nlohmann::json settled = nlohmann::json::array();
    for (const std::string &batch : book.Unsettled(digest)) {
        BatchResult result = client::BatchOutcome(device, batch);
        if (result == BatchResult::kUnknown) continue;
        std::vector<uint64_t> seqs = book.Settle(batch, digest, result == BatchResult::kCommitted);
        settled.push_back({{"batch", batch}, {"outcome", OutcomeText(result)}, {"ledger", seqs}});
    }
    if (!settled.empty()) doc["settled"] = std::move(settled);
}

}  // namespace

int ProvisionOnto(const DeviceJob &job, const zuvfactory::Signer &key, DeviceBook *book, Output &out,
                  WorkerPool *signers)
{
    if (!job.allocate.empty() && !book) throw UsageError {"--allocate draws from the ledger's pools: give --ledger"};
    out.Doc()["gate"] = false;
    interrupts::StopBeforeWrite();
    // Until its signatures are entered (or it ends without), this device's are coming.
    struct Coming {
        DeviceBook *book;
        void Off()
        {
            if (book) book->SignaturesComing(false);
            book = nullptr;
        }
        ~Coming() { Off(); }
    } coming {book};
    if (book) book->SignaturesComing(true);
    std::unique_ptr<AgentLink> device = job.opened ? job.opened() : Connect(job.target);
    std::string digest = zuvfactory::HexOf(Sha256(device->Identity().hun));
    out.Doc()["device"] = digest;
    if (book) SettleEarlier(*device, *book, digest, out.Doc());
    DeviceJob drawn = job;
    if (book) {
        // A line that is wrong in itself draws nothing: its given items are checked first.
        if (!job.allocate.empty()) CheckItems(device->Catalogue(), job.items);
        std::vector<std::string> values;
        try {
            values = book->Draw(job.items, job.allocate, digest);
        } catch (const Failure &e) {
            throw Around("", e, "; nothing was signed for this device");
        }
        for (size_t i = 0; i < job.allocate.size(); ++i) {
            const std::string &tag = job.allocate[i];
            drawn.items.push_back({tag, values.at(i), "the pool of " + tag, false, false, ""});
        }
    }
    Entries entries(book, drawn, digest);
    // What was drawn goes back when the run ends before the ledger took a signature.
    auto giveBack = [&] {
        if (!book || job.allocate.empty() || entries.Signed()) return;
        try {
            book->GiveBack(job.allocate, digest);
            entries.GivenBack();
        } catch (const Failure &) {
            // Left bound to this device, unsigned: `pool bound` lists it, `pool release` frees it.
        }
    };
    ProvisionRequest request {job.scheme, drawn.items, job.replace, "", nullptr, nullptr, signers};
    request.beforeWrite = [&](const std::string &batch, Padding scheme, const std::vector<SignedItem> &items) {
        interrupts::HoldForTest("signed");
        // The last look: from here the signatures are entered and the write sent, and the
        // device is let finish whatever comes, so that its outcome is known.
        interrupts::StopBeforeWrite();
        try {
            entries.EnterSignatures(batch, scheme, key.PublicPem(), items);
        } catch (...) {
            coming.Off();
            throw;
        }
        coming.Off();
        interrupts::Writing(
            "batch " + batch + " is being written, so the device may hold it" +
            (book ? "; its " + std::to_string(items.size()) +
                        " signature(s) are in the ledger, pending: provision the device again (with --replace) "
                        "and they are settled from what it says"
                  : ": see what it holds with read --all"));
        interrupts::HoldForTest("write");
        if (job.writing) job.writing();
    };
    try {
        ProvisionResult result = ProvisionDevice(*device, key, request);
        entries.Enter(ledger::Outcome::kVerified, "");
        ShowItems(out, result.items);
        return Gate(out, entries, true,
                    "provisioned " + std::to_string(result.items.size()) + " item(s), each read back verified");
    } catch (ProvisionFailure &failure) {
        entries.Enter(ledger::Outcome::kRolledBack, failure.message);
        ShowItems(out, failure.result.items);
        return Gate(out, entries, false, failure.message);
    } catch (const WriteUnanswered &lost) {
        entries.Enter(ledger::Outcome::kUnknown, lost.message);
        // Once more, on a new link: the new agent's start has finished or rolled back
        // whatever the old one left, and it knows the batch's outcome.
        device.reset();
        std::string said = lost.message + "; on a new connection";
        std::string why;
        try {
            std::unique_ptr<AgentLink> again = Connect(job.target);
            std::optional<int> exit = SettleOn(*again, lost.batch, drawn.items, entries, out, said,
                                               "the batch's outcome, asked on a new connection");
            if (exit) return *exit;
        } catch (const Failure &e) {
            why = " (" + e.message + ")";
        }
        out.Doc()["outcome"] = OutcomeText(BatchResult::kUnknown);
        return Gate(out, entries, false,
                    said + " the batch " + lost.batch + " is unknown" + why + ": check the device's items");
    } catch (const UsageError &) {
        giveBack();
        throw;
    } catch (const Failure &e) {
        giveBack();
        // Signed and sent, and answered with a failure or outside the protocol: the batch may
        // have committed all the same (an agent that cannot fit its answer in a frame says
        // failed after its commit). Only an answer that says it rolled back is a rollback:
        // this is unknown, until the device says what became of the batch.
        if (entries.Signed()) {
            entries.Enter(ledger::Outcome::kUnknown, e.message);
            try {
                std::optional<int> exit = SettleOn(*device, entries.Batch(), drawn.items, entries, out, e.message,
                                                   "the batch's outcome, asked after the agent's answer");
                if (exit) return *exit;
            } catch (const Failure &) {
                // Not asked: it stays unknown, for the device's next run to settle.
            }
        }
        entries.Fill(out.Doc());
        if (!entries.Problem()) throw;
        throw Joined(e, "; ", *entries.Problem());
    }
}

}  // namespace facdata
