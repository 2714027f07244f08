// Signed factory commands: the hex text a factory sends, and its check by the library.
#pragma once

#include <string>

#include "crypto.h"

namespace facdata {

// The 9-byte value a command proves: `decode`, the device's command hun, zeros.
Bytes ExpectedValue(const Bytes &decode);
// The hex text for command `name`: a PSS-signed container for "^MMIAUTOV1" with the
// device's platform command word, a private-key block for the other two.
std::string SignCommand(const PrivateKey &key, const std::string &name, const Bytes &decode);
// CheckRsaValidity's verdict.
bool CheckCommand(const std::string &name, const std::string &hex, const Bytes &decode);

}  // namespace facdata
