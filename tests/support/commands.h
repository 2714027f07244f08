// Signed factory commands as a factory tool makes them: command containers, their hex
// text, RSA blocks and the expected value they prove.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "crypto.h"
#include "device.h"

namespace zuvtest {

struct TlvElement {
    uint8_t type;
    Bytes value;
};

// Head 0xFD, the body length the elements fill (or `bodyLen` when given), the elements.
Bytes TlvContainer(const std::vector<TlvElement> &elements, int32_t bodyLen = -1);

// The 9 bytes a command proves: `decode`, the device value, zeros.
Bytes ExpectedValue(const Bytes &decode, const Bytes &hun);

// A "^MMIAUTOV1" container: `word`, `plaintext` and the key's PSS signature over both.
Bytes SignedContainer(const TestKey &key, const Bytes &word, const Bytes &plaintext);

// Hex text, as the command carries it.
std::string HexText(const Bytes &bytes, bool upper = false);

}  // namespace zuvtest
