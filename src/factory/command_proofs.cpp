/*
 * Builds the byte strings of signed commands, throwing Error when a length does not fit. For the
 * container form, SignedContainer signs word and plaintext joined together, then passes both and
 * the signature to Container for encoding. For the block form, ExpectedValue makes the
 * fixed-length value that RsaBlock hands to the signer.
 */
#include "factory/command_proofs.h"

namespace zuvfactory {
namespace {

constexpr uint8_t kWordType = 0x01;
constexpr uint8_t kPlaintextType = 0x02;
constexpr uint8_t kSignatureType = 0x03;

void PutLe16(Bytes *out, size_t value)
{
    if (value > 0xFFFF) throw Error("a container length is 16-bit");
    out->push_back(static_cast<uint8_t>(value & 0xFF));
    out->push_back(static_cast<uint8_t>(value >> 8));
}

Bytes Copy(ByteView bytes)
{
    return Bytes(bytes.begin(), bytes.end());
}

}  // namespace

Bytes Container(const std::vector<TlvElement> &elements, std::optional<size_t> bodyLen)
{
    // The body is built first because its length precedes it. One element of type 01 with value AA
    // BB gives FD 05 00 01 02 00 AA BB.
    Bytes body;
    for (const TlvElement &element : elements) {
        body.push_back(element.type);
        PutLe16(&body, element.value.size());
        body.insert(body.end(), element.value.begin(), element.value.end());
    }
    Bytes container {kContainerHead};
    // A given bodyLen changes only this field; the elements are still written whole.
    PutLe16(&container, bodyLen.value_or(body.size()));
    container.insert(container.end(), body.begin(), body.end());
    return container;
}

Bytes ExpectedValue(ByteView decode, ByteView hun)
{
    // Checked before the resize below, which would silently cut a longer value. With 4 and 2
    // bytes, three zeros follow.
    if (decode.size() + hun.size() > kExpectedValueLen) throw Error("the expected value is 9 bytes");
    Bytes value = Copy(decode);
    value.insert(value.end(), hun.begin(), hun.end());
    value.resize(kExpectedValueLen, 0);
    return value;
}

Bytes ContainerSignedData(ByteView word, ByteView plaintext)
{
    Bytes data = Copy(word);
    data.insert(data.end(), plaintext.begin(), plaintext.end());
    return data;
}

Bytes SignedContainer(const Signer &signer, ByteView word, ByteView plaintext)
{
    Bytes signature = signer.Sign(ContainerSignedData(word, plaintext), Padding::kPss);
    return Container({{kWordType, Copy(word)}, {kPlaintextType, Copy(plaintext)}, {kSignatureType, signature}});
}

Bytes RsaBlock(const Signer &signer, ByteView expected)
{
    return signer.PrivateEncrypt(expected);
}

}  // namespace zuvfactory
