/*
 * Loads, generates and saves RSA-2048 keys through OpenSSL, signs with them, and converts between
 * bytes and hex. A PEM file is read whole and its first label examined before OpenSSL parses it,
 * so errors can say what the file really holds. A parsed key goes straight into a PublicKey or
 * PrivateKey, whose copies share one EVP_PKEY, and is then checked for type and size. OpenSSL and
 * file errors become Failure, while bad hex is a UsageError.
 */
#include "crypto.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace facdata {
namespace {

// Used both to generate keys and to check loaded ones, so what Generate makes is what Load
// accepts.
constexpr int kKeyBits = 2048;
constexpr int kPssSaltLen = 32;
constexpr size_t kMaxKeyFileLen = 1 << 16;

using Bio = std::unique_ptr<BIO, int (*)(BIO *)>;

// BIO_new_mem_buf does not copy, so `text` must outlive the returned Bio.
Bio MemoryBio(const std::string &text)
{
    Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
    if (!bio) throw Failure {"out of memory"};
    return bio;
}

// The pointer OpenSSL returns belongs to the BIO; copying it into a string lets the text outlive
// the BIO.
std::string BioText(BIO *bio)
{
    char *data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(len));
}

// What a PEM file holds, from its first "-----BEGIN ...-----" line.
std::string PemLabel(const std::string &text)
{
    static constexpr std::string_view kBegin = "-----BEGIN ";
    size_t at = text.find(kBegin);
    if (at == std::string::npos) return "";
    // For "-----BEGIN PUBLIC KEY-----" the label runs from here to the next dashes, giving "PUBLIC
    // KEY". A missing end or a label over 64 characters counts as no PEM at all.
    size_t start = at + kBegin.size();
    size_t end = text.find("-----", start);
    if (end == std::string::npos || end - start > 64) return "";
    return text.substr(start, end - start);
}

// Names a key for error messages, for instance "EC-256".
std::string KeyKind(EVP_PKEY *key)
{
    int id = EVP_PKEY_get_base_id(key);
    std::string name = id == EVP_PKEY_RSA ? "RSA" : id == EVP_PKEY_EC ? "EC" : id == EVP_PKEY_ED25519 ? "Ed25519" : "non-RSA";
    return name + "-" + std::to_string(EVP_PKEY_get_bits(key));
}

void RequireRsa2048(EVP_PKEY *key, const std::string &path, const char *what)
{
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA || EVP_PKEY_get_bits(key) != kKeyBits) {
        throw Failure {path + " holds an " + KeyKind(key) + " " + what + "; an RSA-2048 key is needed"};
    }
}

// Hands OpenSSL the pass phrase, or refuses at once: no prompt ever reaches a terminal.
struct PassphraseRequest {
    // Borrowed from the caller of Load; it needs to live only for the one PEM read.
    const std::optional<std::string> *passphrase;
    bool asked = false;
};

int PassphraseCallback(char *buf, int size, int /*rwflag*/, void *data)
{
    auto *request = static_cast<PassphraseRequest *>(data);
    // Set before any refusal, so that Load can tell an encrypted key from a damaged one.
    request->asked = true;
    // A negative result makes OpenSSL give up on the key.
    if (!request->passphrase->has_value()) return -1;
    const std::string &text = **request->passphrase;
    // A pass phrase longer than OpenSSL's buffer is refused, not cut short. No terminator is
    // written, since the returned length marks the end.
    if (text.size() > static_cast<size_t>(size)) return -1;
    text.copy(buf, text.size());
    return static_cast<int>(text.size());
}

// Creates missing parents first: for "a/b/c" it works back to the nearest existing directory, then
// makes each level on the way out. An empty path counts as present.
bool MakeDirs(const std::string &dir)
{
    if (dir.empty()) return true;
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        // stat succeeded and set no error, so errno is filled in for the message that Save builds.
        errno = ENOTDIR;
        return false;
    }
    size_t slash = dir.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !MakeDirs(dir.substr(0, slash))) return false;
    // EEXIST is accepted because another process may have made the directory meanwhile, and
    // because "out/" is already created as "out" by the recursion.
    return ::mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST;
}

// lstat does not follow links, so a dangling symlink also counts as existing, just as O_EXCL
// treats it.
bool Exists(const std::string &path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::string ReadWholeFile(const std::string &path)
{
    std::unique_ptr<FILE, int (*)(FILE *)> file(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!file) throw Failure {"cannot read " + path + ": " + SystemReason()};
    std::string text;
    char buf[4096];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof(buf), file.get())) > 0) {
        text.append(buf, n);
        // Checked after each chunk, so an endless input stops at most one buffer past 64 KiB.
        if (text.size() > kMaxKeyFileLen) throw Failure {path + " is too large for a key file"};
    }
    // fread returns 0 both at the end and on an error; only ferror tells them apart.
    if (std::ferror(file.get())) throw Failure {"cannot read " + path + ": " + SystemReason()};
    return text;
}

