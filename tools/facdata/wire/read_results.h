// A read of a signed item as it crosses the wire: the agent's ReadResult as JSON, and back
// into the station's ReadResult against the station's own catalogue row.
#pragma once

#include "catalogue_rules.h"
#include "items.h"
#include "wire/frames.h"

namespace facdata::wire {

// The library's lines of an operation as they cross the wire: at most 64, each cut to
// 1024 bytes.
inline constexpr size_t kMaxLogLines = 64;
inline constexpr size_t kMaxLogLine = 1024;
Json LogJson(const std::vector<std::string> &lines);

Json ReadResultJson(const ReadResult &result);
// Throws ProtocolError (malformed) for an answer that is no read of `row`.
ReadResult ReadResultOf(const Json &item, const FacSignDataItem &row);

}  // namespace facdata::wire
