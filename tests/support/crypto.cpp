/*
 * Wraps OpenSSL key handling and signing for the tests, turning failed calls into exceptions
 * through Fail. A TestKey holds one key pair behind a shared pointer, so copies use the same key.
 * SignPkcs1 and SignPss both go through Sign, which hashes the message with SHA-256, while
 * PrivateEncrypt puts the message into the block unhashed.
 */
#include "crypto.h"

#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace zuvtest {
namespace {

[[noreturn]] void Fail(const char *what)
{
    throw std::runtime_error(what);
}

// The memory still belongs to the BIO, so the text is copied out before the caller frees it.
std::string BioText(BIO *bio)
{
    char *data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(len));
}

Bytes Sign(EVP_PKEY *key, const Bytes &message, bool pss, int saltLen)
{
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX *)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Owned by `ctx` once the init call has set it, so it must not be freed here.
    EVP_PKEY_CTX *pctx = nullptr;
    if (EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key) != 1) Fail("sign init");
    if (pss) {
        if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
            EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, saltLen) != 1 ||
            EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) != 1) {
            Fail("pss params");
        }
    } else if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
        Fail("pkcs1 params");
    }
    // The first call, without an output buffer, reports the largest size needed; the second signs
    // and sets the actual length.
    size_t len = 0;
    if (EVP_DigestSign(ctx.get(), nullptr, &len, message.data(), message.size()) != 1) Fail("sign size");
    Bytes signature(len);
    if (EVP_DigestSign(ctx.get(), signature.data(), &len, message.data(), message.size()) != 1) Fail("sign");
    signature.resize(len);
    return signature;
}

}  // namespace

TestKey::TestKey() : TestKey(EVP_RSA_gen(2048)) {}

// Takes ownership of `key`. Key generation and PEM reading return null on failure, and this check
// catches it for both.
TestKey::TestKey(EVP_PKEY *key) : key_(key, EVP_PKEY_free)
{
    if (!key_) Fail("no key");
}

TestKey TestKey::FromPrivatePem(const std::string &pem)
{
    std::unique_ptr<BIO, int (*)(BIO *)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    return TestKey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

const TestKey &TestKey::Shared()
{
    // Generated on the first call and kept until the process ends, so the key differs from run to
    // run.
    static const TestKey key;
    return key;
}

const TestKey &TestKey::Other()
{
    static const TestKey key;
    return key;
}

std::string TestKey::PublicPem() const
{
    std::unique_ptr<BIO, int (*)(BIO *)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (PEM_write_bio_PUBKEY(bio.get(), key_.get()) != 1) Fail("public pem");
    return BioText(bio.get());
}

std::string TestKey::PrivatePem() const
{
    std::unique_ptr<BIO, int (*)(BIO *)> bio(BIO_new(BIO_s_mem()), BIO_free);
    // Without a cipher or passphrase the key is written unencrypted, which lets FromPrivatePem
    // read it back without a password.
    if (PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        Fail("private pem");
    }
    return BioText(bio.get());
}

Bytes TestKey::SignPkcs1(const Bytes &message) const
{
    return Sign(key_.get(), message, false, 0);
}

Bytes TestKey::SignPss(const Bytes &message, int saltLen) const
{
    return Sign(key_.get(), message, true, saltLen);
}

// The padding needs at least 11 bytes, so a 2048-bit key takes at most 256 - 11 = 245 message
// bytes; a longer message ends in Fail.
Bytes TestKey::PrivateEncrypt(const Bytes &message) const
{
    std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX *)> ctx(EVP_PKEY_CTX_new(key_.get(), nullptr),
                                                                EVP_PKEY_CTX_free);
    // A raw-padding "sign" of the message is the private-key block of PKCS#1 v1.5 type 1.
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
        Fail("encrypt init");
    }
    size_t len = 0;
    if (EVP_PKEY_sign(ctx.get(), nullptr, &len, message.data(), message.size()) != 1) Fail("encrypt size");
    Bytes block(len);
    if (EVP_PKEY_sign(ctx.get(), block.data(), &len, message.data(), message.size()) != 1) Fail("encrypt");
    block.resize(len);
    return block;
}

Bytes HexOf(const Bytes &bytes, bool upper)
{
    const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    Bytes hex;
    hex.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        // High half first: 0xA1 gives 'a' and then '1'.
        hex.push_back(static_cast<uint8_t>(digits[b >> 4]));
        hex.push_back(static_cast<uint8_t>(digits[b & 15]));
    }
    return hex;
}

}  // namespace zuvtest
