// Inside a stored record or a signed command: where each field lies, what was signed,
// and what the device's checks make of it, checked here with OpenSSL and the device's
// public key and hun.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <openssl/types.h>

#include "facdata/common/bytes.h"
#include "factory/command_proofs.h"
#include "factory/record_layout.h"
#include "zuvevuzevirerer_shared.h"

namespace facdata {

using zuvfactory::ByteView;

Bytes Sha256(zuvfactory::ByteView data);

// The catalogue row's layout, as the reader cuts its records.
zuvfactory::RecordShape ShapeOf(const FacSignDataItem &row);

// One part of the signed byte string.
struct SignedPart {
    std::string name;  // "FACSIGNDATA", "value", "hun", "tag", "random"
    zuvfactory::Span span;
};

// What the library does with a record: hands the value out, hands it out only through
// its PKCS#1 v1.5 retry of a PSS catalogue, or refuses it.
enum class Outcome { kRead, kFallback, kRefuse };
const char *OutcomeName(Outcome outcome);

// What the signature field holds, told apart without the signed bytes.
enum class SignatureForm {
    kNotHex,      // not 512 hex digits
    kPkcs1,       // opens with the key to a PKCS#1 v1.5 SHA-256 digest block
    kPss,         // opens with the key to a PSS block (MGF1-SHA-256)
    kUnopenable,  // opens to neither: changed, or made with another key
};
const char *SignatureFormName(SignatureForm form);

struct Verdicts {
    SignatureForm form = SignatureForm::kUnopenable;
    std::optional<size_t> notHexAt;   // the first character that is not a hex digit
    std::optional<int> blockSaltLen;  // the salt length a PSS block carries
    bool pss = false;                 // valid as PSS with the 32-byte salt the device accepts
    bool pkcs1 = false;               // valid as PKCS#1 v1.5
    std::optional<int> otherSaltLen;  // valid as PSS only with this other salt length
};

// The key and hun that the device checks with.
class RecordChecker {
public:
    // `publicPem` an RSA-2048 public key; `hun` at least the 32 bytes the verifier takes.
    RecordChecker(const std::string &publicPem, const Bytes &hun);

    const Bytes &Hun() const { return hun_; }
    Verdicts Check(ByteView message, ByteView signatureField) const;
    // The RSA public operation with PKCS#1 v1.5 type-1 padding (a command's RSA block).
    std::optional<Bytes> OpenBlock(ByteView block) const;
    // Valid PSS (salt 32) over `message`, for a raw 256-byte signature.
    bool PssValid(ByteView message, ByteView signature) const;

private:
    std::optional<Bytes> Open(ByteView block, int padding) const;

    std::shared_ptr<EVP_PKEY> key_;
    Bytes hun_;
};

struct RecordInspection {
    const FacSignDataItem *row = nullptr;
    bool pssCatalogue = false;
    Bytes record;
    zuvfactory::RecordCut cut;
    // Made when the record cuts whole and a checker was given.
    Bytes signedString;
    std::vector<SignedPart> parts;
    std::optional<Verdicts> verdicts;
    std::optional<Outcome> outcome;  // always known when the record does not cut
    // Tags whose records sign the same bytes: tag and how the random field is re-cut.
    std::vector<std::string> alsoValidAs;
    // A refused record that is intact as the record of a tag sharing its item.
    std::string heldBy;
};

// Cuts the record as the reader of a catalogue with `pssCatalogue` would, and with a
// checker rebuilds the signed string and gives each scheme's verdict. `catalogue` holds
// the rows searched for tags that sign the same bytes.
RecordInspection InspectRecord(const FacSignDataItem &row, bool pssCatalogue, const Bytes &record,
                               const RecordChecker *checker, const std::vector<const FacSignDataItem *> &catalogue);

// Which part of the record broke, in words; empty when the library reads it with the
// salt length it accepts, or when it is a sharer's intact record.
std::string BrokenPart(const RecordInspection &inspection);

// One element of a command container.
struct ContainerElement {
    uint8_t type = 0;
    size_t offset = 0;  // of its type byte
    size_t valueOffset = 0;
    Bytes value;
};

struct ContainerInspection {
    size_t size = 0;
    std::optional<uint16_t> bodyLen;
    std::vector<ContainerElement> elements;
    std::optional<std::string> failure;  // where and why the container's parser stops
    size_t failureOffset = 0;
};

// The container's head and three elements, with the parser's rules.
ContainerInspection InspectContainer(const Bytes &container);

}  // namespace facdata
