// Pools of identities (MAC addresses, serial numbers) that the stations of a line draw
// from, in the ledger's database: a value goes to one device only, ever.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "facdata/rules/catalogue_rules.h"
#include "facdata/ledger/database.h"
#include "facdata/ledger/identities.h"
#include "facdata/ledger/ledger.h"

namespace facdata::ledger {

// An inclusive range of one tag's values: FIRST and LAST alike but for their last
// `width` characters, which count up (hex for a MAC address, decimal otherwise).
struct Range {
    std::string tag;
    std::string prefix;
    size_t width = 0;
    bool hex = false;
    uint64_t low = 0;
    uint64_t high = 0;

    uint64_t Size() const { return high - low + 1; }
    std::string At(uint64_t index) const;  // the index-th value, from 0
    std::string First() const { return At(0); }
    std::string Last() const { return At(Size() - 1); }
    // Whether the two hold a value in common: both of one tag, or both of MAC tags (one
    // space of addresses), of one prefix and width, their counts meeting.
    bool Overlaps(const Range &other) const;
    // The index of `value` in the range; nothing when it is not one of its values.
    std::optional<uint64_t> IndexOf(const std::string &value) const;
};

// "FIRST-LAST" as a range of `tag`. A MAC tag takes 12 upper-case hex digits; any other a
// serial-number pattern, FIRST and LAST the same but for one trailing run of decimal
// digits of the same width. UsageError for what is no range (or a reversed one), Failure
// for an end the catalogue's form of the tag refuses.
Range ParseRange(const Rows &catalogue, const std::string &tag, const std::string &text);
// A range as the ledger holds it, by its form alone (the catalogue's was checked when it
// was added); UsageError as ParseRange.
Range RangeOfText(const std::string &tag, const std::string &text);
bool IsMacTag(const std::string &tag);

// A value given to a device.
struct Allocation {
    std::string tag;
    std::string value;
    std::string device;
    bool fresh = false;     // given out by this call, not an earlier one
    bool verified = false;  // used: verified on the device
};

struct PoolStatus {
    std::string tag;
    std::vector<Range> ranges;
    uint64_t total = 0;
    uint64_t used = 0;   // verified on their devices
    uint64_t bound = 0;  // given to a device and not verified there (its batch may have rolled back)
    uint64_t free = 0;
};

// A value bound to a device and not verified there, and what the ledger shows of it.
struct BoundValue {
    std::string tag;
    std::string value;
    std::string device;
    std::string drawn;  // when the pool gave it out, UTC
    // Its newest signature: nothing (seq 0) when the value was drawn and never signed (a
    // station ended between the two).
    uint64_t signature = 0;
    std::string batch, station, time, state;
};

// The first thing wrong with the pools, against the chain `entries` (whole, in order) and
// the final state of each of its signatures: the entry
// it is found at (0 for a row of the pools' tables that no entry speaks of) and what is
// wrong; nothing when the pools agree with the chain. The chain's ranges (its range
// entries) are the pools' ranges; a signature of a value in a range of its tag drew it,
// bound to its device until a release; a verified outcome of it makes it used. The tables
// must hold exactly that: the ranges, each chain binding with its device and state, a
// count of handed values past every value drawn, and in the free list only values handed
// once and bound to none. A value the tables bind that no signature holds is a draw never
// signed.
struct PoolsProblem {
    uint64_t seq = 0;
    std::string problem;
};
// The pools' tables as one snapshot holds them, for CheckPools.
struct PoolTables {
    std::vector<Row> ranges;  // tag, range_first, range_last, handed
    std::vector<Row> values;  // tag, value, device, state
    std::vector<Row> free;    // tag, value
};
PoolTables ReadPoolTables(Sql &sql);
std::optional<PoolsProblem> CheckPools(const PoolTables &tables, const std::vector<Entry> &entries,
                                       const std::map<uint64_t, std::string> &states);

class Pools {
public:
    explicit Pools(std::shared_ptr<Database> db) : db_(std::move(db)) {}

    // Adds a range, entered in the chain as added `by`; its entry's sequence. Failure when
    // it overlaps a range of its tag, or of any MAC tag for a MAC tag, or holds a value the
    // ledger shows signed for a device.
    uint64_t Add(const Range &range, const std::string &by = "");
    // Before anything is signed for `device` (a hun's SHA-256, hex), in one transaction:
    // Failure for a given identity value that the ledger or the pools show as another's
    // (GivenProblem); then the value of each of `tags`: the one it was given before, if
    // any, whatever became of it; else the next free one, bound to it. All of them or
    // none: Failure "no pool of ...", "pool exhausted" when one cannot be drawn, UsageError
    // for a tag asked twice or also given.
    std::vector<Allocation> Draw(const std::vector<Claim> &given, const std::vector<std::string> &tags,
                                 const std::string &device);
    // One tag's value, as Draw.
    Allocation Allocate(const std::string &tag, const std::string &device);
    // Gives back what Draw bound to `device` of `tags` that no signature of the ledger
    // holds (its run signed nothing): the next device may have it. The values given back.
    std::vector<std::string> GiveBack(const std::vector<std::string> &tags, const std::string &device);
    // The values bound and not verified, of every tag or only `tag`, in tag and value order.
    std::vector<BoundValue> Bound(const std::optional<std::string> &tag);
    // Gives back `value` of `tag`, which never reached its device, entering a release in
    // the chain with `reason` and `by` (who released it); its entry's sequence. Failure when
    // the value is not bound, is verified, or has a signature whose outcome is pending or
    // unknown (the device may hold it: provisioning the device again settles it); UsageError
    // for an empty reason.
    uint64_t Release(const std::string &tag, const std::string &value, const std::string &reason,
                     const std::string &by);
    // The value given to `device` is verified on it: it is used. Failure when the value was
    // not given to that device.
    void MarkVerified(const std::string &tag, const std::string &value, const std::string &device);
    // The device `value` of `tag` was given to; none when the pools never gave it out.
    std::optional<std::string> DeviceOf(const std::string &tag, const std::string &value);
    // Every tag with a range, or only `tag`.
    std::vector<PoolStatus> Status(const std::optional<std::string> &tag);

private:
    std::shared_ptr<Database> db_;
};

std::unique_ptr<Pools> OpenPools(const std::string &where);

}  // namespace facdata::ledger
