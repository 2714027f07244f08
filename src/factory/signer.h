// What signs factory data: a key held in a PEM file here; a token or an external signing
// helper can stand behind the same interface.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "factory/record_format.h"

namespace zuvfactory {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// Thrown by the factory producers when a key, a signature or an input cannot be made.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// RSA signature padding over a SHA-256 digest.
enum class Padding { kPkcs1, kPss };

// Its calls may come from several threads at once (a batch signs its items side by side);
// a signer that can serve only one at a time serialises them itself.
class Signer {
public:
    virtual ~Signer() = default;

    // RSA SHA-256 signature of `message`; PSS uses MGF1-SHA-256 and `pssSaltLen` bytes of salt.
    virtual Bytes SignMessage(ByteView message, Padding padding, int pssSaltLen) const = 0;
    // The PKCS#1 v1.5 type-1 private-key block holding `message`, which the public key
    // opens back to `message`.
    virtual Bytes PrivateEncrypt(ByteView message) const = 0;
    // The public key, PEM.
    virtual std::string PublicPem() const = 0;

    Bytes Sign(ByteView message, Padding padding) const { return SignMessage(message, padding, kPssSaltLen); }
};

}  // namespace zuvfactory
