#include "signers.h"

#include <algorithm>
#include <cstdlib>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "crypto.h"

namespace facdata {
namespace {

using Key = std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY *)>;

Key PublicKeyOf(const std::string &publicPem)
{
    std::unique_ptr<BIO, int (*)(BIO *)> bio(BIO_new_mem_buf(publicPem.data(), static_cast<int>(publicPem.size())),
                                             BIO_free);
    Key key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
    if (!key) throw Failure {"not a PEM public key"};
    return key;
}

}  // namespace

bool IsPkcs11Uri(const std::string &key)
{
    // Searching back from position 0 can match only at the start. Case counts: "PKCS11:x" is taken
    // as a file path.
    return key.rfind("pkcs11:", 0) == 0;
}

std::unique_ptr<zuvfactory::Signer> OpenSigner(const KeyOptions &options, KeyUse use)
{
    if (options.key.empty()) throw UsageError {"give --key: a private key file, a pkcs11: URI or, with --signing-helper, the public key file"};
    bool token = IsPkcs11Uri(options.key);
    if (!token && (!options.pinFile.empty() || !options.pkcs11Module.empty())) {
        throw UsageError {"--pin-file and --pkcs11-module go with a pkcs11: URI as --key"};
    }
    if (options.signingHelper.empty() && !options.signingHelperArgs.empty()) {
        throw UsageError {"--signing-helper-arg goes with --signing-helper"};
    }
    if (!options.signingHelper.empty()) {
        if (token) throw UsageError {"--signing-helper takes the public key file as --key, not a pkcs11: URI"};
        if (!options.passphraseFile.empty()) throw UsageError {"--passphrase-file goes with a private key file, not --signing-helper"};
        return OpenHelperSigner({options.signingHelper, options.signingHelperArgs, options.key, options.signingHelperTimeout});
    }
    if (token) {
        if (!options.passphraseFile.empty()) throw UsageError {"--passphrase-file goes with a private key file; a token takes --pin-file"};
        TokenOptions tokenOptions {options.key, std::nullopt, options.pkcs11Module};
        // Checked here, before the token or its module is touched.
        tokenOptions.pin = !options.pinFile.empty() ? SecretOfFile(options.pinFile, "PIN")
                                                    : SecretOfEnvironment("FACDATA_PKCS11_PIN", "PIN");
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
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX *)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_PKEY_CTX *pctx = nullptr;
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key.get()) != 1) {
        throw Failure {"cannot check a signature"};
    }
    // The init resets the padding, so it is set after it.
    bool ok = padding == zuvfactory::Padding::kPss
                  ? EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
                        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, pssSaltLen) == 1 &&
                        EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) == 1
                  : EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1;
    if (!ok) throw Failure {"cannot check a signature"};
    bool valid = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
    ERR_clear_error();
    return valid;
}

bool BlockOpensTo(const std::string &publicPem, zuvfactory::ByteView block, zuvfactory::ByteView message)
{
    Key key = PublicKeyOf(publicPem);
    std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX *)> ctx(EVP_PKEY_CTX_new(key.get(), nullptr), EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_verify_recover_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
        throw Failure {"cannot check a signature"};
    }
    Bytes opened(static_cast<size_t>(EVP_PKEY_get_size(key.get())));
    size_t len = opened.size();
    bool valid = EVP_PKEY_verify_recover(ctx.get(), opened.data(), &len, block.data(), block.size()) == 1;
    ERR_clear_error();
    return valid && len == message.size() && std::equal(message.begin(), message.end(), opened.begin());
}

}  // namespace facdata
