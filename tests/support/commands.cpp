/*
 * Builds command containers byte by byte: type, length and value elements behind a 0xFD head, with
 * PutLe16 writing the lengths. SignedContainer signs word and plaintext joined, then stores them
 * as separate elements, so the signature does not cover types or lengths.
 */
#include "commands.h"

#include <stdexcept>

namespace zuvtest {
namespace {

// Low byte first: 0x0123 is written as 23 01.
void PutLe16(Bytes &out, size_t value)
{
    if (value > 0xFFFF) throw std::length_error("a container length is 16-bit");
    out.push_back(static_cast<uint8_t>(value & 0xFF));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

}  // namespace

Bytes TlvContainer(const std::vector<TlvElement> &elements, int32_t bodyLen)
{
    Bytes body;
    for (const TlvElement &element : elements) {
        body.push_back(element.type);
        PutLe16(body, element.value.size());
        body.insert(body.end(), element.value.begin(), element.value.end());
    }
    Bytes container {0xFD};
    // A given `bodyLen` is written unchecked against the body, which allows containers whose
    // length field is wrong.
    PutLe16(container, bodyLen < 0 ? body.size() : static_cast<size_t>(bodyLen));
    container.insert(container.end(), body.begin(), body.end());
    return container;
}

Bytes ExpectedValue(const Bytes &decode, const Bytes &hun)
{
    Bytes value = decode;
    value.insert(value.end(), hun.begin(), hun.end());
    // 3 decode bytes and a 4-byte hun make 7, so two zeros follow; more than 9 throws rather than
    // being cut.
    if (value.size() > 9) throw std::length_error("the expected value is 9 bytes");
    value.resize(9, 0);
    return value;
}

Bytes SignedContainer(const TestKey &key, const Bytes &word, const Bytes &plaintext)
{
    Bytes signedData = word;
    signedData.insert(signedData.end(), plaintext.begin(), plaintext.end());
    return TlvContainer({{1, word}, {2, plaintext}, {3, key.SignPss(signedData)}});
}

std::string HexText(const Bytes &bytes, bool upper)
{
    Bytes hex = HexOf(bytes, upper);
    return std::string(hex.begin(), hex.end());
}

}  // namespace zuvtest
