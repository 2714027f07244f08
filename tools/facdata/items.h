// Signed items: building their stored records, writing them checked, and reading them
// back through the library.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "catalogue_rules.h"
#include "key_io.h"
#include "device.h"

namespace facdata {

// The OEM-info item a catalogue row is stored in.
StoreKey StoreKeyOf(const FacSignDataItem &row);

// The signed record as the OEM-info store keeps it, in the row's fixed or variable layout,
// with the random field when the row has one.
Bytes StoredRecord(const zuvfactory::Signer &key, Padding scheme, const FacSignDataItem &row, const Bytes &value,
                   const Bytes &hun, const Bytes &random);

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

// Under the device's shared lock, checks every value, the key against the device and,
// unless `replace`, that no item holds a verified record (its own tag's or a sharer's);
// signs with no exclusive lock held; then under the exclusive lock, once the device's key,
// hun and items are seen unchanged, writes the batch (with the NV copy the read-back of a
// mirrored item makes) and reads every item back through the library. When one does not
// verify, restores everything the batch changed and throws ProvisionFailure.
ProvisionResult Provision(const zuvfactory::Signer &key, std::optional<Padding> scheme,
                          const std::vector<GivenItem> &items, bool replace);

}  // namespace facdata
