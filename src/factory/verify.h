// The host side's one check of an RSA SHA-256 signature (and of a raw PKCS#1 v1.5 block),
// for the simulated security service, facdata's signers and inspect, and the benchmarks'
// references. The key is parsed by the
// caller, once; every check makes a fresh context and sets its padding after the init,
// which resets it to PKCS#1 v1.5.
#pragma once

#include <cstdint>
#include <span>

#include <openssl/rsa.h>
#include <openssl/types.h>

namespace zuvfactory {

// A salt length VerifyPss takes to accept a PSS signature with any salt.
inline constexpr int kAnyPssSaltLen = RSA_PSS_SALTLEN_AUTO;

// RSA-PSS with MGF1-SHA-256 and exactly `saltLen` bytes of salt (or kAnyPssSaltLen).
bool VerifyPss(EVP_PKEY *key, std::span<const uint8_t> message, std::span<const uint8_t> signature, int saltLen);
// RSA PKCS#1 v1.5.
bool VerifyPkcs1(EVP_PKEY *key, std::span<const uint8_t> message, std::span<const uint8_t> signature);
// A raw PKCS#1 v1.5 type-1 block (no digest, as command signatures are made): whether the
// public key opens `block` to exactly `message`.
bool VerifyPkcs1Block(EVP_PKEY *key, std::span<const uint8_t> block, std::span<const uint8_t> message);

}  // namespace zuvfactory
