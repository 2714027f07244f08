// The agent's batches: every item written through the device's platform services, the
// journal and the outcomes of the last batches in the agent's state folder. The commit
// point is the outcome: journal -> writes -> read-back -> outcome recorded -> journal
// removed, so an agent that starts and finds a journal keeps the batch only when its
// outcome was recorded as committed, and puts back every item otherwise.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "facdata/common/bytes.h"
#include "facdata/common/device_files.h"
#include "facdata/rules/journal_format.h"
#include "facdata/rules/recovery.h"
#include "facdata/wire/batch_outcome.h"

namespace facdata {

inline constexpr const char *kOutcomesFileName = "facdata.batches";
// Outcomes kept, the newest last.
inline constexpr size_t kKeptOutcomes = 256;

// The outcome of batch `id` (hex, 16 bytes) as the state folder records it.
BatchResult RecordedOutcome(const std::string &state, const std::string &id);

// Records batch `id` as rolled back (a recovery by the tool's own file replacements).
void RecordRolledBack(const std::string &state, const std::string &id);

// An item of a journal ("oeminfo/51", "oeminfo/210.14", "nv/193") through the services:
// its stored bytes, nothing when it is empty; and its write, nothing emptying it. Failure
// names the item and the service's result.
std::optional<Bytes> ReadThroughServices(const std::string &relative);
void WriteThroughServices(const std::string &relative, const std::optional<Bytes> &contents);

class ServiceBatch {
public:
    // Needs the exclusive lock of the state folder `state`; `id` is the station's batch id
    // (hex), `what` says what the batch is ("provision", "record set", ...).
    ServiceBatch(std::string state, std::string what, std::string id);
    // Rolls back a batch applied and neither committed nor rolled back.
    ~ServiceBatch();
    ServiceBatch(const ServiceBatch &) = delete;
    ServiceBatch &operator=(const ServiceBatch &) = delete;

    // The item at `relative` is to hold `after` (nothing: emptied); what it holds now is
    // read here, through the services.
    void Plan(const std::string &relative, std::optional<Bytes> after);
    // The same, with `before` what the item holds now, read by the caller through the
    // services under the batch's lock and with nothing written to it since.
    void Plan(const std::string &relative, std::optional<Bytes> before, std::optional<Bytes> after);
    size_t Size() const { return changes_.size(); }

    // The journal, synced, then every write. A write that fails puts back what was
    // written, records the batch rolled back and throws Failure.
    void Apply();
    // The same for writes the library's own setters make: journal, `write`, then a check
    // that every item holds what was planned (rolled back, Failure, when one does not).
    void ApplyWith(const std::function<void()> &write);
    // The commit point: the outcome recorded, then the journal removed.
    void Commit();
    // Every item given back what it held, the outcome recorded, the journal removed.
    void RollBack();

private:
    void PutBack();
    void Record(BatchResult outcome);
    void Fail(const std::string &message);

    DeviceFolder state_;
    std::string what_;
    std::string id_;
    std::vector<JournalEntry> changes_;
    bool open_ = false;
};

// At an agent's start, under the exclusive lock of `state`: a journal there is kept when
// its batch is recorded as committed, else every item is put back through the services
// and the batch recorded as rolled back; the journal then goes. Nothing when there is none.
// Throws Failure (changing nothing) when the journal cannot be read.
std::optional<Recovery> RecoverThroughServices(const std::string &state);

}  // namespace facdata
