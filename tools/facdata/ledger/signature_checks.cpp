/*
 * Checks RSA signatures over ready-made SHA-256 digests with OpenSSL, keeping the setup from one
 * check to the next. PreparedKey::Of hands out parsed keys from a list shared by the process under
 * a mutex; KeyCheckers maps such a key to a KeyChecker, whose Valid builds one context per padding
 * on first use and then reuses it. Parsed keys are shared between threads, contexts are not.
 * Failed OpenSSL calls here are followed by ERR_clear_error, so a rejected key or signature leaves
 * no stale error in the thread's queue.
 */
#include "facdata/ledger/signature_checks.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <mutex>
#include <utility>
#include <vector>

#include "facdata/common/errors.h"
#include "factory/key_files.h"
#include "factory/record_format.h"

namespace facdata::ledger {
namespace {

using KeyHandle = std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY *)>;
using ContextHandle = std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX *)>;

// A line signs with one key or a few: the last ones asked for stay parsed.
constexpr size_t kKeysKept = 16;

ContextHandle NoContext()
{
    return ContextHandle(nullptr, EVP_PKEY_CTX_free);
}

// A verify context for `key` and `padding` over a SHA-256 digest; nothing when the key
// takes neither (no RSA key).
ContextHandle Prepared(EVP_PKEY *key, zuvfactory::Padding padding)
{
    ContextHandle ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
    bool ready =
        ctx && EVP_PKEY_verify_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1;
    // The order matters: the padding is set before the salt length, which OpenSSL accepts just for
    // PSS.
    if (ready && padding == zuvfactory::Padding::kPss) {
        ready = EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING) == 1 &&
                EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) == 1 &&
                EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), zuvfactory::kPssSaltLen) == 1;
    } else if (ready) {
        ready = EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1;
    }
    if (!ready) {
        ERR_clear_error();
        return NoContext();
    }
    return ctx;
}

}  // namespace

struct PreparedKey::Parsed {
    KeyHandle key {nullptr, EVP_PKEY_free};
};

PreparedKey::PreparedKey(const std::string &pem) : parsed_(std::make_unique<Parsed>())
{
    // The BIO reads the memory of `pem` without copying it, so it must not outlive the string.
    std::unique_ptr<BIO, int (*)(BIO *)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    parsed_->key.reset(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!parsed_->key) {
        ERR_clear_error();
        throw Failure {"not a PEM public key"};
    }
    try {
        fingerprint_ = zuvfactory::PublicKeyFingerprint(pem);
    } catch (const std::exception &error) {
        throw Failure {error.what()};
    }
}

// Defaulted here, where Parsed is complete: unique_ptr needs the full type to delete it.
PreparedKey::~PreparedKey() = default;

std::shared_ptr<const PreparedKey> PreparedKey::Of(const std::string &pem)
{
    static std::mutex mutex;
    static std::vector<std::pair<std::string, std::shared_ptr<const PreparedKey>>> kept;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto &[held, key] : kept) {
            if (held == pem) return key;
        }
    }
    // Parsed outside the lock: another thread's keys need not wait for this one.
    auto key = std::make_shared<const PreparedKey>(pem);
    std::lock_guard<std::mutex> lock(mutex);
    // Drops the entry added first; a hit does not move an entry up. Callers that still hold the
    // dropped key keep it alive through their shared_ptr.
    if (kept.size() == kKeysKept) kept.erase(kept.begin());
    kept.emplace_back(pem, key);
    return key;
}

struct KeyChecker::Contexts {
    ContextHandle pss = NoContext();
    ContextHandle pkcs1 = NoContext();
    bool pssTried = false;
    bool pkcs1Tried = false;
};

KeyChecker::KeyChecker(std::shared_ptr<const PreparedKey> key)
    : key_(std::move(key)), contexts_(std::make_unique<Contexts>())
{}

KeyChecker::~KeyChecker() = default;
KeyChecker::KeyChecker(KeyChecker &&) noexcept = default;
KeyChecker &KeyChecker::operator=(KeyChecker &&) noexcept = default;

bool KeyChecker::Valid(zuvfactory::Padding padding, std::span<const uint8_t, kDigestLen> digest,
                       zuvfactory::ByteView signature)
{
    bool pss = padding == zuvfactory::Padding::kPss;
    ContextHandle &ctx = pss ? contexts_->pss : contexts_->pkcs1;
    bool &tried = pss ? contexts_->pssTried : contexts_->pkcs1Tried;
    // A failed setup is remembered too: a key that is not RSA leaves ctx empty, and later checks
    // return false without trying again.
    if (!tried) {
        ctx = Prepared(key_->parsed_->key.get(), padding);
        tried = true;
    }
    // The context keeps its key, padding and digest from one check to the next: a verify
    // reads them and changes none.
    bool valid = ctx && !signature.empty() &&
                 EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(), digest.size()) == 1;
    if (!valid) ERR_clear_error();
    return valid;
}

KeyChecker &KeyCheckers::For(const std::shared_ptr<const PreparedKey> &key)
{
    auto found = checkers_.find(key.get());
    if (found != checkers_.end()) return found->second;
    // Clearing destroys the checkers, so a reference from an earlier call is good only until a
    // call with a new key. Each checker's shared_ptr keeps its key alive, so an address in the map
    // cannot be reused by another key.
    if (checkers_.size() >= kKeysKept) checkers_.clear();
    return checkers_.emplace(key.get(), KeyChecker(key)).first->second;
}

KeyCheckers &ThreadKeyCheckers()
{
    thread_local KeyCheckers checkers;
    return checkers;
}

}  // namespace facdata::ledger
