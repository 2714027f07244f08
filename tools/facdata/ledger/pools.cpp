#include "facdata/ledger/pools.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <map>

#include "facdata/common/errors.h"
#include "facdata/ledger/identities.h"
#include "facdata/ledger/ledger.h"
#include "facdata/rules/tags.h"

namespace facdata::ledger {
namespace {

// A pool hands each value to one device; a test verdict or a model's number is shared.
std::string NoIdentity(const std::string &tag)
{
    return tag + " is no identity item: many devices hold the same " + tag +
           ", and a pool hands each value to one (pools are for the MAC tags, SN, BSN, UDID, CMEI, CTEI and DDC)";
}

// Decimal runs longer than this could pass 2^64.
constexpr size_t kMaxDecimalDigits = 18;

// Stored as text in pool_values and compared on reading: rows in a state other than kUsed are
// counted as bound by Status, so existing rows depend on this spelling.
constexpr std::string_view kBound = "bound";
constexpr std::string_view kUsed = "used";

bool IsDecimal(char c)
{
    return c >= '0' && c <= '9';
}

bool IsUpperHex(char c)
{
    return IsDecimal(c) || (c >= 'A' && c <= 'F');
}

// Expects digits already checked by the caller, with hex letters in upper case: "1A" gives 1 * 16
// + 10 = 26.
uint64_t Count(std::string_view digits, bool hex)
{
    uint64_t n = 0;
    for (char c : digits) n = n * (hex ? 16 : 10) + static_cast<uint64_t>(IsDecimal(c) ? c - '0' : c - 'A' + 10);
    return n;
}

uint64_t Number(const std::string &text)
{
    if (text.empty() || !std::all_of(text.begin(), text.end(), IsDecimal)) {
        throw Failure {"the pool holds a count that is not a number: " + text};
    }
    return Count(text, false);
}

void CheckDevice(const std::string &device)
{
    // Upper case is refused because devices are compared as text: the same digest in another case
    // would look like a second device and draw a second value.
    bool hex = device.size() == 64 &&
               std::all_of(device.begin(), device.end(), [](char c) { return IsDecimal(c) || (c >= 'a' && c <= 'f'); });
    if (!hex) throw UsageError {"a device is named by its hun's SHA-256: 64 lower-case hex digits"};
}

// The ranges of `tag`, locked against other writers, in the order they hand values out.
std::vector<std::pair<Range, uint64_t>> RangesOf(Sql &sql, const std::string &tag, bool lock)
{
    std::vector<std::pair<Range, uint64_t>> ranges;
    for (const Row &row : sql.Query("SELECT range_first, range_last, handed FROM pool_ranges WHERE tag = ? "
                                    "ORDER BY range_first" +
                                        std::string(lock ? sql.ForUpdate() : ""),
                                    {tag})) {
        ranges.emplace_back(RangeOfText(tag, row[0] + "-" + row[1]), Number(row[2]));
    }
    return ranges;
}

// The value of `tag` for `device`, in the transaction of `sql`.
Allocation DrawOne(Sql &sql, const std::string &tag, const std::string &device)
{
    // The ranges first: a second station asking for this tag waits here, and then sees
    // what the first one took.
    std::vector<std::pair<Range, uint64_t>> ranges = RangesOf(sql, tag, true);
    if (ranges.empty()) throw Failure {"no pool of " + tag + " (facdata pool add " + tag + " FIRST-LAST)"};
    Allocation allocation {tag, "", device, false, false};
    std::vector<Row> held =
        sql.Query("SELECT value, state FROM pool_values WHERE tag = ? AND device = ?", {tag, device});
    if (!held.empty()) {
        allocation.value = held[0][0];
        allocation.verified = held[0][1] == kUsed;
        std::string problem = DrawnProblem(sql, device, {tag, allocation.value});
        if (!problem.empty()) throw Failure {problem};
        return allocation;
    }
    // A value given back (nothing was signed with it) goes out again first.
    std::vector<Row> back = sql.Query("SELECT value FROM pool_free WHERE tag = ? ORDER BY value LIMIT 1", {tag});
    if (!back.empty()) {
        allocation.value = back[0][0];
        sql.Query("DELETE FROM pool_free WHERE tag = ? AND value = ?", {tag, allocation.value});
    } else {
        for (const auto &[range, handed] : ranges) {
            if (handed >= range.Size()) continue;
            allocation.value = range.At(handed);
            sql.Query("UPDATE pool_ranges SET handed = ? WHERE tag = ? AND range_first = ?",
                      {static_cast<int64_t>(handed + 1), tag, range.First()});
            break;
        }
        if (allocation.value.empty()) throw Failure {"pool exhausted: every value of " + tag + " is given out"};
    }
    std::vector<Row> taken =
        sql.Query("SELECT device FROM pool_values WHERE tag = ? AND value = ?", {tag, allocation.value});
    if (!taken.empty()) {
        throw Failure {"the pool of " + tag + " hands out " + allocation.value + ", drawn for device " + taken[0][0] +
                       " already: its count was set back (facdata ledger verify)"};
    }
    std::string problem = DrawnProblem(sql, device, {tag, allocation.value});
    if (!problem.empty()) throw Failure {problem};
    allocation.fresh = true;
    sql.Query("INSERT INTO pool_values (tag, value, device, state, at) VALUES (?, ?, ?, ?, ?)",
              {tag, allocation.value, device, std::string(kBound), NowUtc()});
    return allocation;
}

std::string Named(const std::string &tag, const std::string &value)
{
    return tag + " " + value;
}

std::string EntryText(uint64_t seq)
{
    return "entry " + std::to_string(seq);
}

// A value the chain binds to a device: drawn by a signature of it, until a release.
struct Binding {
    std::string device;
    std::vector<uint64_t> signatures;
    bool verified = false;
};

}  // namespace

PoolTables ReadPoolTables(Sql &sql)
{
    PoolTables tables;
    tables.ranges = sql.Query("SELECT tag, range_first, range_last, handed FROM pool_ranges");
    tables.values = sql.Query("SELECT tag, value, device, state FROM pool_values");
    tables.free = sql.Query("SELECT tag, value FROM pool_free ORDER BY tag, value");
    return tables;
}

std::optional<PoolsProblem> CheckPools(const PoolTables &tables, const std::vector<Entry> &entries,
                                       const std::map<uint64_t, std::string> &states)
{
    using Key = std::pair<std::string, std::string>;  // tag, value
    auto bad = [](uint64_t seq, std::string problem) { return PoolsProblem {seq, std::move(problem)}; };
    // The chain's ranges, each with the entry that added it.
    std::vector<std::pair<Range, uint64_t>> ranges;
    for (const Entry &e : entries) {
        if (e.kind != kRangeKind) continue;
        Range range;
        try {
            range = RangeOfText(e.tag, e.value);
        } catch (const UsageError &error) {
            return bad(e.seq, "its range is none: " + error.message);
        }
        for (const auto &[held, at] : ranges) {
            if (held.Overlaps(range)) {
                return bad(e.seq, "its range overlaps " + held.tag + "'s " + held.First() + "-" + held.Last() + " (" +
                                      EntryText(at) + ")");
            }
        }
        ranges.emplace_back(range, e.seq);
    }
    auto rangeOf = [&](const std::string &tag, const std::string &value) -> const std::pair<Range, uint64_t> * {
        for (const auto &range : ranges) {
            if (range.first.tag == tag && range.first.IndexOf(value)) return &range;
        }
        return nullptr;
    };

    // The bindings as the chain makes them, and how many values each range handed at least.
    std::map<Key, Binding> bound;
    std::map<uint64_t, Key> drew;                              // a signature that drew a value -> the value
    std::map<uint64_t, std::pair<uint64_t, uint64_t>> handed;  // range entry -> {count, the entry that needs it}
    for (const Entry &e : entries) {
        if (e.kind == "signature") {
            const auto *range = rangeOf(e.tag, e.value);
            if (!range) continue;
            Key key {e.tag, e.value};
            Binding &binding = bound[key];
            if (!binding.device.empty() && binding.device != e.device) {
                return bad(e.seq, Named(e.tag, e.value) + " is drawn for device " + e.device +
                                      ", but the pool bound it to device " + binding.device + " (" +
                                      EntryText(binding.signatures.front()) + ")");
            }
            binding.device = e.device;
            binding.signatures.push_back(e.seq);
            drew[e.seq] = key;
            uint64_t count = *range->first.IndexOf(e.value) + 1;
            auto &[most, needs] = handed[range->second];
            if (count > most) most = count, needs = e.seq;
        } else if (e.kind == "outcome") {
            auto value = drew.find(e.settles);
            if (value == drew.end()) continue;
            auto state = states.find(e.settles);
            if (state != states.end() && state->second == "verified") bound[value->second].verified = true;
        } else if (e.kind == kReleaseKind) {
            Key key {e.tag, e.value};
            auto binding = bound.find(key);
            if (binding == bound.end() || binding->second.device != e.device) {
                return bad(e.seq, "it releases " + Named(e.tag, e.value) + " of device " + e.device +
                                      ", which no signature drew for it");
            }
            for (uint64_t signature : binding->second.signatures) {
                auto state = states.find(signature);
                if (state != states.end() && state->second != "rolled back") {
                    return bad(e.seq, "it releases " + Named(e.tag, e.value) + ", whose signature " +
                                          std::to_string(signature) + " is " + state->second);
                }
            }
            for (uint64_t signature : binding->second.signatures) drew.erase(signature);
            bound.erase(binding);
        }
    }

    // The tables, against that: of what they get wrong, the earliest entry it concerns (a
    // row no entry speaks of after every entry).
    std::optional<PoolsProblem> first;
    auto note = [&first](uint64_t seq, std::string problem) {
        auto later = [](uint64_t a, uint64_t b) { return (a == 0 ? UINT64_MAX : a) > (b == 0 ? UINT64_MAX : b); };
        if (!first || later(first->seq, seq)) first = PoolsProblem {seq, std::move(problem)};
    };
    std::map<std::pair<std::string, std::string>, uint64_t> rows;  // {tag, first} -> handed
    for (const Row &row : tables.ranges) {
        const std::pair<Range, uint64_t> *entered = nullptr;
        for (const auto &range : ranges) {
            if (range.first.tag == row[0] && range.first.First() == row[1] && range.first.Last() == row[2]) {
                entered = &range;
            }
        }
        if (!entered) {
            note(0, "the pools' table holds the range " + row[1] + "-" + row[2] + " of " + row[0] +
                        ", which no entry of the chain adds (a ledger of an older facdata: facdata ledger "
                        "init --line NAME enters its ranges)");
            continue;
        }
        uint64_t count = Number(row[3]);
        rows[{row[0], row[1]}] = count;
        auto need = handed.find(entered->second);
        if (need != handed.end() && count < need->second.first) {
            note(need->second.second, "the pools' count of " + row[0] + " " + row[1] + "-" + row[2] + " is " + row[3] +
                                          ", but this entry signed a value past it: the count was set back, or the "
                                          "value was given by hand inside the pool, which may hand it out again");
        }
        if (count > entered->first.Size()) {
            note(entered->second, "the pools' count of its range is past its end");
        }
    }
    for (const auto &[range, seq] : ranges) {
        if (rows.count({range.tag, range.First()}) == 0) {
            note(seq, "the pools' table lacks its range " + range.First() + "-" + range.Last() + " of " + range.tag);
        }
    }
    // Whether `value` of `tag` was handed out once: its range's count is past it.
    auto handedOnce = [&](const std::string &tag, const std::string &value) {
        const auto *range = rangeOf(tag, value);
        if (!range) return false;
        auto count = rows.find({tag, range->first.First()});
        return count != rows.end() && *range->first.IndexOf(value) < count->second;
    };
    std::map<Key, std::pair<std::string, std::string>> held;  // {device, state}
    for (const Row &row : tables.values) {
        held[{row[0], row[1]}] = {row[2], row[3]};
    }
    for (const auto &[key, binding] : bound) {
        uint64_t drawnBy = binding.signatures.front();
        auto row = held.find(key);
        if (row == held.end()) {
            note(drawnBy,
                 "the pools' table lost " + Named(key.first, key.second) + ", drawn for device " + binding.device);
            continue;
        }
        if (row->second.first != binding.device) {
            note(drawnBy, "the pools' table holds " + Named(key.first, key.second) + " for device " +
                              row->second.first + ", the chain for device " + binding.device);
            continue;
        }
        std::string state = binding.verified ? "used" : "bound";
        if (row->second.second != state) {
            note(drawnBy, "the pools' table holds " + Named(key.first, key.second) + " as " + row->second.second +
                              ", the chain as " + state);
        }
    }
    for (const auto &[key, row] : held) {
        if (bound.count(key) != 0) continue;
        if (row.second != "bound" || !handedOnce(key.first, key.second)) {
            note(0, "the pools' table holds " + Named(key.first, key.second) + " as " + row.second + " for device " +
                        row.first + ", which no entry of the chain drew" +
                        (row.second == "bound" ? " and its range never handed out" : ""));
        }
    }
    for (const Row &row : tables.free) {
        auto binding = bound.find({row[0], row[1]});
        if (binding != bound.end()) {
            note(binding->second.signatures.front(), "the pools' free list holds " + Named(row[0], row[1]) +
                                                         ", drawn for device " + binding->second.device);
            continue;
        }
        if (held.count({row[0], row[1]}) != 0 || !handedOnce(row[0], row[1])) {
            note(0,
                 "the pools' free list holds " + Named(row[0], row[1]) + ", which is bound, or was never handed out");
        }
    }
    return first;
}

bool IsMacTag(const std::string &tag)
{
    return FormOf(tag) == ValueForm::kMac;
}

std::string Range::At(uint64_t index) const
{
    // Pads with zeros to the range's width, so low 7 and width 5 give "00011" at index 4. The
    // buffer is ample for the widths ParseRange lets through, at most 18 digits.
    std::array<char, 32> digits {};
    std::snprintf(digits.data(), digits.size(), hex ? "%0*llX" : "%0*llu", static_cast<int>(width),
                  static_cast<unsigned long long>(low + index));
    return prefix + digits.data();
}

bool Range::Overlaps(const Range &other) const
{
    // Values of another prefix or width are other strings.
    bool oneSpace = tag == other.tag || (IsMacTag(tag) && IsMacTag(other.tag));
    return oneSpace && prefix == other.prefix && width == other.width && low <= other.high && other.low <= high;
}

std::optional<uint64_t> Range::IndexOf(const std::string &value) const
{
    if (value.size() != prefix.size() + width || value.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    std::string_view digits = std::string_view(value).substr(prefix.size());
    if (!std::all_of(digits.begin(), digits.end(), hex ? IsUpperHex : IsDecimal)) return std::nullopt;
    uint64_t n = Count(digits, hex);
    if (n < low || n > high) return std::nullopt;
    return n - low;
}

Range ParseRange(const Rows &catalogue, const std::string &tag, const std::string &text)
{
    const FacSignDataItem &row = RowOf(catalogue, tag);
    if (!IsIdentityTag(tag)) throw UsageError {NoIdentity(tag)};
    Range range = RangeOfText(tag, text);
    CheckValue(row, range.First());
    CheckValue(row, range.Last());
    return range;
}

Range RangeOfText(const std::string &tag, const std::string &text)
{
    // Both ends have one length, so the dash between them is in the middle.
    size_t half = text.size() / 2;
    if (text.size() % 2 == 0 || text[half] != '-') {
        throw UsageError {"\"" + text + "\" is no range FIRST-LAST with both ends of one length"};
    }
    std::string first = text.substr(0, half);
    std::string last = text.substr(half + 1);
    Range range;
    range.tag = tag;
    if (IsMacTag(tag)) {
        for (const std::string &end : {first, last}) {
            if (end.size() != kMacDigits || !std::all_of(end.begin(), end.end(), IsUpperHex)) {
                throw UsageError {"\"" + end + "\" is no MAC address of " + tag + ": 12 upper-case hex digits"};
            }
        }
        range.hex = true;
        range.width = kMacDigits;
    } else {
        auto digitsAt = [](const std::string &end) {
            size_t at = end.size();
            while (at > 0 && IsDecimal(end[at - 1])) --at;
            return at;
        };
        size_t at = digitsAt(first);
        if (at != digitsAt(last) || first.compare(0, at, last, 0, at) != 0) {
            throw UsageError {"\"" + first + "\" and \"" + last +
                              "\" differ before their trailing digits, or their digits are of unequal width"};
        }
        range.width = first.size() - at;
        if (range.width == 0) throw UsageError {"\"" + first + "\" ends in no decimal digits to count up"};
        if (range.width > kMaxDecimalDigits) {
            throw UsageError {"\"" + first + "\" ends in more than 18 digits: too many to count"};
        }
        range.prefix = first.substr(0, at);
    }
    range.low = Count(std::string_view(first).substr(range.prefix.size()), range.hex);
    range.high = Count(std::string_view(last).substr(range.prefix.size()), range.hex);
    if (range.low > range.high)
        throw UsageError {"the range " + text + " is reversed: " + first + " comes after " + last};
    return range;
}

uint64_t Pools::Add(const Range &range, const std::string &by)
{
    uint64_t seq = 0;
    db_->Write([&](Sql &sql) {
        // Adds of any tag queue on the chain's head, so two overlapping ones cannot both pass.
        sql.Query("SELECT seq FROM head WHERE id = 1" + std::string(sql.ForUpdate()));
        std::string problem = HeadProblem(sql);
        if (!problem.empty()) throw Failure {problem + ": the ledger is not whole (facdata ledger verify)"};
        std::string added = "the range " + range.First() + "-" + range.Last() + " of " + range.tag;
        for (const Row &row : sql.Query("SELECT tag, range_first, range_last FROM pool_ranges")) {
            Range held = RangeOfText(row[0], row[1] + "-" + row[2]);
            if (held.Overlaps(range)) {
                throw Failure {added + " overlaps " + (held.tag == range.tag ? "its" : held.tag + "'s") + " range " +
                               held.First() + "-" + held.Last() +
                               (held.tag == range.tag ? "" : ": the MAC tags share one space of addresses")};
            }
        }
        // Values a device was given already are no pool's to hand out.
        for (const Row &row : sql.Query("SELECT seq, tag, value, device FROM entries WHERE kind = 'signature' AND "
                                        "value >= ? AND value <= ? ORDER BY seq",
                                        {range.First(), range.Last()})) {
            if (SameSpace(row[1], range.tag) && range.IndexOf(row[2])) {
                throw Failure {added + " holds " + row[1] + " " + row[2] + ", signed for device " + row[3] +
                               " (entry " + row[0] + "): a pool hands out only values no device was given"};
            }
        }
        sql.Query("INSERT INTO pool_ranges (tag, range_first, range_last, handed) VALUES (?, ?, ?, 0)",
                  {range.tag, range.First(), range.Last()});
        Entry entry;
        entry.kind = kRangeKind;
        entry.station = by;
        entry.tag = range.tag;
        entry.value = range.First() + "-" + range.Last();
        seq = AppendPoolEntry(sql, std::move(entry));
    });
    return seq;
}

std::vector<Allocation> Pools::Draw(const std::vector<Claim> &given, const std::vector<std::string> &tags,
                                    const std::string &device)
{
    CheckDevice(device);
    const Rows catalogue = Catalogue();
    for (size_t i = 0; i < tags.size(); ++i) {
        // Bad usage, as the tag of a given item is: before any draw.
        (void)RowOf(catalogue, tags[i]);
        if (!IsIdentityTag(tags[i])) throw UsageError {NoIdentity(tags[i])};
        for (size_t j = 0; j < i; ++j) {
            if (tags[j] == tags[i]) throw UsageError {tags[i] + " is drawn twice"};
        }
        for (const Claim &item : given) {
            if (item.tag == tags[i]) throw UsageError {tags[i] + " is both given and drawn from its pool"};
        }
    }
    std::vector<Allocation> drawn;
    db_->Write([&](Sql &sql) {
        drawn.clear();
        std::string problem = GivenProblem(sql, device, given);
        if (!problem.empty()) throw Failure {problem};
        for (const std::string &tag : tags) drawn.push_back(DrawOne(sql, tag, device));
    });
    return drawn;
}

Allocation Pools::Allocate(const std::string &tag, const std::string &device)
{
    return Draw({}, {tag}, device).front();
}

std::vector<std::string> Pools::GiveBack(const std::vector<std::string> &tags, const std::string &device)
{
    CheckDevice(device);
    std::vector<std::string> given;
    db_->Write([&](Sql &sql) {
        given.clear();
        for (const std::string &tag : tags) {
            std::vector<Row> held =
                sql.Query("SELECT value FROM pool_values WHERE tag = ? AND device = ? AND state = ?" +
                              std::string(sql.ForUpdate()),
                          {tag, device, std::string(kBound)});
            if (held.empty()) continue;
            const std::string &value = held[0][0];
            bool signedOnce = false;
            for (const Signed &made : SignaturesOfValues(sql, {value})) {
                signedOnce = signedOnce || made.entry.tag == tag;
            }
            if (signedOnce) continue;
            sql.Query("DELETE FROM pool_values WHERE tag = ? AND value = ?", {tag, value});
            sql.Query("INSERT INTO pool_free (tag, value) VALUES (?, ?)", {tag, value});
            given.push_back(value);
        }
    });
    return given;
}

std::vector<BoundValue> Pools::Bound(const std::optional<std::string> &tag)
{
    std::vector<BoundValue> bound;
    db_->Read([&](Sql &sql) {
        bound.clear();
        std::vector<Param> params {std::string(kBound)};
        if (tag) params.emplace_back(*tag);
        std::vector<std::string> values;
        for (const Row &row : sql.Query("SELECT tag, value, device, at FROM pool_values WHERE state = ?" +
                                            std::string(tag ? " AND tag = ?" : "") + " ORDER BY tag, value",
                                        params)) {
            BoundValue value;
            value.tag = row[0];
            value.value = row[1];
            value.device = row[2];
            value.drawn = row[3];
            bound.push_back(std::move(value));
            values.push_back(row[1]);
        }
        std::vector<Signed> made = SignaturesOfValues(sql, values);
        for (BoundValue &value : bound) {
            for (const Signed &signature : made) {
                const Entry &e = signature.entry;
                if (e.tag != value.tag || e.value != value.value || e.device != value.device) continue;
                value.signature = e.seq;
                value.batch = e.batch;
                value.station = e.station;
                value.time = e.time;
                value.state = signature.State();
            }
        }
    });
    return bound;
}

uint64_t Pools::Release(const std::string &tag, const std::string &value, const std::string &reason,
                        const std::string &by)
{
    if (reason.empty()) throw UsageError {"a release says why: --reason TEXT"};
    uint64_t seq = 0;
    db_->Write([&](Sql &sql) {
        sql.Query("SELECT seq FROM head WHERE id = 1" + std::string(sql.ForUpdate()));
        std::string problem = HeadProblem(sql);
        if (!problem.empty()) throw Failure {problem + ": the ledger is not whole (facdata ledger verify)"};
        std::vector<Row> held = sql.Query("SELECT device, state FROM pool_values WHERE tag = ? AND value = ?" +
                                              std::string(sql.ForUpdate()),
                                          {tag, value});
        if (held.empty()) throw Failure {tag + " " + value + " is bound to no device: there is nothing to release"};
        const std::string &device = held[0][0];
        std::string refusal = tag + " " + value + " is not released: ";
        if (held[0][1] == kUsed) {
            throw Failure {refusal + "it is verified on device " + device +
                           ", and a value that reached a device "
                           "is never given to another"};
        }
        for (const Signed &made : SignaturesOfValues(sql, {value})) {
            if (!SameSpace(made.entry.tag, tag) && made.entry.tag != tag) continue;
            std::string state = made.State();
            std::string entry = " (entry " + std::to_string(made.entry.seq) + ")";
            if (state == "verified") {
                throw Failure {refusal + "it is verified on device " + made.entry.device + entry +
                               ", and a value that reached a device is never given to another"};
            }
            if (state != "rolled back") {
                throw Failure {refusal + "its signature for device " + made.entry.device + entry + " is " + state +
                               ": the device may hold it (provisioning the device again asks it what became of "
                               "the batch)"};
            }
        }
        Entry release;
        release.kind = kReleaseKind;
        release.station = by;
        release.tag = tag;
        release.value = value;
        release.device = device;
        release.note = reason;
        seq = AppendPoolEntry(sql, std::move(release));
        sql.Query("DELETE FROM pool_values WHERE tag = ? AND value = ?", {tag, value});
        sql.Query("INSERT INTO pool_free (tag, value) VALUES (?, ?)", {tag, value});
    });
    return seq;
}

// Only the device the value is bound to can mark it, and marking it again changes nothing. The row
// is locked first so that the binding checked is the one updated.
void Pools::MarkVerified(const std::string &tag, const std::string &value, const std::string &device)
{
    CheckDevice(device);
    db_->Write([&](Sql &sql) {
        std::vector<Row> held = sql.Query(
            "SELECT device FROM pool_values WHERE tag = ? AND value = ?" + std::string(sql.ForUpdate()), {tag, value});
        if (held.empty()) throw Failure {"the pool never gave out " + tag + " " + value};
        if (held[0][0] != device) throw Failure {tag + " " + value + " is bound to another device"};
        sql.Query("UPDATE pool_values SET state = ? WHERE tag = ? AND value = ?", {std::string(kUsed), tag, value});
    });
}

std::optional<std::string> Pools::DeviceOf(const std::string &tag, const std::string &value)
{
    std::optional<std::string> device;
    db_->Read([&](Sql &sql) {
        std::vector<Row> held = sql.Query("SELECT device FROM pool_values WHERE tag = ? AND value = ?", {tag, value});
        device = held.empty() ? std::nullopt : std::optional<std::string>(held[0][0]);
    });
    return device;
}

std::vector<PoolStatus> Pools::Status(const std::optional<std::string> &tag)
{
    std::vector<PoolStatus> pools;
    db_->Read([&](Sql &sql) {
        pools.clear();
        std::vector<Row> tags =
            tag ? std::vector<Row> {{*tag}} : sql.Query("SELECT DISTINCT tag FROM pool_ranges ORDER BY tag");
        for (const Row &name : tags) {
            PoolStatus status;
            status.tag = name[0];
            for (const auto &[range, handed] : RangesOf(sql, status.tag, false)) {
                status.ranges.push_back(range);
                status.total += range.Size();
            }
            for (const Row &count :
                 sql.Query("SELECT state, COUNT(*) FROM pool_values WHERE tag = ? GROUP BY state", {status.tag})) {
                (count[0] == kUsed ? status.used : status.bound) += Number(count[1]);
            }
            status.free = status.total - status.used - status.bound;
            pools.push_back(std::move(status));
        }
    });
    return pools;
}

std::unique_ptr<Pools> OpenPools(const std::string &where)
{
    return std::make_unique<Pools>(std::shared_ptr<Database>(OpenDatabase(where)));
}

}  // namespace facdata::ledger
