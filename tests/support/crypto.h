// RSA-2048 test keys and signatures made with OpenSSL, the way a factory line makes them.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "device.h"

namespace zuvtest {

class TestKey {
public:
    // A new RSA-2048 key pair.
    TestKey();
    // The key pair of a PEM private key, for inputs that must stay valid across runs.
    static TestKey FromPrivatePem(const std::string &pem);
    // Keys take a while to generate; tests that need no particular key share these.
    static const TestKey &Shared();
    static const TestKey &Other();

    std::string PublicPem() const;
    std::string PrivatePem() const;
    Bytes SignPkcs1(const Bytes &message) const;
    Bytes SignPss(const Bytes &message, int saltLen = 32) const;
    // A PKCS#1 v1.5 type-1 block with `message` in it, as the private key makes it.
    Bytes PrivateEncrypt(const Bytes &message) const;

private:
    explicit TestKey(EVP_PKEY *key);
    std::shared_ptr<EVP_PKEY> key_;
};

// Lower-case hex text of the bytes, as a byte string.
Bytes HexOf(const Bytes &bytes, bool upper = false);

}  // namespace zuvtest
