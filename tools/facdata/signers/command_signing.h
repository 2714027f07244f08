// Signed factory commands: the hex text a factory sends, and its check by the library.
#pragma once

#include <string>

#include "facdata/rules/command_names.h"
#include "facdata/signers/key_io.h"
#include "factory/command_proofs.h"

namespace facdata {

// The expected value of a command is 9 bytes: the decode value, the hun, zeros.
constexpr size_t kExpectedLen = zuvfactory::kExpectedValueLen;

// The 9-byte value a command proves: `decode`, the command hun, zeros. A UsageError
// states the decode limit that this hun leaves.
Bytes ExpectedValue(const Bytes &decode, const Bytes &hun);

struct CommandTarget {
    Bytes hun;          // the device's command hun
    bool qcom = false;  // the platform that picks the command word of "^MMIAUTOV1"
};

// The hex text for command `name`: a PSS-signed container for "^MMIAUTOV1" with the
// platform's command word, a private-key block for the other two.
std::string SignCommand(const zuvfactory::Signer &key, const std::string &name, const Bytes &decode,
                        const CommandTarget &target);

}  // namespace facdata
