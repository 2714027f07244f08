// The factory key and what it makes: signatures of stored items and of commands.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

namespace facdata {

using Bytes = std::vector<uint8_t>;

// A refusal or a failure of an operation: exit status 1.
struct Failure {
    std::string message;
};

// Arguments that make no sense: exit status 2.
struct UsageError {
    std::string message;
};

enum class Scheme { kPkcs1, kPss };

class PrivateKey {
public:
    static PrivateKey Generate();
    static PrivateKey Load(const std::string &path);

    // Writes private.pem (mode 0600) and public.pem into `dir`.
    void Save(const std::string &dir) const;
    std::string PublicPem() const;

    // RSA-2048 SHA-256 signature; PSS with MGF1-SHA-256 and a 32-byte salt.
    Bytes Sign(const Bytes &message, Scheme scheme) const;
    // The PKCS#1 v1.5 type-1 block that the public key decrypts to `message`.
    Bytes PrivateEncrypt(const Bytes &message) const;

private:
    explicit PrivateKey(EVP_PKEY *key) : key_(key, EVP_PKEY_free) {}
    std::shared_ptr<EVP_PKEY> key_;
};

Bytes RandomBytes(size_t count);
std::string HexOf(const Bytes &bytes);
// Two hex digits a byte, either case; throws UsageError on anything else.
Bytes BytesOfHex(std::string_view hex);

}  // namespace facdata
