#include "key_cache.h"

#include <cstdio>
#include <mutex>

#include <sys/stat.h>

#include <openssl/pem.h>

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

struct CachedKey {
    std::string path;
    FileIdentity identity;
    PublicKey key;
};

std::mutex g_lock;
CachedKey g_cached;

PublicKey ParsePem(const std::string &path)
{
    std::unique_ptr<FILE, int (*)(FILE *)> file(std::fopen(path.c_str(), "rbe"), std::fclose);
    if (!file) return nullptr;
    PublicKey key(PEM_read_PUBKEY(file.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA || EVP_PKEY_get_bits(key.get()) != kKeyBits) {
        return nullptr;
    }
    return key;
}

}  // namespace

PublicKey LoadPublicKey(const std::string &path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    FileIdentity identity {st.st_dev, st.st_ino, st.st_size, st.st_mtim};
    std::lock_guard<std::mutex> lock(g_lock);
    if (g_cached.key && g_cached.path == path && g_cached.identity == identity) return g_cached.key;
    PublicKey key = ParsePem(path);
    if (key) {
        g_cached = CachedKey {path, identity, key};
    } else {
        g_cached = CachedKey {};
    }
    return key;
}

}  // namespace zuvsim
