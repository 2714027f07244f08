// What became of a signature on the device, as the ledger enters it after the signature:
// the first three settle it (unknown only for now: the connection was lost), the settled
// ones follow an unknown once the device was looked at. Header-only: a station's book
// names them without the ledger's database code, which a cross build leaves out.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace facdata::ledger {

enum class Outcome { kVerified, kRolledBack, kUnknown, kSettledVerified, kSettledRolledBack };

struct OutcomeText {
    Outcome outcome;
    std::string_view name;
};
inline constexpr std::array<OutcomeText, 5> kOutcomes = {{
    {Outcome::kVerified, "verified"},
    {Outcome::kRolledBack, "rolled back"},
    {Outcome::kUnknown, "unknown"},
    {Outcome::kSettledVerified, "settled verified"},
    {Outcome::kSettledRolledBack, "settled rolled back"},
}};

// "verified", "rolled back", "unknown", "settled verified", "settled rolled back".
inline std::string OutcomeName(Outcome outcome)
{
    for (const OutcomeText &text : kOutcomes) {
        if (text.outcome == outcome) return std::string(text.name);
    }
    return "";
}

inline std::optional<Outcome> OutcomeOfName(std::string_view name)
{
    for (const OutcomeText &text : kOutcomes) {
        if (text.name == name) return text.outcome;
    }
    return std::nullopt;
}

}  // namespace facdata::ledger
