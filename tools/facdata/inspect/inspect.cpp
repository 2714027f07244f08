#include "facdata/common/errors.h"
#include "facdata/inspect/inspect.h"

#include <cstring>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "common/byte_reader.h"
#include "factory/hex_text.h"
#include "factory/record_format.h"
#include "factory/verify.h"

namespace facdata {
namespace {

using zuvfactory::CutField;
using zuvfactory::FieldKind;
using zuvfactory::kPssSaltLen;
using zuvfactory::kRecordHunLen;
using zuvfactory::kSignatureHexLen;
using zuvfactory::kSignatureLen;
using zuvfactory::kSignedPrefix;
using zuvfactory::Span;

constexpr size_t kDigestLen = 32;
// A PKCS#1 v1.5 block of SHA-256: the DigestInfo prefix, then the digest.
constexpr uint8_t kSha256DigestInfo[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                         0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX *)>;

ByteView View(const Bytes &bytes)
{
    return {bytes.data(), bytes.size()};
}

// MGF1 with SHA-256, `len` bytes from `seed`.
Bytes Mgf1(ByteView seed, size_t len)
{
    Bytes mask;
    for (uint32_t counter = 0; mask.size() < len; ++counter) {
        Bytes block(seed.begin(), seed.end());
        for (int shift = 24; shift >= 0; shift -= 8) block.push_back(static_cast<uint8_t>(counter >> shift));
        Bytes digest = Sha256(View(block));
        mask.insert(mask.end(), digest.begin(), digest.end());
    }
    mask.resize(len);
    return mask;
}

// The salt length of a PSS block (the raw RSA public operation of a signature), or
// nothing when the block is not one. Only to name what a signature field holds without
// the signed bytes (OpenSSL 3 offers no such decoding); whether a signature is valid is
// always asked of factory/verify.h.
std::optional<int> PssBlockSaltLen(const Bytes &block)
{
    if (block.size() != kSignatureLen || block.back() != 0xBC) return std::nullopt;
    size_t dbLen = kSignatureLen - kDigestLen - 1;
    ByteView hash(block.data() + dbLen, kDigestLen);
    Bytes mask = Mgf1(hash, dbLen);
    Bytes db(dbLen);
    for (size_t i = 0; i < dbLen; ++i) db[i] = block[i] ^ mask[i];
    db[0] &= 0x7F;  // a 2048-bit key leaves the top bit out
    size_t i = 0;
    while (i < dbLen && db[i] == 0) ++i;
    if (i == dbLen || db[i] != 0x01) return std::nullopt;
    return static_cast<int>(dbLen - i - 1);
}

SignedPart Part(std::string name, size_t *at, size_t size)
{
    SignedPart part {std::move(name), {*at, size}};
    *at += size;
    return part;
}

ByteView Slice(const Bytes &bytes, Span span)
{
    return ByteView(bytes).subspan(span.offset, span.size);
}

}  // namespace

Bytes Sha256(ByteView data)
{
    Bytes digest(kDigestLen);
    unsigned len = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1)
        throw Failure {"SHA-256 failed"};
    return digest;
}

zuvfactory::RecordShape ShapeOf(const FacSignDataItem &row)
{
    return {row.tarValueLen, row.keySignLen, row.hasRandom == 1};
}

const char *OutcomeName(Outcome outcome)
{
    switch (outcome) {
        case Outcome::kRead: return "read";
        case Outcome::kFallback: return "read through the fallback";
        case Outcome::kRefuse: return "refuse";
    }
    return "?";
}

const char *SignatureFormName(SignatureForm form)
{
    switch (form) {
        case SignatureForm::kNotHex: return "not 512 hex digits";
        case SignatureForm::kPkcs1: return "a PKCS#1 v1.5 SHA-256 block of this key";
        case SignatureForm::kPss: return "a PSS block of this key";
        case SignatureForm::kUnopenable: return "no signature of this key";
    }
    return "?";
}

