// An RSA-2048 factory key held in memory, read from or written to PEM files.
#pragma once

#include <memory>
#include <string>

#include <openssl/types.h>

#include "factory/signer.h"

namespace zuvfactory {

inline constexpr int kKeyBits = 2048;

class PemSigner : public Signer {
public:
    // A new RSA-2048 key pair.
    static PemSigner Generate();
    // The private key of a PEM file; it must be RSA-2048.
    static PemSigner Load(const std::string &path);
    // The private key of PEM text.
    static PemSigner FromPrivatePem(const std::string &pem);
    // Takes `key`, parsed already, as it is (freed here also when it is refused); it must
    // be RSA-2048.
    static PemSigner FromKey(EVP_PKEY *key);

    // Writes `dir`/private.pem (mode 0600, and it must not exist yet) and `dir`/public.pem.
    void Save(const std::string &dir) const;
    std::string PrivatePem() const;

    Bytes SignMessage(ByteView message, Padding padding, int pssSaltLen) const override;
    Bytes PrivateEncrypt(ByteView message) const override;
    std::string PublicPem() const override;

private:
    explicit PemSigner(EVP_PKEY *key);
    std::shared_ptr<EVP_PKEY> key_;
};

// `count` bytes from the system's random generator.
Bytes RandomBytes(size_t count);

}  // namespace zuvfactory
