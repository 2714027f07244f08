// Stored signed records of factory items, made the way a factory line makes them: the
// signed byte string is "FACSIGNDATA", the value, the device's 32-byte hun, the function
// tag and the random bytes; the signature is stored as 512 hex characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "crypto.h"
#include "device.h"

namespace zuvtest {

enum class Padding { kPkcs1, kPss };

// Constant: the value's length is fixed by the item, the value comes first, bare.
// Variable: the value is a length-prefixed field.
enum class Layout { kConstant, kVariable };

struct RecordSpec {
    std::string funcTag;      // the tag the record is signed for
    Bytes value;
    Bytes random = ToBytes("r4nd0m!?");  // empty: the record has no random field
    Padding padding = Padding::kPkcs1;
    Layout layout = Layout::kConstant;
};

// Where a part of a record lies in it.
struct Span {
    size_t offset = 0;
    size_t size = 0;
};

struct SignedRecord {
    Bytes bytes;
    Span value;      // the value's data
    Span signature;  // the signature's hex characters
    Span random;     // the random field's data
};

// The hun value a provisioned test device holds.
Bytes TestHun();

// A length-prefixed field: the data length in decimal digits, a NUL, the data.
Bytes PrefixedField(const Bytes &data);

// The byte string that is signed for an item.
Bytes SignedString(std::string_view funcTag, const Bytes &value, const Bytes &hun, const Bytes &random);

SignedRecord BuildRecord(const TestKey &key, const Bytes &hun, const RecordSpec &spec);

// Gives the device the key's public half and `hun`, so that its records verify.
void ProvisionSecurity(const TempDevice &device, const TestKey &key, const Bytes &hun);

}  // namespace zuvtest