RecordChecker::RecordChecker(const std::string &publicPem, const Bytes &hun) : key_(nullptr, EVP_PKEY_free), hun_(hun)
{
    if (hun_.size() < kRecordHunLen)
        throw UsageError {"the hun is at least 32 bytes (64 hex digits), not " + std::to_string(hun_.size())};
    hun_.resize(kRecordHunLen);
    std::unique_ptr<BIO, int (*)(BIO *)> bio(BIO_new_mem_buf(publicPem.data(), static_cast<int>(publicPem.size())),
                                             BIO_free);
    EVP_PKEY *key = bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    if (key == nullptr || EVP_PKEY_get_bits(key) != 2048 || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        EVP_PKEY_free(key);
        throw Failure {"not an RSA-2048 public key"};
    }
    key_.reset(key, EVP_PKEY_free);
}

std::optional<Bytes> RecordChecker::OpenBlock(ByteView block) const
{
    return Open(block, RSA_PKCS1_PADDING);
}

std::optional<Bytes> RecordChecker::Open(ByteView block, int padding) const
{
    PkeyCtx ctx(EVP_PKEY_CTX_new(key_.get(), nullptr), EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_verify_recover_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) != 1) {
        return std::nullopt;
    }
    Bytes out(kSignatureLen);
    size_t len = out.size();
    if (EVP_PKEY_verify_recover(ctx.get(), out.data(), &len, block.data(), block.size()) != 1) return std::nullopt;
    out.resize(len);
    return out;
}

bool RecordChecker::PssValid(ByteView message, ByteView signature) const
{
    return zuvfactory::VerifyPss(key_.get(), message, signature, kPssSaltLen);
}

Verdicts RecordChecker::Check(ByteView message, ByteView signatureField) const
{
    Verdicts verdicts;
    // The security service takes the signature as 512 hex digits (or 256 raw bytes).
    Bytes signature(kSignatureLen);
    if (signatureField.size() == kSignatureLen) {
        signature.assign(signatureField.begin(), signatureField.end());
    } else {
        if (signatureField.size() != kSignatureHexLen || !zuvfactory::DecodeHexInto(signatureField, signature)) {
            verdicts.form = SignatureForm::kNotHex;
            for (size_t i = 0; i < signatureField.size() && i < kSignatureHexLen; ++i) {
                if (zuvfactory::HexNibble(signatureField[i]) < 0) {
                    verdicts.notHexAt = i;
                    break;
                }
            }
            return verdicts;
        }
    }
    std::optional<Bytes> info = Open(View(signature), RSA_PKCS1_PADDING);
    std::optional<Bytes> raw = Open(View(signature), RSA_NO_PADDING);
    if (info && info->size() == sizeof(kSha256DigestInfo) + kDigestLen &&
        std::memcmp(info->data(), kSha256DigestInfo, sizeof(kSha256DigestInfo)) == 0) {
        verdicts.form = SignatureForm::kPkcs1;
    } else if (raw && (verdicts.blockSaltLen = PssBlockSaltLen(*raw))) {
        verdicts.form = SignatureForm::kPss;
    }
    verdicts.pkcs1 = zuvfactory::VerifyPkcs1(key_.get(), message, View(signature));
    verdicts.pss = zuvfactory::VerifyPss(key_.get(), message, View(signature), kPssSaltLen);
    // Valid PSS with some salt but not the device's: the salt is the one the block carries.
    if (!verdicts.pss && verdicts.blockSaltLen &&
        zuvfactory::VerifyPss(key_.get(), message, View(signature), zuvfactory::kAnyPssSaltLen)) {
        verdicts.otherSaltLen = verdicts.blockSaltLen;
    }
    return verdicts;
}

