/*
 * Checks RSA signatures through OpenSSL's EVP interface; a null key or a failed setup reads as
 * false, just like a bad signature. The two SHA-256 checks share one helper and differ only in
 * padding and salt length, while the raw block check recovers the block's content with the public
 * key and compares it with the message. Each check borrows the caller's key.
 */
#include "factory/verify.h"

#include <algorithm>
#include <memory>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>

namespace zuvfactory {
namespace {

// padding RSA_PKCS1_PADDING or RSA_PKCS1_PSS_PADDING; saltLen only for PSS.
bool VerifySha256(EVP_PKEY *key, std::span<const uint8_t> message, std::span<const uint8_t> signature, int padding,
                  int saltLen)
{
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX *)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_PKEY_CTX *pctx = nullptr;
    // Order matters: the init fills pctx, which ctx owns and frees, and only then can the padding
    // be set on it.
    bool ready = key != nullptr && ctx && EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key) == 1 &&
                 EVP_PKEY_CTX_set_rsa_padding(pctx, padding) == 1;
    if (ready && padding == RSA_PKCS1_PSS_PADDING) {
        ready = EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, saltLen) == 1 &&
                EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) == 1;
    }
    // An empty message still needs a pointer.
    static const uint8_t kEmpty = 0;
    const uint8_t *bytes = message.empty() ? &kEmpty : message.data();
    // Only 1 means a match; errors can be negative, which a plain truth test would accept.
    bool valid = ready && EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), bytes, message.size()) == 1;
    // A refusal leaves its reasons in the thread's error queue; nothing reads them.
    if (!valid) ERR_clear_error();
    return valid;
}

}  // namespace

bool VerifyPss(EVP_PKEY *key, std::span<const uint8_t> message, std::span<const uint8_t> signature, int saltLen)
{
    return VerifySha256(key, message, signature, RSA_PKCS1_PSS_PADDING, saltLen);
}

bool VerifyPkcs1(EVP_PKEY *key, std::span<const uint8_t> message, std::span<const uint8_t> signature)
{
    return VerifySha256(key, message, signature, RSA_PKCS1_PADDING, 0);
}

bool VerifyPkcs1Block(EVP_PKEY *key, std::span<const uint8_t> block, std::span<const uint8_t> message)
{
    if (key == nullptr) return false;
    std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX *)> ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
    // Sized for the largest result the key can give, 256 bytes for a 2048-bit key. `len` goes in
    // as that capacity and comes back as the recovered length.
    std::vector<uint8_t> opened(static_cast<size_t>(EVP_PKEY_get_size(key)));
    size_t len = opened.size();
    bool valid = ctx && EVP_PKEY_verify_recover_init(ctx.get()) == 1 &&
                 EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
                 EVP_PKEY_verify_recover(ctx.get(), opened.data(), &len, block.data(), block.size()) == 1;
    if (!valid) ERR_clear_error();
    // Comparing lengths first keeps std::equal inside `opened` and refuses a block that holds the
    // message plus further bytes.
    return valid && len == message.size() && std::equal(message.begin(), message.end(), opened.begin());
}

}  // namespace zuvfactory
