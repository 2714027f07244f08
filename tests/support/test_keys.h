// RSA-2048 test keys: the factory's PEM signer, with the shared keys tests use.
#pragma once

#include <string>

#include "temp_device.h"
#include "factory/hex_text.h"
#include "factory/pem_signer.h"

namespace zuvtest {

class TestKey : public zuvfactory::PemSigner {
public:
    // A new RSA-2048 key pair.
    TestKey() : PemSigner(Generate()) {}
    // The key pair of a PEM private key, for inputs that must stay valid across runs.
    static TestKey FromPrivatePem(const std::string &pem) { return TestKey(PemSigner::FromPrivatePem(pem)); }
    // Keys take a while to generate; tests that need no particular key share these.
    static const TestKey &Shared();
    static const TestKey &Other();

    Bytes SignPkcs1(const Bytes &message) const { return Sign(message, zuvfactory::Padding::kPkcs1); }
    Bytes SignPss(const Bytes &message, int saltLen = zuvfactory::kPssSaltLen) const
    {
        return SignMessage(message, zuvfactory::Padding::kPss, saltLen);
    }

private:
    explicit TestKey(PemSigner key) : PemSigner(std::move(key)) {}
};

// Hex text of the bytes, as a byte string (the producer's HexOf gives it as text).
inline Bytes HexBytesOf(const Bytes &bytes, bool upper = false)
{
    return ToBytes(zuvfactory::HexOf(bytes, upper));
}

}  // namespace zuvtest