void WriteNewFile(const std::string &path, const std::string &text, unsigned mode)
{
    // O_EXCL makes the existence test and the creation one step, so a file that appears after an
    // earlier check is still not overwritten.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        if (errno == EEXIST) throw Failure {path + " exists already; it is never overwritten"};
        throw Failure {"cannot create " + path + ": " + SystemReason()};
    }
    // From here the FILE owns the descriptor and fclose closes it; only when fdopen fails must it
    // be closed by hand.
    std::unique_ptr<FILE, int (*)(FILE *)> file(::fdopen(fd, "wb"), std::fclose);
    if (!file) {
        ::close(fd);
        throw Failure {"cannot write " + path + ": " + SystemReason()};
    }
    ::fchmod(fd, mode);
    // Flushing here brings write errors such as a full disk out while they can still be thrown.
    if (std::fwrite(text.data(), 1, text.size(), file.get()) != text.size() || std::fflush(file.get()) != 0) {
        throw Failure {"cannot write " + path + ": " + SystemReason()};
    }
}

PublicKey PublicKey::FromPem(const std::string &text, const std::string &path)
{
    if (text.empty()) throw Failure {path + " is empty; an RSA-2048 public key in PEM is needed"};
    std::string label = PemLabel(text);
    // A substring test, so "RSA PRIVATE KEY" and "ENCRYPTED PRIVATE KEY" get the same hint.
    if (label.find("PRIVATE KEY") != std::string::npos) {
        throw Failure {path + " is a private key; give the device its public half (facdata getpub --key " + path +
                       " --out public.pem)"};
    }
    if (label.empty()) throw Failure {path + " is not a PEM file; an RSA-2048 public key in PEM is needed"};
    Bio bio = MemoryBio(text);
    EVP_PKEY *key = nullptr;
    if (label == "PUBLIC KEY") {
        key = PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
    } else if (label == "RSA PUBLIC KEY") {
        throw Failure {path + " holds a PKCS#1 \"RSA PUBLIC KEY\" block; the device takes the \"PUBLIC KEY\" form "
                              "that facdata getpub writes"};
    } else {
        throw Failure {path + " holds a PEM block of type \"" + label + "\", not a public key"};
    }
    // Drops what a failed parse left in OpenSSL's per-thread error queue, so later calls do not
    // find stale errors.
    ERR_clear_error();
    if (key == nullptr) throw Failure {path + " holds a damaged \"" + label + "\" block"};
    // Ownership is taken before the check, so the key is freed if RequireRsa2048 throws.
    PublicKey loaded(key);
    RequireRsa2048(key, path, "public key");
    return loaded;
}

PublicKey PublicKey::Load(const std::string &path)
{
    return FromPem(ReadWholeFile(path), path);
}

std::string PublicKey::Pem() const
{
    Bio bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), key_.get()) != 1) throw Failure {"cannot write the public key"};
    return BioText(bio.get());
}

std::string PublicKey::Fingerprint() const
{
    unsigned char *der = nullptr;
    // With a null `der`, OpenSSL allocates the buffer itself, which is why it must go back through
    // OPENSSL_free.
    int len = i2d_PUBKEY(key_.get(), &der);
    if (len <= 0) throw Failure {"cannot encode the public key"};
    std::unique_ptr<unsigned char, void (*)(unsigned char *)> owned(der, [](unsigned char *p) { OPENSSL_free(p); });
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLen = 0;
    if (EVP_Digest(der, static_cast<size_t>(len), digest, &digestLen, EVP_sha256(), nullptr) != 1) {
        throw Failure {"cannot hash the public key"};
    }
    return HexOf(Bytes(digest, digest + digestLen));
}

PrivateKey PrivateKey::Generate()
{
    EVP_PKEY *key = EVP_RSA_gen(kKeyBits);
    if (key == nullptr) throw Failure {"key generation failed"};
    return PrivateKey(key);
}

