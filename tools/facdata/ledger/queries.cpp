/*
 * Answers questions about a ledger from signatures already loaded into memory, without querying a
 * database. Select turns the text filters of a query into normal forms first, so that its single
 * pass over the signatures needs just plain string comparisons. What it returns can be passed to
 * BatchesOf, CountOf and DevicesCsv, which group by batch and device. BatchesOf and DevicesCsv
 * take the order of their input as its age, so signatures must reach them in sequence order.
 * Filters that make no sense end in UsageError, a malformed stored time in Failure.
 */
#include "facdata/ledger/queries.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <set>

#include "facdata/common/errors.h"
#include "facdata/ledger/pools.h"

namespace facdata::ledger {
namespace {

// Quoted in the UsageError of UtcTime, so it has to change together with the lengths and
// separators accepted there.
constexpr std::string_view kTimeForms =
    "today, YYYY-MM-DD, YYYY-MM-DDTHH:MM:SSZ or a local time with its offset, YYYY-MM-DDTHH:MM:SS+01:00";

// The number of `count` decimal digits at `at`; nothing when one is not a digit.
std::optional<int> Digits(const std::string &text, size_t at, size_t count)
{
    // Text that is too short gives nothing instead of a read past its end; UtcSeconds relies on
    // this before it indexes separators.
    if (at + count > text.size()) return std::nullopt;
    int number = 0;
    for (size_t i = at; i < at + count; ++i) {
        // Signs and spaces are refused too, so "+7" or " 7" never passes as a two-digit field.
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        number = number * 10 + (text[i] - '0');
    }
    return number;
}

// Seconds since the epoch of YYYY-MM-DD[THH:MM:SS] in UTC; nothing when the form or a
// field is wrong (2026-02-30 is no day).
std::optional<int64_t> UtcSeconds(const std::string &text, bool withTime)
{
    std::optional<int> year = Digits(text, 0, 4), month = Digits(text, 5, 2), day = Digits(text, 8, 2);
    std::optional<int> hour = 0, minute = 0, second = 0;
    if (withTime) hour = Digits(text, 11, 2), minute = Digits(text, 14, 2), second = Digits(text, 17, 2);
    // The separators are looked at last: once the day has parsed, the text is known to have at
    // least 10 characters, so indexes 4 and 7 exist. The seconds field gives the same assurance
    // for indexes 10, 13 and 16 below.
    if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' || text[7] != '-') return std::nullopt;
    if (withTime && (text[10] != 'T' || text[13] != ':' || text[16] != ':')) return std::nullopt;
    std::tm fields {};
    // struct tm counts years from 1900 and months from 0, so 2026-03 is stored as 126 and 2.
    fields.tm_year = *year - 1900;
    fields.tm_mon = *month - 1;
    fields.tm_mday = *day;
    fields.tm_hour = *hour;
    fields.tm_min = *minute;
    fields.tm_sec = *second;
    std::tm asked = fields;
    std::time_t seconds = ::timegm(&fields);
    // timegm does not refuse a field out of range but carries it over and rewrites the struct:
    // February 30 of 2026 comes back as March 2. Any difference from what was asked therefore
    // means a wrong date or time, including hour 24 and second 60. Comparing fields also avoids
    // testing for -1, which is a valid result one second before the epoch.
    bool same = fields.tm_year == asked.tm_year && fields.tm_mon == asked.tm_mon && fields.tm_mday == asked.tm_mday &&
                fields.tm_hour == asked.tm_hour && fields.tm_min == asked.tm_min && fields.tm_sec == asked.tm_sec;
    if (!same) return std::nullopt;
    return static_cast<int64_t>(seconds);
}

bool IsHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string Upper(std::string text)
{
    for (char &c : text) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return text;
}

std::string Lower(std::string text)
{
    for (char &c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return text;
}

// A MAC address as the ledger holds it (12 upper-case hex digits) from any case, with ':'
// or '-' between its bytes or none; nothing when `text` is no MAC address.
std::optional<std::string> MacValue(const std::string &text)
{
    std::string digits;
    if (text.size() == 17) {
        // The first separator sets the one expected at indexes 2, 5, 8, 11 and 14, so an address
        // mixing ':' and '-' is refused. The other 12 characters are kept and checked for hex
        // below.
        char separator = text[2];
        if (separator != ':' && separator != '-') return std::nullopt;
        for (size_t i = 0; i < text.size(); ++i) {
            if (i % 3 == 2) {
                if (text[i] != separator) return std::nullopt;
            } else {
                digits += text[i];
            }
        }
    } else if (text.size() == 12) {
        digits = text;
    } else {
        return std::nullopt;
    }
    if (!std::all_of(digits.begin(), digits.end(), IsHex)) return std::nullopt;
    return Upper(digits);
}

// The state a query names, its words as the ledger writes them.
std::string StateOf(const std::string &given)
{
    // Case, '-' and '_' are evened out, so "Rolled-Back" and "rolled_back" both become "rolled
    // back". "unsettled" is accepted here though no signature carries it; Select expands it.
    std::string state = Lower(given);
    std::replace(state.begin(), state.end(), '-', ' ');
    std::replace(state.begin(), state.end(), '_', ' ');
    for (std::string_view known : {"pending", "unknown", "unsettled", "verified", "rolled back"}) {
        if (state == known) return state;
    }
    throw UsageError {"--state \"" + given +
                      "\" is no state: pending, unknown, unsettled (pending or unknown), verified or rolled back"};
}

// The device prefix of a query, checked against the devices of `all`: lower-case hex that
// names one device at most.
std::string DevicePrefix(const std::string &given, const std::vector<Signed> &all)
{
    std::string prefix = Lower(given);
    if (prefix.empty() || prefix.size() > 64 || !std::all_of(prefix.begin(), prefix.end(), IsHex)) {
        throw UsageError {"--device \"" + given +
                          "\" is no device: the hex digits its digest begins with (the 16 that show prints, or "
                          "all 64)"};
    }
    // The set counts a device once however many signatures it has. The whole ledger is searched,
    // so a prefix shared by two devices is refused even if another filter would leave just one. A
    // prefix that matches no device is no error and simply selects nothing.
    std::set<std::string> devices;
    for (const Signed &s : all) {
        if (s.entry.device.compare(0, prefix.size(), prefix) == 0) devices.insert(s.entry.device);
    }
    if (devices.size() > 1) {
        std::string named;
        size_t shown = 0;
        for (const std::string &device : devices) {
            // Three devices are named at most, while the count in the message covers them all:
            // with five matches it says 5, then three digests and "...".
            if (shown++ == 3) {
                named += ", ...";
                break;
            }
            named += (named.empty() ? "" : ", ") + device.substr(0, 16);
        }
        throw UsageError {"--device " + given + " begins " + std::to_string(devices.size()) + " devices' digests (" +
                          named + "): give more of its digits"};
    }
    return prefix;
}

std::string CsvField(const std::string &text)
{
    // A comma, quote or line break would split the field, so such text is wrapped in quotes with
    // its inner quotes doubled: a"b becomes "a""b".
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

}  // namespace

std::string UtcText(int64_t seconds)
{
    std::time_t time = static_cast<std::time_t>(seconds);
    std::tm utc {};
    ::gmtime_r(&time, &utc);
    std::array<char, 32> text {};
    std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text.data();
}

int64_t SecondsOf(const std::string &utc)
{
    // UtcSeconds reads just the first 19 characters, so the length and the closing Z have to be
    // checked here.
    std::optional<int64_t> seconds = utc.size() == 20 && utc[19] == 'Z' ? UtcSeconds(utc, true) : std::nullopt;
    if (!seconds) throw Failure {"the ledger holds a time that is not of its form: \"" + utc + "\""};
    return *seconds;
}

std::string UtcTime(const std::string &text, std::time_t now)
{
    if (text == "today") {
        std::tm local {};
        ::localtime_r(&now, &local);
        local.tm_hour = local.tm_min = local.tm_sec = 0;
        // The daylight-saving flag copied from now may not hold at midnight on the day the clocks
        // change; -1 makes mktime work it out for midnight itself.
        local.tm_isdst = -1;
        return UtcText(static_cast<int64_t>(std::mktime(&local)));
    }
    std::optional<int64_t> seconds;
    if (text.size() == 10) {
        seconds = UtcSeconds(text, false);
    } else if (text.size() == 20 && text[19] == 'Z') {
        seconds = UtcSeconds(text, true);
    } else if (text.size() == 25 && (text[19] == '+' || text[19] == '-') && text[22] == ':') {
        std::optional<int> hours = Digits(text, 20, 2), minutes = Digits(text, 23, 2);
        seconds = UtcSeconds(text, true);
        if (!hours || !minutes || *hours > 23 || *minutes > 59) {
            seconds.reset();
        } else if (seconds) {
            // The offset is how far local time is ahead of UTC, so it is taken away:
            // 08:00:00+01:00 gives 07:00:00Z, and 08:00:00-05:30 gives 13:30:00Z. The day may
            // change with it.
            int64_t offset = (*hours * 60 + *minutes) * 60;
            *seconds -= text[19] == '+' ? offset : -offset;
        }
    }
    if (!seconds) throw UsageError {"\"" + text + "\" is no time: " + std::string(kTimeForms)};
    return UtcText(*seconds);
}

bool Holds(const std::string &state)
{
    return state == "verified";
}

Selection Select(std::vector<Signed> all, const Query &query, std::time_t now)
{
    std::string state = query.state.empty() ? "" : StateOf(query.state);
    std::string device = query.device.empty() ? "" : DevicePrefix(query.device, all);
    std::string since = query.since.empty() ? "" : UtcTime(query.since, now);
    std::string until = query.until.empty() ? "" : UtcTime(query.until, now);
    // Nothing when the value is no MAC address. A 12-digit serial number also reads as one, which
    // is why the comparison below uses this form for MAC tags alone and tries the value as given
    // first.
    std::optional<std::string> mac = MacValue(query.value);
    std::string tag = Upper(query.tag);
    Selection selection;
    selection.lookedAt = all.size();
    for (Signed &s : all) {
        const Entry &e = s.entry;
        bool valueMatches =
            query.value.empty() || e.value == query.value || (mac && IsMacTag(e.tag) && e.value == *mac);
        std::string held = state.empty() ? "" : s.State();
        bool stateMatches =
            state.empty() || held == state || (state == "unsettled" && (held == "pending" || held == "unknown"));
        if (!valueMatches || !stateMatches) continue;
        if (!tag.empty() && e.tag != tag) continue;
        if (!query.station.empty() && e.station != query.station) continue;
        if (!device.empty() && e.device.compare(0, device.size(), device) != 0) continue;
        // Times of this fixed-width UTC form sort as text in the order they happened, so no
        // parsing is needed. Both bounds went through UtcTime, which brings offsets to UTC.
        if ((!since.empty() && e.time < since) || (!until.empty() && e.time >= until)) continue;
        selection.signatures.push_back(std::move(s));
    }
    return selection;
}

std::vector<Batch> BatchesOf(const std::vector<Signed> &signatures)
{
    std::vector<Batch> batches;
    std::map<std::pair<std::string, std::string>, size_t> at;
    for (const Signed &s : signatures) {
        const Entry &e = s.entry;
        // The map holds indexes, not pointers, because the vector may move its elements as it
        // grows. A pair already seen keeps its old index; a new one gets the index of the batch
        // appended next.
        auto [where, made] = at.try_emplace({e.batch, e.device}, batches.size());
        if (made) batches.push_back({e.batch, e.station, e.device, e.time, {}, {}, "passed", "", true});
        Batch &batch = batches[where->second];
        batch.seqs.push_back(e.seq);
        batch.tags.push_back(e.tag);
        std::string state = s.State();
        bool settledLater = std::any_of(s.outcomes.begin(), s.outcomes.end(),
                                        [](const Entry &o) { return o.outcome == OutcomeName(Outcome::kUnknown); });
        // A signature that was unknown and later verified clears this flag yet leaves the batch's
        // state at "passed".
        if (!Holds(state) || settledLater) batch.passedAtItsRun = false;
        // Passed() is true until the first signature that does not hold, so later ones cannot
        // replace its state and note.
        if (batch.Passed() && !Holds(state)) {
            batch.state = state;
            // The first outcome says what went wrong; a settled one after it, how it was found.
            batch.note = s.outcomes.empty() ? "" : s.outcomes.front().note;
        }
    }
    return batches;
}

Counts CountOf(const std::vector<Signed> &signatures)
{
    std::set<std::string> devices;
    for (const Signed &s : signatures) devices.insert(s.entry.device);
    return {signatures.size(), BatchesOf(signatures).size(), devices.size()};
}

std::string DevicesCsv(const std::vector<Signed> &signatures)
{
    std::set<std::string> tags;
    std::vector<std::string> devices;
    std::map<std::string, std::map<std::string, const Signed *>> latest;  // device -> tag -> signature
    for (const Signed &s : signatures) {
        tags.insert(s.entry.tag);
        auto &held = latest[s.entry.device];
        // Empty just at a device's first signature, which lists it once and keeps the rows in
        // order of first appearance.
        if (held.empty()) devices.push_back(s.entry.device);
        // A later signature of the same tag replaces the earlier one. The pointer refers into the
        // caller's vector, which stays unchanged during the call.
        held[s.entry.tag] = &s;
    }
    std::map<std::string, Batch> lastBatch;
    // Batches come in the order of their first signature, so the last one assigned for a device is
    // the one begun latest.
    for (Batch &batch : BatchesOf(signatures)) lastBatch[batch.device] = std::move(batch);

    std::string csv = "device,station,batch,time,verified";
    for (const std::string &tag : tags) csv += "," + CsvField(tag) + "," + CsvField(tag + "_state");
    csv += "\r\n";
    for (const std::string &device : devices) {
        const Batch &batch = lastBatch.at(device);
        const auto &held = latest.at(device);
        // Judged by the latest signature of each tag, possibly from different batches: a rolled
        // back value whose tag was later signed again and verified does not count against the
        // device.
        bool verified = std::all_of(held.begin(), held.end(), [](const auto &t) { return Holds(t.second->State()); });
        csv += device + "," + CsvField(batch.station) + "," + CsvField(batch.batch) + "," + batch.time + "," +
               (verified ? "yes" : "no");
        for (const std::string &tag : tags) {
            auto signature = held.find(tag);
            if (signature == held.end()) {
                // Two empty fields, value and state, keep the later tags under their own headings.
                csv += ",,";
            } else {
                csv += "," + CsvField(signature->second->entry.value) + "," + signature->second->State();
            }
        }
        csv += "\r\n";
    }
    return csv;
}

}  // namespace facdata::ledger
