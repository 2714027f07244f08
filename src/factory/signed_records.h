// Stored records of signed factory items (their parts: record_format.h), made and signed:
// the value, the signature's hex text and the random field, either bare-valued (constant
// layout) or with the value as a length-prefixed field (variable).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "factory/record_format.h"
#include "factory/signer.h"

namespace zuvfactory {

// Constant: the value's length is fixed by the item, the value comes first, bare.
// Variable: the value is a length-prefixed field.
enum class Layout { kConstant, kVariable };

// The random field of a record that names none.
inline constexpr std::string_view kDefaultRandom = "r4nd0m!?";

struct RecordSpec {
    std::string funcTag;  // the tag the record is signed for
    Bytes value;
    Bytes random = Bytes(kDefaultRandom.begin(), kDefaultRandom.end());  // empty: no random field
    Padding padding = Padding::kPkcs1;
    Layout layout = Layout::kConstant;
    int pssSaltLen = kPssSaltLen;
    // Lengths to state in a field's prefix instead of its real one, for malformed records.
    // The value's and the signature's apply to the variable layout, where they are prefixed.
    std::optional<size_t> valueLenOverride = std::nullopt;
    std::optional<size_t> signatureLenOverride = std::nullopt;
    std::optional<size_t> randomLenOverride = std::nullopt;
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

// A length-prefixed field: the data length in decimal digits (or `statedLen`), a NUL, the data.
Bytes PrefixedField(ByteView data, std::optional<size_t> statedLen = std::nullopt);

// The byte string that is signed for an item.
Bytes SignedString(std::string_view funcTag, ByteView value, ByteView hun, ByteView random);

// The signed string has nothing between the tag and the random field, so a record of a
// tag that another catalogue tag extends ("MACBT", "MACBT2") signs the same bytes as the
// longer tag's record when its random field starts with the rest of the longer tag. The
// producer keeps such a re-cut recognisable: a random field of `funcTag` never starts with
// one of these characters, the one after `funcTag` in each longer tag of either catalogue.
std::string ReservedRandomStarts(std::string_view funcTag);

// A source of random bytes (RandomBytes, or a test's own).
using RandomSource = std::function<Bytes(size_t)>;
// `count` random bytes for a record of `funcTag`: drawn anew from `source` while their
// first byte is one that ReservedRandomStarts keeps out. Throws Error when the source
// gives no usable draw in many.
Bytes RecordRandom(std::string_view funcTag, size_t count, const RandomSource &source);
Bytes RecordRandom(std::string_view funcTag, size_t count);

// Signs the item's byte string and lays the record out. Throws Error for a random field
// that starts with a character ReservedRandomStarts(spec.funcTag) keeps out.
SignedRecord BuildRecord(const Signer &signer, ByteView hun, const RecordSpec &spec);

}  // namespace zuvfactory
