/*
 * Decides whether a device may take an identity value, and words the refusal when it may not.
 * GivenProblem serves values the caller supplies and checks them against each other, the pools and
 * the chain; DrawnProblem serves a value a pool hands out and checks the chain alone. Both find
 * past signatures through the caller's Sql, let Refusing pick the one in the way and HolderText
 * describe it. An empty string means no objection.
 */
#include "facdata/ledger/identities.h"

#include <algorithm>
#include <array>
#include <map>
#include <string_view>

#include "facdata/ledger/ledger.h"
#include "facdata/ledger/pools.h"

namespace facdata::ledger {
namespace {

// Beside the MAC tags, which the tag table marks as MAC addresses.
constexpr std::array<std::string_view, 6> kIdentityTags = {"SN", "BSN", "UDID", "CMEI", "CTEI", "DDC"};
constexpr std::string_view kMacSpace = "MAC";

// What a holder's state says of the value: on the device, or perhaps.
std::string Held(const Signed &held)
{
    std::string state = held.State();
    return state == "verified" ? "is verified on" : "may be on (its signature is " + state + ")";
}

std::string EntryName(const Signed &held)
{
    return "entry " + std::to_string(held.entry.seq);
}

// Values under other tags are left out, so claims without an identity tag need no query at all.
std::vector<std::string> ValuesOf(const std::vector<Claim> &claims)
{
    std::vector<std::string> values;
    for (const Claim &claim : claims) {
        if (IsIdentityTag(claim.tag)) values.push_back(claim.value);
    }
    return values;
}

// The holder of `claim` that refuses it for `device`; nullptr when none does. A signature
// rolled back put nothing on its device.
const Signed *Refusing(const std::vector<Signed> &held, const std::string &device, const Claim &claim)
{
    for (const Signed &other : held) {
        if (other.entry.value != claim.value || !SameSpace(other.entry.tag, claim.tag)) continue;
        if (other.State() == "rolled back") continue;
        // The same value on the same device under the same tag is no conflict, so a device can be
        // signed again. Another device, or another tag of the same space, is. The pointer returned
        // is into `held` and lives as long as it does.
        if (other.entry.device != device || other.entry.tag != claim.tag) return &other;
    }
    return nullptr;
}

std::string HolderText(const Signed &other, const std::string &device, const Claim &claim)
{
    if (other.entry.device != device) {
        return claim.tag + " " + claim.value + " " + Held(other) + " device " + other.entry.device + " (" +
               EntryName(other) + (other.entry.tag != claim.tag ? ", as " + other.entry.tag : "") +
               "): a value is one device's only";
    }
    // The device is the same here, so the tags differ; two different tags share a space only when
    // both are MAC tags, hence the wording.
    return claim.tag + " " + claim.value + " " + Held(other) + " this device as " + other.entry.tag + " (" +
           EntryName(other) + "): a device has a MAC address under one tag only";
}

}  // namespace

bool IsIdentityTag(const std::string &tag)
{
    return IsMacTag(tag) || std::find(kIdentityTags.begin(), kIdentityTags.end(), tag) != kIdentityTags.end();
}

// All MAC tags share one space, while any other tag is a space of its own: an SN and a BSN may
// have equal values, two MAC tags may not.
std::string SpaceOf(const std::string &tag)
{
    return IsMacTag(tag) ? std::string(kMacSpace) : tag;
}

// False for a tag that is no identity tag, even against itself, so such values may repeat freely.
bool SameSpace(const std::string &a, const std::string &b)
{
    return IsIdentityTag(a) && IsIdentityTag(b) && SpaceOf(a) == SpaceOf(b);
}

std::string GivenProblem(Sql &sql, const std::string &device, const std::vector<Claim> &claims)
{
    std::vector<std::string> values = ValuesOf(claims);
    if (values.empty()) return "";
    // Each claim is held against those before it, which meets every pair once. The same tag and
    // value given twice is refused as well.
    for (size_t i = 0; i < claims.size(); ++i) {
        for (size_t j = 0; j < i; ++j) {
            if (claims[i].value == claims[j].value && SameSpace(claims[i].tag, claims[j].tag)) {
                return claims[j].tag + " " + claims[j].value + " and " + claims[i].tag + " " + claims[i].value +
                       ": one device has a value under one tag only";
            }
        }
    }
    std::vector<Param> among;
    for (const std::string &value : values) among.emplace_back(value);
    // One mark for each value, so three values give "?, ?, ?". The early return above keeps the
    // list from being empty, which PostgreSQL does not accept after IN.
    std::string marks;
    for (size_t i = 0; i < values.size(); ++i) marks += i == 0 ? "?" : ", ?";
    std::map<std::pair<std::string, std::string>, std::string> bound;
    for (const Row &row :
         sql.Query("SELECT tag, value, device FROM pool_values WHERE value IN (" + marks + ")", among)) {
        bound[{row[0], row[1]}] = row[2];
    }
    std::vector<Range> ranges;
    for (const Row &row : sql.Query("SELECT tag, range_first, range_last FROM pool_ranges ORDER BY tag, range_first")) {
        ranges.push_back(RangeOfText(row[0], row[1] + "-" + row[2]));
    }
    std::vector<Signed> held = SignaturesOfValues(sql, values);
    for (const Claim &claim : claims) {
        if (!IsIdentityTag(claim.tag)) continue;
        auto owner = bound.find({claim.tag, claim.value});
        // A value this device drew earlier may be given again, but only under the tag it was drawn
        // for.
        bool ownDraw = owner != bound.end() && owner->second == device;
        for (const Range &range : ranges) {
            if (!SameSpace(range.tag, claim.tag) || !range.IndexOf(claim.value)) continue;
            // Skips this range only: a range of another MAC tag that holds the value still refuses
            // it, and the signatures are still looked at.
            if (ownDraw && range.tag == claim.tag) continue;
            // Looked up under the range's tag, which for a MAC address can differ from the
            // claim's.
            auto drawn = bound.find({range.tag, claim.value});
            return claim.tag + " " + claim.value + " lies in the pool of " + range.tag + " (" + range.First() + "-" +
                   range.Last() + "), " +
                   (drawn != bound.end() ? "drawn for device " + drawn->second : std::string("not drawn yet")) +
                   ": a pool's values are drawn (--allocate), never given";
        }
        if (const Signed *other = Refusing(held, device, claim)) return HolderText(*other, device, claim);
    }
    return "";
}

// Catches a value that the pool's tables offer although the chain shows it signed elsewhere. A
// rolled back signature does not count, so a value given back after one can be drawn again.
std::string DrawnProblem(Sql &sql, const std::string &device, const Claim &claim)
{
    std::vector<Signed> held = SignaturesOfValues(sql, {claim.value});
    const Signed *other = Refusing(held, device, claim);
    if (!other) return "";
    return "the pool of " + claim.tag + " hands out " + claim.value + ", but " + HolderText(*other, device, claim) +
           "; the pools' tables disagree with the chain (facdata ledger verify)";
}

}  // namespace facdata::ledger
