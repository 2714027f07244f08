#include "key_cache.h"

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/pem.h>

#include "common/handle.h"
#include "zuvsim.h"

namespace zuvsim {
namespace {

constexpr int kKeyBits = 2048;

// What tells one version of a key file from the next.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified {};

    bool operator==(const FileIdentity &other) const
    {
        return device == other.device && inode == other.inode && size == other.size &&
               modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
    }
};

// One parse of a key file, never changed once published. A check may still use a key
// that a later parse replaced, and nothing tells when the last such check has ended, so
// every entry and its key stay until the process ends, reachable from the newest.
struct CachedKey {
    std::string path;
    FileIdentity identity;
    EVP_PKEY *key;
    const CachedKey *older;
};

std::atomic<const CachedKey *> g_newest {nullptr};

// Larger than any PEM public key.
constexpr size_t kMaxPemBytes = 64 * 1024;

std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY *)> ParsePem(int fd)
{
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY *)> none(nullptr, EVP_PKEY_free);
    std::string text(kMaxPemBytes + 1, '\0');
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::pread(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return none;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    if (done > kMaxPemBytes) return none;
    std::unique_ptr<BIO, int (*)(BIO *)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(done)), BIO_free);
    if (!bio) return none;
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY *)> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr),
                                                        EVP_PKEY_free);
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA || EVP_PKEY_get_bits(key.get()) != kKeyBits) {
        return none;
    }
    return key;
}

// Publishes the parse of `path` at `identity`; racing parses each publish theirs, and the
// newest wins the next look-up.
EVP_PKEY *Publish(const std::string &path, const FileIdentity &identity,
                  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY *)> parsed)
{
    const CachedKey *newest = g_newest.load(std::memory_order_acquire);
    EVP_PKEY *key = parsed.get();
    // The same key as before (a touched file, another device with the same key) keeps the
    // one already published, so that an entry costs a few bytes.
    if (newest != nullptr && EVP_PKEY_eq(newest->key, key) == 1) key = newest->key;
    auto entry = std::make_unique<CachedKey>(CachedKey {path, identity, key, newest});
    while (!g_newest.compare_exchange_weak(newest, entry.get(), std::memory_order_acq_rel, std::memory_order_acquire)) {
        entry->older = newest;
    }
    if (key == parsed.get()) (void)parsed.release();
    return entry.release()->key;
}

}  // namespace

PublicKey LoadPublicKey(std::string_view relative)
{
    // The newest key serves while its very file is there: the same file and version as
    // the one parsed, which was opened with no link on the way. Anything else is opened
    // that way and parsed.
    std::string path;
    struct stat st {};
    if (StatDeviceName(relative, &st, &path) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    const CachedKey *newest = g_newest.load(std::memory_order_acquire);
    if (newest != nullptr && newest->identity == FileIdentity {st.st_dev, st.st_ino, st.st_size, st.st_mtim} &&
        newest->path == path) {
        return newest->key;
    }
    zuv::UniqueFd fd(OpenDeviceFile(relative, &path));
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    auto parsed = ParsePem(fd.get());
    if (!parsed) return nullptr;
    return Publish(path, FileIdentity {st.st_dev, st.st_ino, st.st_size, st.st_mtim}, std::move(parsed));
}

}  // namespace zuvsim
