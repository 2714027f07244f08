/*
 * Parses a PEM public key once in the constructor, then runs single RSA operations on it, so the
 * calls measured later include no parsing. Verify picks the padding's check for the shared key,
 * while Decrypt builds a fresh OpenSSL context on each call.
 */
#include "preloaded_key.h"

#include <array>
#include <cstdlib>

#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "factory/signer.h"
#include "factory/verify.h"

namespace zuvbench {

PreloadedKey::PreloadedKey(const std::string &publicPem)
{
    std::unique_ptr<BIO, int (*)(BIO *)> bio(BIO_new_mem_buf(publicPem.data(), static_cast<int>(publicPem.size())),
                                             BIO_free);
    EVP_PKEY *key = bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    // A benchmark without its key measures nothing.
    if (key == nullptr) std::abort();
    // Copies of the object share this key, and the last one frees it.
    key_.reset(key, EVP_PKEY_free);
}

bool PreloadedKey::Verify(std::span<const uint8_t> message, std::span<const uint8_t> signature, bool pss) const
{
    return pss ? zuvfactory::VerifyPss(key_.get(), message, signature, zuvfactory::kPssSaltLen)
               : zuvfactory::VerifyPkcs1(key_.get(), message, signature);
}

int PreloadedKey::Decrypt(std::span<const uint8_t> block, std::span<uint8_t> out) const
{
    std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX *)> ctx(EVP_PKEY_CTX_new(key_.get(), nullptr),
                                                                EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_verify_recover_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
        return -1;
    }
    std::array<uint8_t, 256> message {};
    // Goes in as the room available and comes back as the message's length. Recovering into a
    // local array of the modulus size leaves `out` untouched when the message is too long for it.
    size_t length = message.size();
    if (EVP_PKEY_verify_recover(ctx.get(), message.data(), &length, block.data(), block.size()) != 1) return -1;
    if (length > out.size()) return -1;
    std::copy(message.begin(), message.begin() + static_cast<std::ptrdiff_t>(length), out.begin());
    return static_cast<int>(length);
}

}  // namespace zuvbench
