// The factory key and what it makes: signatures of stored items and of commands.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "errors.h"

namespace facdata {

using Bytes = std::vector<uint8_t>;

enum class Scheme { kPkcs1, kPss };

// An RSA-2048 public key, as the device's security service holds it.
class PublicKey {
public:
    // Accepts only an RSA-2048 public key in PEM; a Failure says what the file holds instead.
    static PublicKey Load(const std::string &path);
    static PublicKey FromPem(const std::string &pem, const std::string &name);

    std::string Pem() const;
    // SHA-256 over the DER SubjectPublicKeyInfo, in lower-case hex.
    std::string Fingerprint() const;

private:
    explicit PublicKey(EVP_PKEY *key) : key_(key, EVP_PKEY_free) {}
    std::shared_ptr<EVP_PKEY> key_;
    friend class PrivateKey;
};

class PrivateKey {
public:
    static PrivateKey Generate();
    // An encrypted key needs `passphrase`; nothing ever prompts for one.
    static PrivateKey Load(const std::string &path, const std::optional<std::string> &passphrase);

    // Writes private.pem (mode 0600; encrypted when a pass phrase is given) and public.pem
    // into `dir`, which is created when missing; an existing key file is never replaced.
    void Save(const std::string &dir, const std::optional<std::string> &passphrase) const;
    PublicKey Public() const;

    // RSA-2048 SHA-256 signature; PSS with MGF1-SHA-256 and a 32-byte salt.
    Bytes Sign(const Bytes &message, Scheme scheme) const;
    // The PKCS#1 v1.5 type-1 block that the public key decrypts to `message`.
    Bytes PrivateEncrypt(const Bytes &message) const;

private:
    explicit PrivateKey(EVP_PKEY *key) : key_(key, EVP_PKEY_free) {}
    std::shared_ptr<EVP_PKEY> key_;
};

// The pass phrase of an encrypted key: the first line of `file` when given, else
// FACDATA_PASSPHRASE, else nothing.
std::optional<std::string> Passphrase(const std::string &file);

// Writes `text` to a new file; an existing file is never replaced.
void WriteNewFile(const std::string &path, const std::string &text, unsigned mode);
// The whole file; a Failure names the file and the system's reason.
std::string ReadWholeFile(const std::string &path);

Bytes RandomBytes(size_t count);
std::string HexOf(const Bytes &bytes);
// Two hex digits a byte, either case; throws UsageError on anything else.
Bytes BytesOfHex(std::string_view hex);

}  // namespace facdata
