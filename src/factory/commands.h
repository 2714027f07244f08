// Signed factory commands: the command container (head 0xFD, a 16-bit little-endian body
// length, type-length-value elements), the "^MMIAUTOV1" container, RSA blocks and the
// 9-byte value a command proves.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "factory/signer.h"

namespace zuvfactory {

inline constexpr uint8_t kContainerHead = 0xFD;
inline constexpr size_t kExpectedValueLen = 9;

struct TlvElement {
    uint8_t type;
    Bytes value;
};

// Head 0xFD, the body length the elements fill (or `bodyLen` when given), the elements.
// Lengths above 16 bits throw Error.
Bytes Container(const std::vector<TlvElement> &elements, std::optional<size_t> bodyLen = std::nullopt);

// The 9 bytes a command proves: `decode`, the device's command hun, zeros. Throws Error
// when the two together exceed 9 bytes.
Bytes ExpectedValue(ByteView decode, ByteView hun);

// What the container's signature covers: the command word, then the plaintext.
Bytes ContainerSignedData(ByteView word, ByteView plaintext);

// A "^MMIAUTOV1" container: `word`, `plaintext` and a PSS signature over both.
Bytes SignedContainer(const Signer &signer, ByteView word, ByteView plaintext);

// The RSA block of "^MMIAUTORUN" and "^UTAPKAUTORUN": the private-key block of the
// expected value.
Bytes RsaBlock(const Signer &signer, ByteView expected);

}  // namespace zuvfactory
