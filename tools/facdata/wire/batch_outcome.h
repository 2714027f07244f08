// What became of a batch, as the wire names it: a write's answer says committed or rolled
// back, the batch request also unknown (a batch the agent never took, or no longer keeps
// among its last outcomes). The agent's record of its outcomes uses the same words.
#pragma once

#include <initializer_list>
#include <optional>
#include <string_view>

namespace facdata {

enum class BatchResult { kCommitted, kRolledBack, kUnknown };

constexpr const char *OutcomeText(BatchResult outcome)
{
    switch (outcome) {
        case BatchResult::kCommitted: return "committed";
        case BatchResult::kRolledBack: return "rolled back";
        case BatchResult::kUnknown: return "unknown";
    }
    return "unknown";
}

// The outcome `text` names; nothing when it names none.
constexpr std::optional<BatchResult> BatchResultNamed(std::string_view text)
{
    for (BatchResult result : {BatchResult::kCommitted, BatchResult::kRolledBack, BatchResult::kUnknown}) {
        if (text == OutcomeText(result)) return result;
    }
    return std::nullopt;
}

}  // namespace facdata
