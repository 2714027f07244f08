#include "crypto.h"

#include <cstdio>

#include <sys/stat.h>

#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

namespace facdata {
namespace {

constexpr int kKeyBits = 2048;
constexpr int kPssSaltLen = 32;

using File = std::unique_ptr<FILE, int (*)(FILE *)>;

File Open(const std::string &path, const char *mode)
{
    File file(std::fopen(path.c_str(), mode), std::fclose);
    if (!file) throw Failure {"cannot open " + path};
    return file;
}

}  // namespace

PrivateKey PrivateKey::Generate()
{
    EVP_PKEY *key = EVP_RSA_gen(kKeyBits);
    if (key == nullptr) throw Failure {"key generation failed"};
    return PrivateKey(key);
}

PrivateKey PrivateKey::Load(const std::string &path)
{
    File file = Open(path, "rb");
    EVP_PKEY *key = PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr);
    if (key == nullptr) throw Failure {path + " is not a PEM private key"};
    PrivateKey loaded(key);
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA || EVP_PKEY_get_bits(key) != kKeyBits) {
        throw Failure {path + " is not an RSA-2048 key"};
    }
    return loaded;
}

void PrivateKey::Save(const std::string &dir) const
{
    std::string privatePath = dir + "/private.pem";
    mode_t old = ::umask(077);
    File privateFile(std::fopen(privatePath.c_str(), "wbx"), std::fclose);
    ::umask(old);
    if (!privateFile) throw Failure {"cannot create " + privatePath + " (it must not exist yet)"};
    ::fchmod(fileno(privateFile.get()), 0600);
    if (PEM_write_PrivateKey(privateFile.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        throw Failure {"cannot write " + privatePath};
    }
    File publicFile = Open(dir + "/public.pem", "wb");
    if (PEM_write_PUBKEY(publicFile.get(), key_.get()) != 1) throw Failure {"cannot write " + dir + "/public.pem"};
}

std::string PrivateKey::PublicPem() const
{
    std::unique_ptr<BIO, int (*)(BIO *)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), key_.get()) != 1) throw Failure {"cannot write the public key"};
    char *data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(len));
}

Bytes PrivateKey::Sign(const Bytes &message, Scheme scheme) const
{
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX *)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_PKEY_CTX *pctx = nullptr;
    if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key_.get()) != 1) {
        throw Failure {"signing failed"};
    }
    bool ok = scheme == Scheme::kPss
                  ? EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
                        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, kPssSaltLen) == 1 &&
                        EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) == 1
                  : EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1;
    size_t len = 0;
    if (!ok || EVP_DigestSign(ctx.get(), nullptr, &len, message.data(), message.size()) != 1) {
        throw Failure {"signing failed"};
    }
    Bytes signature(len);
    if (EVP_DigestSign(ctx.get(), signature.data(), &len, message.data(), message.size()) != 1) {
        throw Failure {"signing failed"};
    }
    signature.resize(len);
    return signature;
}

Bytes PrivateKey::PrivateEncrypt(const Bytes &message) const
{
    std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX *)> ctx(EVP_PKEY_CTX_new(key_.get(), nullptr),
                                                                EVP_PKEY_CTX_free);
    // Signing raw bytes with PKCS#1 v1.5 padding and no digest is the type-1 private-key block.
    size_t len = 0;
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_sign(ctx.get(), nullptr, &len, message.data(), message.size()) != 1) {
        throw Failure {"private-key encryption failed"};
    }
    Bytes block(len);
    if (EVP_PKEY_sign(ctx.get(), block.data(), &len, message.data(), message.size()) != 1) {
        throw Failure {"private-key encryption failed"};
    }
    block.resize(len);
    return block;
}

Bytes RandomBytes(size_t count)
{
    Bytes bytes(count);
    if (count > 0 && RAND_bytes(bytes.data(), static_cast<int>(count)) != 1) throw Failure {"no random bytes"};
    return bytes;
}

std::string HexOf(const Bytes &bytes)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        hex.push_back(kDigits[b >> 4]);
        hex.push_back(kDigits[b & 15]);
    }
    return hex;
}

Bytes BytesOfHex(std::string_view hex)
{
    auto nibble = [&](char c) -> uint8_t {
        if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
        if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
        throw UsageError {"not hexadecimal: " + std::string(hex)};
    };
    if (hex.size() % 2 != 0) throw UsageError {"odd number of hex digits: " + std::string(hex)};
    Bytes bytes;
    for (size_t i = 0; i < hex.size(); i += 2) bytes.push_back(static_cast<uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
    return bytes;
}

}  // namespace facdata
