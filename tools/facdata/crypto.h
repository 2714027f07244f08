// The factory key and hex text, from the factory's producer, and the tool's two kinds of
// error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "factory/hex.h"
#include "factory/pem_signer.h"

namespace facdata {

using Bytes = std::vector<uint8_t>;

// A refusal or a failure of an operation: exit status 1. (The producer's own failures,
// zuvfactory::Error, end the same way.)
struct Failure {
    std::string message;
};

// Arguments that make no sense: exit status 2.
struct UsageError {
    std::string message;
};

// PKCS#1 v1.5 or PSS (MGF1-SHA-256, 32-byte salt).
using Scheme = zuvfactory::Padding;
// RSA-2048: Generate, Load, Save (private.pem 0600 and public.pem), Sign, PrivateEncrypt.
using PrivateKey = zuvfactory::PemSigner;
using zuvfactory::RandomBytes;

inline std::string HexOf(const Bytes &bytes)
{
    return zuvfactory::HexOf(bytes);
}

// Two hex digits a byte, either case; throws UsageError on anything else.
Bytes BytesOfHex(std::string_view hex);

}  // namespace facdata