RecordInspection InspectRecord(const FacSignDataItem &row, bool pssCatalogue, const Bytes &record,
                               const RecordChecker *checker, const std::vector<const FacSignDataItem *> &catalogue)
{
    RecordInspection inspection;
    inspection.row = &row;
    inspection.pssCatalogue = pssCatalogue;
    inspection.record = record;
    inspection.cut = zuvfactory::CutRecord(View(record), ShapeOf(row));
    if (!inspection.cut.Whole()) {
        inspection.outcome = Outcome::kRefuse;
        return inspection;
    }
    if (checker == nullptr) return inspection;

    const CutField *value = inspection.cut.Field(FieldKind::kValue);
    const CutField *signature = inspection.cut.Field(FieldKind::kSignature);
    const CutField *random = inspection.cut.Field(FieldKind::kRandom);
    std::string_view tag = row.funcTag;
    ByteView randomBytes = random != nullptr ? Slice(record, random->data) : ByteView {};
    size_t at = 0;
    inspection.parts.push_back(Part(std::string(kSignedPrefix), &at, kSignedPrefix.size()));
    inspection.parts.push_back(Part("value", &at, value->data.size));
    inspection.parts.push_back(Part("hun", &at, kRecordHunLen));
    inspection.parts.push_back(Part("tag", &at, tag.size()));
    if (random != nullptr) inspection.parts.push_back(Part("random", &at, random->data.size));
    inspection.signedString =
        zuvfactory::SignedString(tag, Slice(record, value->data), View(checker->Hun()), randomBytes);

    ByteView signatureField = Slice(record, signature->data);
    Verdicts verdicts = checker->Check(View(inspection.signedString), signatureField);
    // The catalogue's own check first, then the PKCS#1 v1.5 retry whatever the sign type.
    bool first = pssCatalogue ? verdicts.pss : verdicts.pkcs1;
    inspection.outcome = first ? Outcome::kRead : verdicts.pkcs1 ? Outcome::kFallback : Outcome::kRefuse;
    inspection.verdicts = verdicts;
    if (*inspection.outcome == Outcome::kRefuse) {
        // Two tags share one item (CMEI and CTEI): a record of the other is intact, only
        // not this tag's.
        for (const FacSignDataItem *other : catalogue) {
            if (other == &row || other->mainId != row.mainId || other->subId != row.subId || other->funcTag == tag)
                continue;
            Bytes otherString =
                zuvfactory::SignedString(other->funcTag, Slice(record, value->data), View(checker->Hun()), randomBytes);
            Verdicts otherVerdicts = checker->Check(View(otherString), signatureField);
            if ((pssCatalogue && otherVerdicts.pss) || otherVerdicts.pkcs1) inspection.heldBy = other->funcTag;
        }
    }
    if (*inspection.outcome == Outcome::kRefuse || random == nullptr) return inspection;

    // A tag that extends this one signs the same bytes when the random field starts with
    // the rest of it, and a tag this one extends when the rest goes in front of the random.
    for (const FacSignDataItem *other : catalogue) {
        std::string_view otherTag = other->funcTag;
        if (other == &row || otherTag == tag || other->tarValueLen != row.tarValueLen || other->hasRandom != 1)
            continue;
        Bytes otherRandom;
        std::string how;
        if (otherTag.starts_with(tag)) {
            std::string_view rest = otherTag.substr(tag.size());
            if (randomBytes.size() <= rest.size() || std::memcmp(randomBytes.data(), rest.data(), rest.size()) != 0)
                continue;
            otherRandom.assign(randomBytes.begin() + static_cast<long>(rest.size()), randomBytes.end());
            how = "the random field without its leading \"" + std::string(rest) + "\"";
        } else if (tag.starts_with(otherTag)) {
            std::string_view rest = tag.substr(otherTag.size());
            if (randomBytes.size() + rest.size() > zuvfactory::kMaxFieldLen) continue;
            otherRandom.assign(rest.begin(), rest.end());
            otherRandom.insert(otherRandom.end(), randomBytes.begin(), randomBytes.end());
            how = "the random field with \"" + std::string(rest) +
                  "\" in front; expected: a record of the longer tag always "
                  "reads under the shorter one, moved with its random field re-cut";
        } else {
            continue;
        }
        Bytes otherString =
            zuvfactory::SignedString(otherTag, Slice(record, value->data), View(checker->Hun()), View(otherRandom));
        Verdicts otherVerdicts = checker->Check(View(otherString), signatureField);
        if (otherVerdicts.pss || otherVerdicts.pkcs1) {
            inspection.alsoValidAs.push_back(std::string(otherTag) + " (" + how + ")");
        }
    }
    return inspection;
}

