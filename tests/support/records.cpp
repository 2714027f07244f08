/*
 * Builds the bytes of a stored signed record. BuildRecord signs what SignedString joins, turns the
 * signature into hex, then appends value, signature and random field in that order. Append and
 * AppendField write at the end and return offsets rather than pointers, so the spans hold while
 * the record grows. A record verifies only on a device that ProvisionSecurity gave the same key
 * and hun it was signed with.
 */
#include "records.h"

namespace zuvtest {
namespace {

Span Append(Bytes *out, const Bytes &bytes)
{
    Span span {out->size(), bytes.size()};
    out->insert(out->end(), bytes.begin(), bytes.end());
    return span;
}

// Appends a length-prefixed field; the span is its data.
Span AppendField(Bytes *out, const Bytes &data)
{
    Span span = Append(out, PrefixedField(data));
    // Steps over the digits and the NUL: 12 bytes of data make a field of 15, so the offset moves
    // on by 3.
    span.offset += span.size - data.size();
    span.size = data.size();
    return span;
}

}  // namespace

Bytes TestHun()
{
    Bytes hun(32);
    for (size_t i = 0; i < hun.size(); ++i) hun[i] = static_cast<uint8_t>(0xA0 + i);
    return hun;
}

Bytes PrefixedField(const Bytes &data)
{
    Bytes field = ToBytes(std::to_string(data.size()));
    field.push_back(0);
    field.insert(field.end(), data.begin(), data.end());
    return field;
}

Bytes SignedString(std::string_view funcTag, const Bytes &value, const Bytes &hun, const Bytes &random)
{
    Bytes message = ToBytes("FACSIGNDATA");
    message.insert(message.end(), value.begin(), value.end());
    message.insert(message.end(), hun.begin(), hun.end());
    message.insert(message.end(), funcTag.begin(), funcTag.end());
    message.insert(message.end(), random.begin(), random.end());
    return message;
}

SignedRecord BuildRecord(const TestKey &key, const Bytes &hun, const RecordSpec &spec)
{
    Bytes message = SignedString(spec.funcTag, spec.value, hun, spec.random);
    Bytes signature = HexOf(spec.padding == Padding::kPss ? key.SignPss(message) : key.SignPkcs1(message));
    SignedRecord record;
    if (spec.layout == Layout::kConstant) {
        record.value = Append(&record.bytes, spec.value);
        record.signature = Append(&record.bytes, signature);
    } else {
        record.value = AppendField(&record.bytes, spec.value);
        record.signature = AppendField(&record.bytes, signature);
    }
    // An empty random adds nothing to the signed bytes either, and its span stays 0, 0.
    if (!spec.random.empty()) record.random = AppendField(&record.bytes, spec.random);
    return record;
}

void ProvisionSecurity(const TempDevice &device, const TestKey &key, const Bytes &hun)
{
    device.SetPublicKeyPem(key.PublicPem());
    device.SetHun(hun);
}

}  // namespace zuvtest
