// Signed items: building their stored records, writing them checked, and reading them
// back through the library.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "catalogue_rules.h"
#include "factory/signed_records.h"
#include "key_io.h"
#include "device.h"

namespace facdata {

// The OEM-info item a catalogue row is stored in.
StoreKey StoreKeyOf(const FacSignDataItem &row);

// The signed record as the OEM-info store keeps it, in the row's fixed or variable layout,
// with the random field when the row has one; where its parts lie in it.
zuvfactory::SignedRecord StoredRecord(const zuvfactory::Signer &key, Padding scheme, const FacSignDataItem &row,
                                      const Bytes &value, const Bytes &hun, const Bytes &random);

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

// Reads one item the way a program on the device would: its own reader where the
// library has one, the signed-record reader otherwise. An item that holds a verified
// record of a tag sharing it is absent for this tag.
ReadResult ReadSigned(const FacSignDataItem &row);

struct ProvisionResult {
    std::vector<ReadResult> items;  // each written item as read back
};

// A read-back that failed: the device holds again what it held before, and every item
// of the result is rolled back.
struct ProvisionFailure {
    std::string message;
    ProvisionResult result;
};

// How a batch that would write over verified records without replace is refused; the
// holdings follow, one a line.
inline constexpr std::string_view kHoldsVerified =
    "--replace writes over items that hold verified records; nothing was written:";

// What the item holds now, through the signed-record reader: never from a cache, since
// another session may have written it after this one's last read.
ReadResult ReadCurrent(const FacSignDataItem &row);
// "MACBT holds a verified MACBT record (0123456789AB)": what a write without replace must
// not write over; empty when the item holds no verified record (its own tag's or a
// sharer's).
std::string VerifiedHolding(const FacSignDataItem &row, const ReadResult &now);
// A written item read back through the signed-record reader; refused when it verifies
// with another value than `value` (as stored).
ReadResult ReadBack(const FacSignDataItem &row, const Bytes &value);

}  // namespace facdata
