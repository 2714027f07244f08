#include "factory/key_files.h"

#include <cerrno>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "common/handle.h"
#include "factory/hex_text.h"
#include "factory/small_file.h"

namespace zuvfactory {
namespace {

constexpr size_t kMaxKeyFileLen = 1 << 16;

using Bio = std::unique_ptr<BIO, int (*)(BIO *)>;
using Key = std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY *)>;

// Reads errno, so call it before anything else can change that.
std::string Reason()
{
    return std::strerror(errno);
}

Bio MemoryBio(const std::string &text)
{
    // The BIO reads the string in place without copying it, so `text` must outlive the BIO.
    Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
    if (!bio) throw Error("out of memory");
    return bio;
}

std::string BioText(BIO *bio)
{
    char *data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    // The data pointer belongs to the BIO; the copy stays valid after the BIO is freed.
    return std::string(data, static_cast<size_t>(len));
}

// The type of the first PEM block, from its "-----BEGIN ...-----" line; empty without one.
std::string PemLabel(const std::string &text)
{
    static constexpr std::string_view kBegin = "-----BEGIN ";
    size_t at = text.find(kBegin);
    if (at == std::string::npos) return "";
    size_t start = at + kBegin.size();
    size_t end = text.find("-----", start);
    // A label over 64 characters counts as none. In "-----BEGIN PUBLIC KEY-----" start is 11 and
    // end is 21, which leaves "PUBLIC KEY".
    if (end == std::string::npos || end - start > 64) return "";
    return text.substr(start, end - start);
}

// Describes a refused key for the error text, for example "RSA-1024" or "EC-256".
std::string KeyKind(EVP_PKEY *key)
{
    int id = EVP_PKEY_get_base_id(key);
    const char *name = id == EVP_PKEY_RSA       ? "RSA"
                       : id == EVP_PKEY_RSA_PSS ? "RSA-PSS"
                       : id == EVP_PKEY_EC      ? "EC"
                       : id == EVP_PKEY_ED25519 ? "Ed25519"
                                                : "unsupported";
    return std::string(name) + "-" + std::to_string(EVP_PKEY_get_bits(key));
}

void RequireRsa2048(EVP_PKEY *key, const std::string &name, const char *what)
{
    // RSA-PSS keys have an id of their own, so they are refused here whatever their size.
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA || EVP_PKEY_get_bits(key) != kKeyBits) {
        throw Error(name + " holds an " + KeyKind(key) + " " + what + "; an RSA-2048 key is needed");
    }
}

// Hands OpenSSL the pass phrase or refuses at once, so that no prompt reaches a terminal.
struct PassphraseRequest {
    // Borrowed from the caller; it must stay alive until the PEM read returns.
    const std::optional<std::string> *passphrase;
    // Tells an encrypted key from a damaged one after the read has failed.
    bool asked = false;
};

int PassphraseCallback(char *buf, int size, int /*rwflag*/, void *data)
{
    auto *request = static_cast<PassphraseRequest *>(data);
    // Set before any refusal, so that LoadPrivateKey sees the request even when no pass phrase was
    // given.
    request->asked = true;
    if (!request->passphrase->has_value()) return -1;
    const std::string &text = **request->passphrase;
    // A pass phrase too long for the buffer is refused, because a shortened one would be a
    // different pass phrase. The returned length delimits the text, so no NUL is added.
    if (text.size() > static_cast<size_t>(size)) return -1;
    text.copy(buf, text.size());
    return static_cast<int>(text.size());
}