std::string BrokenPart(const RecordInspection &inspection)
{
    if (const auto &failure = inspection.cut.failure) {
        return std::string("the ") + zuvfactory::FieldName(failure->field) + " field at offset " +
               std::to_string(failure->offset) + ": " + failure->reason;
    }
    if (!inspection.verdicts || !inspection.heldBy.empty()) return "";
    const Verdicts &verdicts = *inspection.verdicts;
    if (verdicts.form == SignatureForm::kNotHex) {
        if (verdicts.notHexAt)
            return "the signature field: character " + std::to_string(*verdicts.notHexAt) + " is not a hex digit";
        return "the signature field: it is not 512 hex digits";
    }
    if (inspection.outcome == Outcome::kRead) return "";
    if (verdicts.otherSaltLen) {
        return "the PSS salt: " + std::to_string(*verdicts.otherSaltLen) +
               " bytes, where the security service takes 32";
    }
    if (inspection.outcome == Outcome::kFallback) return "";
    if (verdicts.pss) return "the scheme: a valid PSS signature, where this catalogue checks PKCS#1 v1.5 only";
    if (verdicts.form == SignatureForm::kUnopenable) {
        return "the signature field: it does not open with this key (changed, or made with another key)";
    }
    return "the signed bytes: the signature is intact, but was made over other bytes (the value, the random field, "
           "the tag or the hun differ from what was signed)";
}

ContainerInspection InspectContainer(const Bytes &container)
{
    ContainerInspection inspection;
    inspection.size = container.size();
    auto fail = [&](std::string why, size_t offset) {
        inspection.failure = std::move(why);
        inspection.failureOffset = offset;
        return inspection;
    };
    size_t size = container.size();
    zuv::ByteReader reader(View(container));
    uint8_t head = 0;
    uint16_t bodyLen = 0;
    if (size < 3 || !reader.TakeByte(&head) || !reader.TakeLe16(&bodyLen) || head != zuvfactory::kContainerHead ||
        size_t {bodyLen} + 3 != size) {
        if (size >= 3) inspection.bodyLen = static_cast<uint16_t>(container[1] | container[2] << 8);
        std::string stated = inspection.bodyLen ? std::to_string(*inspection.bodyLen) : "none";
        std::string headByte = size > 0 ? std::to_string(container[0]) : "none";
        return fail("CheckTlvHeadInfo: the head must be 0xFD (253) followed by the body length, the container's " +
                        std::to_string(size) + " bytes less 3; the head is " + headByte + ", the length " + stated,
                    0);
    }
    inspection.bodyLen = bodyLen;
    for (uint8_t index = 0; index < 3; ++index) {
        ContainerElement element;
        element.offset = reader.Offset();
        // At least one byte after the type byte, and one after the length field.
        if (element.offset + 1 >= size)
            return fail("ParseTlvInfoForType: no room for element " + std::to_string(index + 1) + "'s type",
                        element.offset);
        if (element.offset + 3 >= size)
            return fail("ParseTlvInfoForLen: no room for element " + std::to_string(index + 1) +
                            "'s length and a byte after it",
                        element.offset + 1);
        uint16_t len = 0;
        reader.TakeByte(&element.type);
        reader.TakeLe16(&len);
        element.valueOffset = reader.Offset();
        std::span<const uint8_t> value;
        if (!reader.Take(len, &value)) {
            return fail("ParseTlvInfoForInfo: element " + std::to_string(index + 1) + " claims " + std::to_string(len) +
                            " bytes, " + std::to_string(reader.Remaining()) + " remain",
                        element.valueOffset);
        }
        element.value.assign(value.begin(), value.end());
        inspection.elements.push_back(element);
        if (element.type != index + 1) {
            return fail("CheckTlvTypeValid: element " + std::to_string(index + 1) + " has type " +
                            std::to_string(element.type) + ", not " + std::to_string(index + 1),
                        element.offset);
        }
    }
    if (reader.Remaining() != 0) {
        return fail("ParseEachTlvType: " + std::to_string(reader.Remaining()) + " bytes after the third element",
                    reader.Offset());
    }
    return inspection;
}

}  // namespace facdata
