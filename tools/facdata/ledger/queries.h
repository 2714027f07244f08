// The questions asked of a ledger after a shift, answered in the tool from the signatures
// Ledger::Find gives: which signatures match a set of filters, the station runs (batches)
// they make up, what each device holds, and the devices' rows as CSV for an MES import.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "facdata/ledger/ledger.h"

namespace facdata::ledger {

// `text` as the ledger's time form (UTC, RFC 3339 to the second): "today" (the local
// midnight that began it), a date (its UTC midnight), YYYY-MM-DDTHH:MM:SSZ, or a local
// time with its offset, YYYY-MM-DDTHH:MM:SS+HH:MM (or -HH:MM). UsageError otherwise.
std::string UtcTime(const std::string &text, std::time_t now);
// Seconds since the epoch of a time in the ledger's form, and back.
int64_t SecondsOf(const std::string &utc);
std::string UtcText(int64_t seconds);

// The filters of `show`; empty fields match everything. `since` is inclusive and `until`
// exclusive, as UtcTime takes them. A MAC value matches in any case and with ':' or '-'
// between its bytes; `device` is a prefix of the digest (any case), which must name one
// device only; `state` is a state (Signed::State: pending, unknown, verified, rolled
// back) or "unsettled" (pending or unknown).
struct Query {
    std::string value, tag, state, station, device, since, until;
};

struct Selection {
    std::vector<Signed> signatures;  // those that match, in sequence order
    size_t lookedAt = 0;             // the signatures looked at: every one of the ledger
};

// The signatures of `all` that match `query`; UsageError for a filter that cannot match
// as written (a device prefix of no hex digits or of two devices, a state that is none).
Selection Select(std::vector<Signed> all, const Query &query, std::time_t now);

// A state that leaves the value on its device: verified (at once, or settled so later).
bool Holds(const std::string &state);

// One station run on one device: the signatures of one batch.
struct Batch {
    std::string batch, station, device;
    std::string time;               // its first signature's
    std::vector<uint64_t> seqs;     // its signatures
    std::vector<std::string> tags;  // theirs, in order
    std::string state;              // "passed" when every signature holds, else the first other state
    std::string note;               // the first outcome's note of a signature that does not hold
    // Every signature verified as its run answered: none unknown first and settled later
    // (its run was ended, or lost the device, before it saw the outcome).
    bool passedAtItsRun = true;
    bool Passed() const { return state == "passed"; }
};
// The batches of `signatures`, in the order of their first signature.
std::vector<Batch> BatchesOf(const std::vector<Signed> &signatures);

struct Counts {
    size_t signatures = 0, batches = 0, devices = 0;
};
Counts CountOf(const std::vector<Signed> &signatures);

// One row per device: its digest, the station, batch and time of its latest batch, whether
// every tag's latest signature holds, then each tag of the ledger's signatures (in order of
// name) as its latest value and that signature's state; empty where the device has none.
std::string DevicesCsv(const std::vector<Signed> &signatures);

}  // namespace facdata::ledger
