// A read of a signed item as it crosses the wire: the agent's ReadResult as JSON, and back
// into the station's ReadResult against the station's own catalogue row.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "facdata/rules/catalogue_rules.h"
#include "facdata/wire/frames.h"

namespace facdata {

// kRolledBack: a provisioned item put back, after a failed read-back, to what it held.
enum class ReadStatus { kVerified, kAbsent, kRefused, kRolledBack };
const char *StatusName(ReadStatus status);

struct ReadResult {
    explicit ReadResult(const FacSignDataItem &item) : row(&item) {}

    const FacSignDataItem *row = nullptr;
    ReadStatus status = ReadStatus::kAbsent;
    Bytes value;
    std::string scheme;            // "pss" or "pkcs1" when verified
    bool fallback = false;         // verified by the PKCS#1 v1.5 retry of a PSS catalogue
    std::string heldBy;            // absent because the shared item holds this tag
    std::string reason;            // why the library refused
    std::vector<std::string> log;  // the library's lines of the read
    // Rolled back: what the read-back of the new value found (`reason` and `log` are its),
    // and the status of what the item holds again (`value` and `heldBy` are its).
    ReadStatus readBack = ReadStatus::kAbsent;
    ReadStatus holds = ReadStatus::kAbsent;
};

// How a batch that would write over verified records without replace is refused; the
// holdings follow, one a line.
inline constexpr std::string_view kHoldsVerified =
    "these items hold verified records; nothing was written (give --replace to write over them):";

// "MACBT holds a verified MACBT record (0123456789AB)": what a write without replace must
// not write over; empty when the item holds no verified record (its own tag's or a
// sharer's).
std::string VerifiedHolding(const FacSignDataItem &row, const ReadResult &now);

}  // namespace facdata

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
