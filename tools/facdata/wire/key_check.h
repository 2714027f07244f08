// The key check: the station proves that its key is the device's without the device's
// public key, by signing a challenge the agent makes. The challenge is the prefix, one
// zero byte, the station's nonce and 32 bytes of the agent's; no signed item string
// ("FACSIGNDATA...") and no command's signed data begins so, so an agent cannot make the
// station sign bytes of its own choosing.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "facdata/common/bytes.h"

namespace facdata {

inline constexpr std::string_view kKeyCheckPrefix = "facdata key check v1";
inline constexpr size_t kNonceLen = 32;
inline constexpr size_t kChallengeLen = kKeyCheckPrefix.size() + 1 + 2 * kNonceLen;

// The agent's challenge for the station's nonce, with its own 32 random bytes `own`.
Bytes MakeChallenge(std::span<const uint8_t> nonce, std::span<const uint8_t> own);
// Why the station must not sign `challenge` for its nonce `nonce`; empty when it is
// exactly the prefix, the zero byte, that nonce and 32 more bytes.
std::string ChallengeProblem(std::span<const uint8_t> challenge, std::span<const uint8_t> nonce);

}  // namespace facdata
