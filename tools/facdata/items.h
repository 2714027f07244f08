// Signed items: building their stored records, writing them checked, and reading them
// back through the library.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "catalogue_rules.h"
#include "crypto.h"
#include "device.h"

namespace facdata {

// The OEM-info item a catalogue row is stored in.
StoreKey StoreKeyOf(const FacSignDataItem &row);

// The signed record as the OEM-info store keeps it, in the row's fixed or variable layout,
// with the random field when the row has one.
Bytes StoredRecord(const zuvfactory::Signer &key, Scheme scheme, const FacSignDataItem &row, const Bytes &value,
                   const Bytes &hun, const Bytes &random);

enum class ReadStatus { kVerified, kAbsent, kRefused };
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
};

// Reads one item the way a program on the device would: its own reader where the
// library has one, the signed-record reader otherwise. An item that holds a verified
// record of a tag sharing it is absent for this tag.
ReadResult ReadSigned(const FacSignDataItem &row);

struct ProvisionResult {
    std::vector<ReadResult> items;  // each written item as read back
};

// A read-back that failed: the device holds again what it held before.
struct ProvisionFailure {
    std::string message;
    ProvisionResult result;
};

// Checks every value and the key against the device first, writes only when all pass,
// then reads every written item back through the library; when one does not verify,
// restores what the items held before and throws ProvisionFailure.
ProvisionResult Provision(const zuvfactory::Signer &key, std::optional<Scheme> scheme, const std::vector<GivenItem> &items);

}  // namespace facdata