// The key with the RSA decoders alone, or nothing: a factory key is RSA, and gathering
// the decoders of every key type costs more than the parse itself.
EVP_PKEY *ParseRsa(const std::string &text, PassphraseRequest &request)
{
    EVP_PKEY *key = nullptr;
    std::unique_ptr<OSSL_DECODER_CTX, void (*)(OSSL_DECODER_CTX *)> ctx(
        OSSL_DECODER_CTX_new_for_pkey(&key, "PEM", nullptr, "RSA", 0, nullptr, nullptr), OSSL_DECODER_CTX_free);
    if (!ctx || OSSL_DECODER_CTX_get_num_decoders(ctx.get()) == 0) return nullptr;
    if (OSSL_DECODER_CTX_set_pem_password_cb(ctx.get(), PassphraseCallback, &request) != 1) return nullptr;
    const auto *data = reinterpret_cast<const unsigned char *>(text.data());
    size_t len = text.size();
    if (OSSL_DECODER_from_data(ctx.get(), &data, &len) != 1) {
        EVP_PKEY_free(key);
        return nullptr;
    }
    return key;
}

bool MakeDirs(const std::string &dir)
{
    if (dir.empty()) return true;
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        errno = ENOTDIR;
        return false;
    }
    size_t slash = dir.find_last_of('/');
    // Parents come first: for "a/b/c" the recursion makes "a", then "a/b". A slash at position 0
    // is the root, which needs no creating.
    if (slash != std::string::npos && slash > 0 && !MakeDirs(dir.substr(0, slash))) return false;
    // EEXIST counts as success because the directory may have appeared since the stat, or been
    // made by the recursion itself, as with "a/b/".
    return ::mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST;
}

void WriteNew(const std::string &path, const std::string &text, mode_t mode)
{
    // O_EXCL makes the existence test and the creation one step, so a file that appears after
    // SaveKeyPair's own check is still not overwritten.
    zuv::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd.valid()) {
        if (errno == EEXIST) throw Error(path + " exists already; a key is never overwritten");
        throw Error("cannot create " + path + ": " + Reason());
    }
    // The umask can remove bits from the mode given to open: under 077, 0644 would become 0600.
    // This sets the exact mode.
    bool ok = ::fchmod(fd.get(), mode) == 0;
    // A write may take only part of the text, so the loop continues from `done`; an interrupted
    // call is repeated without advancing.
    for (size_t done = 0; ok && done < text.size();) {
        ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    ok = ok && ::fsync(fd.get()) == 0;
    // The reason is saved before the close, which can change errno.
    std::string reason = ok ? "" : Reason();
    // Closed here, to see the close fail.
    if (::close(fd.release()) != 0 && ok) {
        ok = false;
        reason = Reason();
    }
    if (!ok) throw Error("cannot write " + path + ": " + reason);
}

}  // namespace

PemSigner LoadPrivateKey(const std::string &path, const std::optional<std::string> &passphrase)
{
    std::string text = ReadSmallFile(path, kMaxKeyFileLen);
    std::string label = PemLabel(text);
    if (label == "PUBLIC KEY" || label == "RSA PUBLIC KEY")
        throw Error(path + " is a public key; signing needs the private key");
    if (label.find("PRIVATE KEY") == std::string::npos) throw Error(path + " is not a PEM private key");
    PassphraseRequest request {&passphrase};
    Key key(ParseRsa(text, request), EVP_PKEY_free);
    if (!key) {
        // Any other key, or a key that does not open: the general parse says which.
        request.asked = false;
        Bio bio = MemoryBio(text);
        key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, PassphraseCallback, &request));
    }
    ERR_clear_error();
    if (!key) {
        if (request.asked && !passphrase) {
            throw Error(path + " is encrypted: give its pass phrase with --passphrase-file FILE or FACDATA_PASSPHRASE");
        }
        if (request.asked) throw Error("cannot decrypt " + path + ": wrong pass phrase");
        throw Error(path + " holds a damaged \"" + label + "\" block");
    }
    RequireRsa2048(key.get(), path, "private key");
    // Parsed once: the signer takes the key as it is.
    return PemSigner::FromKey(key.release());
}

