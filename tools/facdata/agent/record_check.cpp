/*
 * Judges a stored record apart from the library's reader: cuts it into fields, rebuilds the string
 * its signature covers with the device's hun, and asks the security service which check holds.
 * FindScheme names the scheme of a record already verified, while RefusalOf tries cut, hun,
 * signature and value form in that order and returns the first that fails. The parts are views
 * into the caller's stored bytes, which must outlive them.
 */
#include "facdata/agent/record_check.h"

#include <cstring>
#include <optional>
#include <span>

#include "facdata/agent/device_services.h"
#include "facdata/common/errors.h"
#include "facdata/rules/catalogue_rules.h"
#include "factory/hex_text.h"
#include "factory/record_layout.h"
#include "secapi_shared.h"

namespace facdata {
namespace {

using zuvfactory::ByteView;
using zuvfactory::FieldKind;

// The security service takes lengths as 16-bit numbers.
constexpr size_t kMaxServiceLen = 0xFFFF;

bool PssRow(const FacSignDataItem &row)
{
    return std::strcmp(row.signType, "RSA2048_SHA256_PSS") == 0;
}

ByteView Slice(const Bytes &record, const zuvfactory::Span &span)
{
    return ByteView(record).subspan(span.offset, span.size);
}

// A record cut into the parts its signed string is made of.
struct Parts {
    zuvfactory::RecordCut cut;
    ByteView value;
    ByteView signature;
    ByteView random;
};

// When the cut fails, only `cut` is set and the views stay empty, so callers test it before using
// them. A row without a random field leaves `random` empty too.
Parts Cut(const FacSignDataItem &row, const Bytes &stored)
{
    Parts parts;
    parts.cut = zuvfactory::CutRecord(stored, {row.tarValueLen, row.keySignLen, row.hasRandom == 1});
    if (!parts.cut.Whole()) return parts;
    parts.value = Slice(stored, parts.cut.Field(FieldKind::kValue)->data);
    parts.signature = Slice(stored, parts.cut.Field(FieldKind::kSignature)->data);
    if (const zuvfactory::CutField *random = parts.cut.Field(FieldKind::kRandom))
        parts.random = Slice(stored, random->data);
    return parts;
}

// 0 when the service's check holds: element 0 the signed string, element 1 the signature
// field exactly as stored.
bool Holds(bool pss, ByteView message, ByteView signature)
{
    // Without this test the casts below would drop the high bits: 65536 bytes would be passed as
    // length 0.
    if (message.size() > kMaxServiceLen || signature.size() > kMaxServiceLen) return false;
    LsaDataItem set[LSA_DATA_SET_ITEMS] = {
        {const_cast<uint8_t *>(message.data()), static_cast<uint16_t>(message.size()), 0, 0},
        {const_cast<uint8_t *>(signature.data()), static_cast<uint16_t>(signature.size()), 0, 0}};
    int32_t ret = pss ? LsaDataSetSHA256RSACheckPSS(set, LSA_KEY_DEVICE, LSA_DATA_SET_ITEMS)
                      : LsaDataSetSHA256RSACheck(set, LSA_KEY_DEVICE, LSA_DATA_SET_ITEMS);
    return ret == 0;
}

Bytes SignedStringOf(const FacSignDataItem &row, const Parts &parts, const Bytes &hun)
{
    return zuvfactory::SignedString(row.funcTag, parts.value, hun, parts.random);
}

// The value as a station gives it: the NAL number is stored as hex digits.
std::optional<std::string> GivenForm(const FacSignDataItem &row, ByteView value)
{
    // For NAL, stored "3132" gives "12"; an undecodable value gives nothing, which RefusalOf
    // reports.
    if (std::strcmp(row.funcTag, "NAL") != 0) return std::string(value.begin(), value.end());
    auto decoded = zuvfactory::DecodeHex(value);
    if (!decoded) return std::nullopt;
    return std::string(decoded->begin(), decoded->end());
}

}  // namespace

SchemeFound FindScheme(const FacSignDataItem &row, const Bytes &stored)
{
    SchemeFound found;
    if (!PssRow(row)) return found;
    Parts parts = Cut(row, stored);
    if (parts.cut.Whole() && Holds(true, SignedStringOf(row, parts, DeviceHun32()), parts.signature)) {
        found.scheme = "pss";
        return found;
    }
    // The PKCS#1 v1.5 check is not run here: the fallback follows from the caller's promise that
    // the library verified the record.
    found.fallback = true;
    return found;
}

std::string RefusalOf(const FacSignDataItem &row, const Bytes &stored)
{
    Parts parts = Cut(row, stored);
    if (const auto &failure = parts.cut.failure) {
        return std::string("the record does not cut: its ") + zuvfactory::FieldName(failure->field) +
               " field at offset " + std::to_string(failure->offset) + ": " + failure->reason;
    }
    Bytes hun;
    try {
        hun = DeviceHun32();
    } catch (const Failure &e) {
        return e.message;
    }
    Bytes message = SignedStringOf(row, parts, hun);
    bool pss = Holds(true, message, parts.signature);
    bool pkcs1 = Holds(false, message, parts.signature);
    // A PSS row passes with either scheme, any other row with PKCS#1 v1.5 alone. So if pss is true
    // inside this branch, the row is not a PSS one, and the next line can say so.
    if (!pkcs1 && !(PssRow(row) && pss)) {
        if (pss) return "the signature is PSS, where this catalogue checks PKCS#1 v1.5 only";
        return std::string("no scheme verifies the signature (") +
               (PssRow(row) ? "PSS nor PKCS#1 v1.5" : "PKCS#1 v1.5") +
               ") over the value with this device's hun: the record was changed, or signed with another key or "
               "for another device";
    }
    std::optional<std::string> given = GivenForm(row, parts.value);
    if (!given) return "the value breaks its form: the NAL number is not stored as hex digits";
    try {
        CheckValue(row, *given);
    } catch (const Failure &e) {
        return "the value breaks its form: " + e.message;
    }
    return "the library refused a record whose signature verifies and whose value keeps its form";
}

}  // namespace facdata
