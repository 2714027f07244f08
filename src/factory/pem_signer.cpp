#include "factory/pem_signer.h"

#include "factory/signed_records.h"

#include <cstdio>

#include <sys/stat.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "common/handle.h"

namespace zuvfactory {
namespace {

using Bio = std::unique_ptr<BIO, int (*)(BIO *)>;

zuv::UniqueStream Open(const std::string &path, const char *mode)
{
    zuv::UniqueStream file(std::fopen(path.c_str(), mode));
    if (!file.valid()) throw Error("cannot open " + path);
    return file;
}

std::string BioText(BIO *bio)
{
    // BIO_get_mem_data hands out a pointer into the BIO's own buffer, so the text is copied before
    // the caller frees the BIO.
    char *data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(len));
}

void RequireRsa2048(EVP_PKEY *key, const std::string &what)
{
    // An EC key fails the first test, a 3072-bit RSA key the second.
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA || EVP_PKEY_get_bits(key) != kKeyBits) {
        throw Error(what + " is not an RSA-2048 key");
    }
}

}  // namespace

// Takes ownership of `key`; copies of the signer share it, and the last one frees it.
PemSigner::PemSigner(EVP_PKEY *key) : key_(key, EVP_PKEY_free)
{
    if (!key_) throw Error("no key");
}

PemSigner PemSigner::Generate()
{
    EVP_PKEY *key = EVP_RSA_gen(kKeyBits);
    if (key == nullptr) throw Error("key generation failed");
    return PemSigner(key);
}

PemSigner PemSigner::Load(const std::string &path)
{
    zuv::UniqueStream file = Open(path, "rb");
    EVP_PKEY *key = PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr);
    if (key == nullptr) throw Error(path + " is not a PEM private key");
    // The signer owns the key before the check, so a refusal by RequireRsa2048 also frees it.
    PemSigner loaded(key);
    RequireRsa2048(key, path);
    return loaded;
}

PemSigner PemSigner::FromPrivatePem(const std::string &pem)
{
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    EVP_PKEY *key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    if (key == nullptr) throw Error("not a PEM private key");
    PemSigner loaded(key);
    RequireRsa2048(key, "the PEM text");
    return loaded;
}

PemSigner PemSigner::FromKey(EVP_PKEY *key)
{
    PemSigner taken(key);
    RequireRsa2048(key, "the key");
    return taken;
}

void PemSigner::Save(const std::string &dir) const
{
    std::string privatePath = dir + "/private.pem";
    // With mask 077, fopen's default mode 0666 becomes 0600, so the file starts out closed to
    // group and others. The mask is process-wide and is put back before the check below can throw.
    mode_t old = ::umask(077);
    // The x makes fopen fail on an existing file, so an old private key survives and the
    // public.pem beside it is not touched either.
    zuv::UniqueStream privateFile(std::fopen(privatePath.c_str(), "wbx"));
    ::umask(old);
    if (!privateFile.valid()) throw Error("cannot create " + privatePath + " (it must not exist yet)");
    ::fchmod(fileno(privateFile.get()), 0600);
    // The null cipher writes the key unencrypted, so the file mode is what keeps other users out.
    if (PEM_write_PrivateKey(privateFile.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        throw Error("cannot write " + privatePath);
    }
    std::string publicPath = dir + "/public.pem";
    zuv::UniqueStream publicFile = Open(publicPath, "wb");
    if (PEM_write_PUBKEY(publicFile.get(), key_.get()) != 1) throw Error("cannot write " + publicPath);
}

std::string PemSigner::PublicPem() const
{
    Bio bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), key_.get()) != 1) throw Error("cannot write the public key");
    return BioText(bio.get());
}

std::string PemSigner::PrivatePem() const
{
    Bio bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        throw Error("cannot write the private key");
    }
    return BioText(bio.get());
}

Bytes PemSigner::SignMessage(ByteView message, Padding padding, int pssSaltLen) const
{
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX *)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Belongs to `ctx` once the init has set it, so it is not freed separately.
    EVP_PKEY_CTX *pctx = nullptr;
    if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key_.get()) != 1) {
        throw Error("signing failed");
    }
    // Padding parameters go on after the init, which resets them.
    bool ok = padding == Padding::kPss ? EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
                                             EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, pssSaltLen) == 1 &&
                                             EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) == 1
                                       : EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1;
    // The first EVP_DigestSign has no buffer and yields the room needed, 2048 / 8 = 256 bytes; the
    // second signs and sets the length written.
    size_t len = 0;
    if (!ok || EVP_DigestSign(ctx.get(), nullptr, &len, message.data(), message.size()) != 1) {
        throw Error("signing failed");
    }
    Bytes signature(len);
    if (EVP_DigestSign(ctx.get(), signature.data(), &len, message.data(), message.size()) != 1) {
        throw Error("signing failed");
    }
    signature.resize(len);
    return signature;
}

// The padding takes at least 11 of the block's 256 bytes, so a `message` over 245 bytes ends in
// Error.
Bytes PemSigner::PrivateEncrypt(ByteView message) const
{
    std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX *)> ctx(EVP_PKEY_CTX_new(key_.get(), nullptr),
                                                                EVP_PKEY_CTX_free);
    // Signing raw bytes with PKCS#1 v1.5 padding and no digest is the type-1 private-key block.
    size_t len = 0;
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_sign(ctx.get(), nullptr, &len, message.data(), message.size()) != 1) {
        throw Error("private-key encryption failed");
    }
    Bytes block(len);
    if (EVP_PKEY_sign(ctx.get(), block.data(), &len, message.data(), message.size()) != 1) {
        throw Error("private-key encryption failed");
    }
    block.resize(len);
    return block;
}

Bytes RandomBytes(size_t count)
{
    Bytes bytes(count);
    // A zero count gives an empty result without asking the generator.
    if (count > 0 && RAND_bytes(bytes.data(), static_cast<int>(count)) != 1) throw Error("no random bytes");
    return bytes;
}

// Beside RandomBytes, so that the records' layout (zuv_records) links without OpenSSL.
Bytes RecordRandom(std::string_view funcTag, size_t count)
{
    return RecordRandom(funcTag, count, RandomBytes);
}

}  // namespace zuvfactory
