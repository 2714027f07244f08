#include "facdata/wire/key_check.h"

#include <algorithm>

namespace facdata {

Bytes MakeChallenge(std::span<const uint8_t> nonce, std::span<const uint8_t> own)
{
    Bytes challenge(kKeyCheckPrefix.begin(), kKeyCheckPrefix.end());
    challenge.push_back(0);
    challenge.insert(challenge.end(), nonce.begin(), nonce.end());
    challenge.insert(challenge.end(), own.begin(), own.end());
    return challenge;
}

std::string ChallengeProblem(std::span<const uint8_t> challenge, std::span<const uint8_t> nonce)
{
    if (nonce.size() != kNonceLen) return "the station's nonce is not 32 bytes";
    if (challenge.size() != kChallengeLen) {
        return "it is " + std::to_string(challenge.size()) + " bytes, not " + std::to_string(kChallengeLen);
    }
    if (!std::equal(kKeyCheckPrefix.begin(), kKeyCheckPrefix.end(), challenge.begin()) ||
        challenge[kKeyCheckPrefix.size()] != 0) {
        return "it does not begin with the key check's prefix";
    }
    if (!std::equal(nonce.begin(), nonce.end(), challenge.begin() + kKeyCheckPrefix.size() + 1)) {
        return "it does not hold this station's nonce";
    }
    return "";
}

}  // namespace facdata