PrivateKey PrivateKey::Load(const std::string &path, const std::optional<std::string> &passphrase)
{
    std::string text = ReadWholeFile(path);
    std::string label = PemLabel(text);
    if (label == "PUBLIC KEY" || label == "RSA PUBLIC KEY") throw Failure {path + " is a public key; signing needs the private key"};
    if (label.find("PRIVATE KEY") == std::string::npos) throw Failure {path + " is not a PEM private key"};
    Bio bio = MemoryBio(text);
    PassphraseRequest request {&passphrase};
    EVP_PKEY *key = PEM_read_bio_PrivateKey(bio.get(), nullptr, PassphraseCallback, &request);
    ERR_clear_error();
    if (key == nullptr) {
        // Asked but with nothing to give means the key is encrypted and the user supplied no pass
        // phrase; never asked means the block itself could not be parsed.
        if (request.asked && !passphrase) {
            throw Failure {path + " is encrypted: give its pass phrase with --passphrase-file FILE or FACDATA_PASSPHRASE"};
        }
        if (request.asked) throw Failure {"cannot decrypt " + path + ": wrong pass phrase"};
        throw Failure {path + " holds a damaged \"" + label + "\" block"};
    }
    PrivateKey loaded(key);
    RequireRsa2048(key, path, "private key");
    return loaded;
}

void PrivateKey::Save(const std::string &dir, const std::optional<std::string> &passphrase) const
{
    if (!MakeDirs(dir)) throw Failure {"cannot create the directory " + dir + ": " + SystemReason()};
    std::string privatePath = dir + "/private.pem";
    std::string publicPath = dir + "/public.pem";
    // Both are checked before either is written, so a refusal leaves no half pair.
    for (const std::string &path : {privatePath, publicPath}) {
        if (Exists(path)) throw Failure {path + " exists already; a key is never overwritten"};
    }
    Bio bio(BIO_new(BIO_s_mem()), BIO_free);
    // A null cipher makes OpenSSL write the key unencrypted.
    const EVP_CIPHER *cipher = passphrase ? EVP_aes_256_cbc() : nullptr;
    auto *pass = passphrase ? reinterpret_cast<const unsigned char *>(passphrase->data()) : nullptr;
    int passLen = passphrase ? static_cast<int>(passphrase->size()) : 0;
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key_.get(), cipher, pass, passLen, nullptr, nullptr) != 1) {
        throw Failure {"cannot encode the private key"};
    }
    // The private half is created with mode 0600 from the start, so it is not readable by others
    // even briefly.
    WriteNewFile(privatePath, BioText(bio.get()), 0600);
    WriteNewFile(publicPath, Public().Pem(), 0644);
}

// Passing through PEM yields a separate EVP_PKEY that holds only the public half, so a PublicKey
// never carries private numbers.
PublicKey PrivateKey::Public() const
{
    Bio bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), key_.get()) != 1) throw Failure {"cannot write the public key"};
    EVP_PKEY *key = PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
    if (key == nullptr) throw Failure {"cannot read the public key back"};
    return PublicKey(key);
}

std::optional<std::string> Passphrase(const std::string &file)
{
    if (!file.empty()) {
        std::string text = ReadWholeFile(file);
        // Cuts at the first line break of either kind, so "secret\r\n" gives "secret". An empty
        // first line gives an empty pass phrase, which is not the same as none.
        size_t end = text.find_first_of("\r\n");
        return end == std::string::npos ? text : text.substr(0, end);
    }
    const char *env = std::getenv("FACDATA_PASSPHRASE");
    if (env != nullptr) return std::string(env);
    return std::nullopt;
}

Bytes PrivateKey::Sign(const Bytes &message, Scheme scheme) const
{
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX *)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Owned by `ctx` once set, so it is not freed separately.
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
    // A null output only asks for the largest size, 256 bytes for RSA-2048; the second call signs.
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
    // With no digest set, OpenSSL pads the message as it is, without a DigestInfo. Padding takes
    // at least 11 of the 256 bytes, so a message over 245 bytes ends in a Failure.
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
    // A count of zero skips the call and returns an empty vector.
    if (count > 0 && RAND_bytes(bytes.data(), static_cast<int>(count)) != 1) throw Failure {"no random bytes"};
    return bytes;
}

std::string HexOf(const Bytes &bytes)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        // High half first: 0x2f becomes "2" then "f".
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
        // At most 64 characters of the input are quoted, which keeps the message short.
        throw UsageError {"not hexadecimal: " + std::string(hex.substr(0, 64))};
    };
    // The loop reads digits in pairs, so an odd length would run past the end. Empty input passes
    // and gives no bytes.
    if (hex.size() % 2 != 0) throw UsageError {"odd number of hex digits: " + std::string(hex.substr(0, 64))};
    Bytes bytes;
    // "2F" gives 2 << 4 | 15 = 47.
    for (size_t i = 0; i < hex.size(); i += 2) bytes.push_back(static_cast<uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
    return bytes;
}

}  // namespace facdata