void SaveKeyPair(const PemSigner &signer, const std::string &dir, const std::optional<std::string> &passphrase)
{
    if (!MakeDirs(dir)) throw Error("cannot create the directory " + dir + ": " + Reason());
    std::string privatePath = dir + "/private.pem";
    std::string publicPath = dir + "/public.pem";
    // Both paths are checked before either file is written, so an existing public.pem does not
    // leave a new private key alone beside it. lstat also counts a dangling symbolic link as
    // existing.
    for (const std::string &path : {privatePath, publicPath}) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0) throw Error(path + " exists already; a key is never overwritten");
    }
    std::string plain = signer.PrivatePem();
    std::string text = plain;
    if (passphrase) {
        // The signer gives plain PEM, so the key is parsed back and written again under
        // AES-256-CBC with the pass phrase.
        Bio in = MemoryBio(plain);
        Key key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
        Bio out(BIO_new(BIO_s_mem()), BIO_free);
        auto *pass = reinterpret_cast<const unsigned char *>(passphrase->data());
        if (!key || !out ||
            PEM_write_bio_PrivateKey(out.get(), key.get(), EVP_aes_256_cbc(), pass,
                                     static_cast<int>(passphrase->size()), nullptr, nullptr) != 1) {
            throw Error("cannot encrypt the private key");
        }
        text = BioText(out.get());
    }
    OPENSSL_cleanse(plain.data(), plain.size());
    // The private half goes first, readable by its owner only; the public half can be derived from
    // it if the second write fails.
    WriteNew(privatePath, text, 0600);
    WriteNew(publicPath, signer.PublicPem(), 0644);
}

std::string CheckedPublicPem(const std::string &text, const std::string &name)
{
    if (text.empty()) throw Error(name + " is empty; an RSA-2048 public key in PEM is needed");
    std::string label = PemLabel(text);
    // Tested before the general mismatch below, so that a private key gets the message on how to
    // extract its public half.
    if (label.find("PRIVATE KEY") != std::string::npos) {
        throw Error(name + " is a private key; give the device its public half (facdata getpub --key " + name +
                    " --out public.pem)");
    }
    if (label.empty()) throw Error(name + " is not a PEM file; an RSA-2048 public key in PEM is needed");
    if (label == "RSA PUBLIC KEY") {
        throw Error(name +
                    " holds a PKCS#1 \"RSA PUBLIC KEY\" block; the device takes the \"PUBLIC KEY\" form that "
                    "facdata getpub writes");
    }
    if (label != "PUBLIC KEY") throw Error(name + " holds a PEM block of type \"" + label + "\", not a public key");
    Bio bio = MemoryBio(text);
    Key key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    ERR_clear_error();
    if (!key) throw Error(name + " holds a damaged \"PUBLIC KEY\" block");
    RequireRsa2048(key.get(), name, "public key");
    Bio out(BIO_new(BIO_s_mem()), BIO_free);
    if (!out || PEM_write_bio_PUBKEY(out.get(), key.get()) != 1) throw Error("cannot encode the public key of " + name);
    // Returns a fresh encoding rather than the input, so text around the PEM block is dropped.
    return BioText(out.get());
}

std::string PublicKeyFingerprint(const std::string &publicPem)
{
    Bio bio = MemoryBio(publicPem);
    Key key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    if (!key) throw Error("not a PEM public key");
    unsigned char *der = nullptr;
    // With a null `der`, OpenSSL allocates the buffer itself, and `owned` below takes it over.
    int len = i2d_PUBKEY(key.get(), &der);
    if (len <= 0) throw Error("cannot encode the public key");
    std::unique_ptr<unsigned char, void (*)(unsigned char *)> owned(der, [](unsigned char *p) { OPENSSL_free(p); });
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLen = 0;
    // The hash covers the DER form, so line breaks in the PEM do not matter. SHA-256 gives 32
    // bytes, hence 64 lower-case hex digits.
    if (EVP_Digest(der, static_cast<size_t>(len), digest, &digestLen, EVP_sha256(), nullptr) != 1) {
        throw Error("cannot hash the public key");
    }
    return HexOf(std::span<const uint8_t>(digest, digestLen));
}

}  // namespace zuvfactory
