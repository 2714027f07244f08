// Signed items: building their stored records and reading them back through the library.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "crypto.h"
#include "zuvevuzevirerer_shared.h"

namespace facdata {

// The rows of the device's active catalogue.
std::vector<const FacSignDataItem *> Catalogue();
// The row of a tag; UsageError for a tag the catalogue does not hold.
const FacSignDataItem &RowOf(const std::string &tag);
// The padding the device's catalogue expects.
Scheme DeviceScheme();

// What is stored as the item's value for what the user gave: the NAL number is kept as
// two hex digits a character; every other value as it is.
Bytes StoredValue(const FacSignDataItem &row, const std::string &given);
// Throws Failure naming the rule a value breaks: its length, or its row's validator.
void CheckValue(const FacSignDataItem &row, const Bytes &value);

// The signed record as the OEM-info store keeps it, in the row's fixed or variable layout,
// with the random field when the row has one.
Bytes StoredRecord(const PrivateKey &key, Scheme scheme, const FacSignDataItem &row, const Bytes &value,
                   const Bytes &hun, const Bytes &random);

// Checks every (tag, value) first and writes only when all pass.
void Provision(const PrivateKey &key, Scheme scheme, const std::vector<std::pair<std::string, std::string>> &items);

enum class ReadStatus { kVerified, kAbsent, kRefused };

struct ReadResult {
    std::string tag;
    ReadStatus status;
    Bytes value;
};

const char *StatusName(ReadStatus status);
// Reads one item the way a program on the device would: its own reader where the
// library has one, the signed-record reader otherwise.
ReadResult ReadSigned(const FacSignDataItem &row);

}  // namespace facdata
