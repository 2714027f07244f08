// An RSA-2048 public key parsed once, and the bare OpenSSL operations a check of a
// signature or a command block comes down to: the references of the benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <openssl/evp.h>

namespace zuvbench {

class PreloadedKey {
public:
    explicit PreloadedKey(const std::string &publicPem);

    // One SHA-256 RSA verification of a raw 256-byte signature (the host side's one check,
    // factory/verify.h); PSS with MGF1 SHA-256 and a 32-byte salt, or PKCS#1 v1.5.
    bool Verify(std::span<const uint8_t> message, std::span<const uint8_t> signature, bool pss) const;
    // One public decryption of a PKCS#1 v1.5 type-1 block; the message's length, or -1.
    int Decrypt(std::span<const uint8_t> block, std::span<uint8_t> out) const;

private:
    std::shared_ptr<EVP_PKEY> key_;
};

}  // namespace zuvbench
