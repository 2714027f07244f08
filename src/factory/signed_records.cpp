#include "factory/signed_records.h"

#include <array>

#include "factory/hex_text.h"
#include "signed/catalogue.h"
#include "signed/verifier.h"

namespace zuvfactory {
namespace {

// The library's own copies of the record's format.
static_assert(std::string_view(zuv::kFacSignCmd) == kSignedPrefix);
static_assert(zuv::kHunValueLen == kRecordHunLen);
static_assert(zuv::kKeySignLen == kSignatureHexLen);

// The tags of the catalogue's rows, taken from it when compiling: both sign types' tables
// are made from these rows.
constexpr auto kTags = [] {
    // Sized by kCatalogueRows, so a row added to the catalogue reaches ReservedRandomStarts at the
    // next build.
    std::array<std::string_view, zuv::kCatalogueRows> tags {};
    for (size_t i = 0; i < tags.size(); ++i) tags[i] = zuv::kCatalogue[i].funcTag;
    return tags;
}();

// Draws before RecordRandom gives up on a source: a fair one fails 64 in a row with a
// chance of 2^-512 for a tag that one longer tag extends.
constexpr int kMaxDraws = 64;

void Append(Bytes *out, ByteView bytes)
{
    out->insert(out->end(), bytes.begin(), bytes.end());
}

Span AppendBare(Bytes *out, ByteView bytes)
{
    Span span {out->size(), bytes.size()};
    Append(out, bytes);
    return span;
}

// Appends a length-prefixed field; the span is its data.
Span AppendField(Bytes *out, ByteView data, std::optional<size_t> statedLen)
{
    Bytes field = PrefixedField(data, statedLen);
    Span span {out->size() + field.size() - data.size(), data.size()};
    Append(out, field);
    return span;
}

ByteView View(std::string_view text)
{
    return {reinterpret_cast<const uint8_t *>(text.data()), text.size()};
}

}  // namespace

Bytes PrefixedField(ByteView data, std::optional<size_t> statedLen)
{
    // A stated length replaces the digits only: 8 bytes with 9 stated give the digit 9, a NUL and
    // still the 8 bytes. Empty data gives the digit 0 and a NUL.
    std::string digits = std::to_string(statedLen.value_or(data.size()));
    Bytes field(digits.begin(), digits.end());
    field.push_back(0);
    Append(&field, data);
    return field;
}

Bytes SignedString(std::string_view funcTag, ByteView value, ByteView hun, ByteView random)
{
    Bytes message;
    message.reserve(kSignedPrefix.size() + value.size() + hun.size() + funcTag.size() + random.size());
    Append(&message, View(kSignedPrefix));
    Append(&message, value);
    Append(&message, hun);
    Append(&message, View(funcTag));
    Append(&message, random);
    return message;
}

std::string ReservedRandomStarts(std::string_view funcTag)
{
    std::string reserved;
    for (std::string_view tag : kTags) {
        // For MACBT, the tag MACBT2 is longer and starts with it, so its character at index 5, the
        // 2, is reserved. The strict size test skips the tag itself and keeps that index in range;
        // the find keeps a character from being listed twice.
        if (tag.size() > funcTag.size() && tag.starts_with(funcTag) &&
            reserved.find(tag[funcTag.size()]) == std::string::npos) {
            reserved.push_back(tag[funcTag.size()]);
        }
    }
    return reserved;
}

Bytes RecordRandom(std::string_view funcTag, size_t count, const RandomSource &source)
{
    const std::string reserved = ReservedRandomStarts(funcTag);
    for (int draw = 0; draw < kMaxDraws; ++draw) {
        Bytes random = source(count);
        // A wrong size is an error at once, while a reserved first byte just costs another draw.
        if (random.size() != count)
            throw Error("the random source gave " + std::to_string(random.size()) + " bytes, not " +
                        std::to_string(count));
        // A count of zero returns here on the first draw, since an empty field has no first byte
        // to test.
        if (random.empty() || reserved.find(static_cast<char>(random[0])) == std::string::npos) return random;
    }
    throw Error("the random source gave no usable random field for " + std::string(funcTag) + " in " +
                std::to_string(kMaxDraws) + " draws");
}

SignedRecord BuildRecord(const Signer &signer, ByteView hun, const RecordSpec &spec)
{
    // Checked before anything is signed: MACBT with random 2xyz and MACBT2 with random xyz would
    // both sign a string ending in MACBT2xyz. An empty field is let through, having no first byte.
    if (!spec.random.empty()) {
        const std::string reserved = ReservedRandomStarts(spec.funcTag);
        if (reserved.find(static_cast<char>(spec.random[0])) != std::string::npos) {
            throw Error("a random field of " + spec.funcTag + " must not start with \"" +
                        std::string(1, static_cast<char>(spec.random[0])) + "\": the record would also read as a " +
                        "longer tag's");
        }
    }
    Bytes message = SignedString(spec.funcTag, spec.value, hun, spec.random);
    std::string signature = HexOf(signer.SignMessage(message, spec.padding, spec.pssSaltLen));
    SignedRecord record;
    if (spec.layout == Layout::kConstant) {
        record.value = AppendBare(&record.bytes, spec.value);
        record.signature = AppendBare(&record.bytes, View(signature));
    } else {
        // For a 16-byte value, a 512-character signature and 8 random bytes without overrides, the
        // prefixes take 3, 4 and 2 bytes, so the data starts at 3, 23 and 537 and the record is
        // 545 bytes long.
        record.value = AppendField(&record.bytes, spec.value, spec.valueLenOverride);
        record.signature = AppendField(&record.bytes, View(signature), spec.signatureLenOverride);
    }
    if (!spec.random.empty()) record.random = AppendField(&record.bytes, spec.random, spec.randomLenOverride);
    return record;
}

}  // namespace zuvfactory
