/*
 * Turns the key options into one signer and checks signatures against a PEM public key. OpenSigner
 * first rejects options that do not belong together, then takes the helper, token or private key
 * file branch, so a usage error comes before any file or token is opened. SignatureValid and
 * BlockOpensTo get their parsed key from PublicKeyOf, whose small cache is shared by all threads
 * behind a mutex.
 */
#include "facdata/signers/signers.h"

#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "facdata/signers/key_io.h"
#include "factory/verify.h"

namespace facdata {
namespace {

using Key = std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY *)>;

Key Parsed(const std::string &publicPem)
{
    std::unique_ptr<BIO, int (*)(BIO *)> bio(BIO_new_mem_buf(publicPem.data(), static_cast<int>(publicPem.size())),
                                             BIO_free);
    Key key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
    if (!key) throw Failure {"not a PEM public key"};
    return key;
}

Key Shared(EVP_PKEY *key)
{
    // The extra reference lets the cache and a caller each free their own handle: a key pushed out
    // of the cache stays alive while another thread is still verifying with it.
    EVP_PKEY_up_ref(key);
    return Key(key, EVP_PKEY_free);
}

// The key of `publicPem`, parsed once: every signature a run makes is checked with its
// one key, and a parse costs about twenty checks. A parsed key is only read after, so the
// signing threads share it.
Key PublicKeyOf(const std::string &publicPem)
{
    constexpr size_t kKept = 8;
    static std::mutex mutex;
    static std::vector<std::pair<std::string, Key>> kept;
    // Held during the parse as well, so threads that ask for the same new key at once parse it
    // once.
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto &[pem, key] : kept) {
        if (pem == publicPem) return Shared(key.get());
    }
    Key key = Parsed(publicPem);
    // The front is the entry added first, not the one used least recently: with eight keys kept, a
    // ninth drops the first, even if that was just used.
    if (kept.size() == kKept) kept.erase(kept.begin());
    kept.emplace_back(publicPem, Shared(key.get()));
    return key;
}

}  // namespace

bool IsPkcs11Uri(const std::string &key)
{
    return key.rfind("pkcs11:", 0) == 0;
}

std::unique_ptr<zuvfactory::Signer> OpenSigner(const KeyOptions &options, KeyUse use)
{
    if (options.key.empty())
        throw UsageError {
            "give --key: a private key file, a pkcs11: URI or, with --signing-helper, the public key file"};
    // From here on the kind of key rests on the prefix alone; whatever does not start with
    // "pkcs11:" is taken as a file path.
    bool token = IsPkcs11Uri(options.key);
    if (!token && (!options.pinFile.empty() || !options.pkcs11Module.empty())) {
        throw UsageError {"--pin-file and --pkcs11-module go with a pkcs11: URI as --key"};
    }
    if (options.signingHelper.empty() && !options.signingHelperArgs.empty()) {
        throw UsageError {"--signing-helper-arg goes with --signing-helper"};
    }
    if (!options.signingHelper.empty()) {
        if (token) throw UsageError {"--signing-helper takes the public key file as --key, not a pkcs11: URI"};
        if (!options.passphraseFile.empty())
            throw UsageError {"--passphrase-file goes with a private key file, not --signing-helper"};
        return OpenHelperSigner(
            {options.signingHelper, options.signingHelperArgs, options.key, options.signingHelperTimeout});
    }
    if (token) {
        if (!options.passphraseFile.empty())
            throw UsageError {"--passphrase-file goes with a private key file; a token takes --pin-file"};
        TokenOptions tokenOptions {options.key, std::nullopt, options.pkcs11Module, options.tokenTimeout, ""};
        // Checked here, before the token or its module is touched.
        tokenOptions.pin = !options.pinFile.empty() ? SecretOfFile(options.pinFile, "PIN")
                                                    : SecretOfEnvironment("FACDATA_PKCS11_PIN", "PIN");
        // The option wins over PKCS11_MODULE_PATH; with neither, the module stays empty, which
        // stands for the system's configured modules.
        if (tokenOptions.module.empty()) {
            if (const char *module = std::getenv("PKCS11_MODULE_PATH"); module != nullptr) tokenOptions.module = module;
        }
        return OpenTokenSigner(tokenOptions, use);
    }
    return std::make_unique<zuvfactory::PemSigner>(LoadPrivateKey(options.key, Passphrase(options.passphraseFile)));
}

bool SignatureValid(const std::string &publicPem, zuvfactory::ByteView message, zuvfactory::Padding padding,
                    int pssSaltLen, zuvfactory::ByteView signature)
{
    Key key = PublicKeyOf(publicPem);
    // The salt length counts for PSS alone; with PKCS#1 v1.5 padding `pssSaltLen` is ignored.
    return padding == zuvfactory::Padding::kPss ? zuvfactory::VerifyPss(key.get(), message, signature, pssSaltLen)
                                                : zuvfactory::VerifyPkcs1(key.get(), message, signature);
}

bool BlockOpensTo(const std::string &publicPem, zuvfactory::ByteView block, zuvfactory::ByteView message)
{
    Key key = PublicKeyOf(publicPem);
    return zuvfactory::VerifyPkcs1Block(key.get(), block, message);
}

}  // namespace facdata
