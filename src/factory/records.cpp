/*
 * Builds a signed factory record: SignedString joins the parts to be signed, the signer signs
 * them, and the signature is laid out as hex after the value, with the random field last. Spans
 * are noted as the parts are appended, so they index the finished bytes.
 */
#include "factory/records.h"

#include "factory/hex.h"

namespace zuvfactory {
namespace {

constexpr std::string_view kCommandWord = "FACSIGNDATA";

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
    // With 600 bytes in `out` and 8 bytes of data, the field is the digit 8, a NUL and the data,
    // 10 bytes, so the data starts at 600 + 10 - 8 = 602.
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
    std::string digits = std::to_string(statedLen.value_or(data.size()));
    Bytes field(digits.begin(), digits.end());
    field.push_back(0);
    Append(&field, data);
    return field;
}

Bytes SignedString(std::string_view funcTag, ByteView value, ByteView hun, ByteView random)
{
    // The hun and the tag are signed but not stored in the record, so a verifier has to supply the
    // same ones, in this order.
    Bytes message;
    message.reserve(kCommandWord.size() + value.size() + hun.size() + funcTag.size() + random.size());
    Append(&message, View(kCommandWord));
    Append(&message, value);
    Append(&message, hun);
    Append(&message, View(funcTag));
    Append(&message, random);
    return message;
}

SignedRecord BuildRecord(const Signer &signer, ByteView hun, const RecordSpec &spec)
{
    // The real data is signed; a length override alters just the prefix written later.
    Bytes message = SignedString(spec.funcTag, spec.value, hun, spec.random);
    std::string signature = HexOf(signer.SignMessage(message, spec.padding, spec.pssSaltLen));
    SignedRecord record;
    if (spec.layout == Layout::kConstant) {
        record.value = AppendBare(&record.bytes, spec.value);
        record.signature = AppendBare(&record.bytes, View(signature));
    } else {
        record.value = AppendField(&record.bytes, spec.value, spec.valueLenOverride);
        record.signature = AppendField(&record.bytes, View(signature), spec.signatureLenOverride);
    }
    if (!spec.random.empty()) record.random = AppendField(&record.bytes, spec.random, spec.randomLenOverride);
    return record;
}

}  // namespace zuvfactory
