#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/beneath.h"
#include "common/handle.h"
#include "zuvsim.h"

namespace zuvsim {
namespace {

using zuv::OpenBeneath;
using zuv::UniqueFd;

bool WriteAll(int fd, const uint8_t *data, size_t length)
{
    while (length > 0) {
        ssize_t n = ::write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Reads up to `length` bytes from the start; the count read, or -1. A regular file reads
// short only at its end, so a short read ends the loop without one more call to see it.
ssize_t ReadUpTo(int fd, uint8_t *buf, size_t length, size_t from = 0)
{
    size_t done = 0;
    while (done < length) {
        size_t want = length - done;
        ssize_t n = ::pread(fd, buf + done, want, static_cast<off_t>(from + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        done += static_cast<size_t>(n);
        if (static_cast<size_t>(n) < want) break;
    }
    return static_cast<ssize_t>(done);
}

// A file that cannot be found: absent on a device, or there is no device.
FileState NotFound()
{
    return DeviceDir() ? FileState::kAbsent : FileState::kNoDevice;
}

// The device folder and the part of `path` beneath it. Paths handed out by DevicePath and
// DeviceFilePath always lie beneath it; anything else names no device file.
struct Beneath {
    UniqueFd root;
    std::string relative;
};

std::optional<Beneath> SplitDevicePath(const std::string &path)
{
    const char *dir = std::getenv("ZUV_DEVICE_DIR");
    if (dir == nullptr || dir[0] == '\0') return std::nullopt;
    std::string prefix = std::string(dir) + "/";
    if (path.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    UniqueFd root(::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) return std::nullopt;
    return Beneath {std::move(root), path.substr(prefix.size())};
}

// Opens a device file without following a link inside the device. -1 with errno ENOENT
// when there is no device to hold it.
int OpenInDevice(const std::string &path, int flags)
{
    auto beneath = SplitDevicePath(path);
    if (!beneath) {
        errno = ENOENT;
        return -1;
    }
    return OpenBeneath(beneath->root.get(), beneath->relative, flags);
}

// Opens a device file for reading. Non-blocking, so that a FIFO in its place cannot hang
// the caller; reading one, or a directory, fails as not a regular file.
int OpenDeviceFile(const std::string &path)
{
    return OpenInDevice(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
}

// A failed open: a link inside the device is a failure, not an absent file.
FileState OpenFailed()
{
    return errno == ELOOP || errno == EXDEV ? FileState::kFailed : NotFound();
}

bool NotRegular(int err)
{
    return err == EISDIR || err == ESPIPE || err == EAGAIN || err == EINVAL;
}

// The folder `relative` of the device, made when missing, never through a link.
int OpenFolderMade(int root, const std::string &relative)
{
    if (relative.empty()) return ::fcntl(root, F_DUPFD_CLOEXEC, 0);
    size_t slash = relative.find_last_of('/');
    UniqueFd parent(OpenFolderMade(root, slash == std::string::npos ? std::string() : relative.substr(0, slash)));
    if (parent.get() < 0) return -1;
    std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") {
        errno = EXDEV;
        return -1;
    }
    if (::mkdirat(parent.get(), name.c_str(), 0755) != 0 && errno != EEXIST) return -1;
    return ::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Without a device every service call fails; say why once, rather than leave only the
// callers' own failure lines.
std::atomic<bool> g_sayMissing {true};

void SayOnce(const std::string &text)
{
    static std::atomic<bool> said {false};
    if (!g_sayMissing.load(std::memory_order_relaxed) || said.exchange(true)) return;
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    (void)n;
}

}  // namespace

void SayMissingDevice(bool on)
{
    g_sayMissing.store(on, std::memory_order_relaxed);
}

std::optional<std::string> DeviceDir()
{
    const char *dir = std::getenv("ZUV_DEVICE_DIR");
    if (dir == nullptr || dir[0] == '\0') {
        SayOnce("zuvsim: ZUV_DEVICE_DIR is not set, so every platform call fails\n");
        return std::nullopt;
    }
    struct stat st {};
    if (::stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
        SayOnce("zuvsim: ZUV_DEVICE_DIR names no directory (" + std::string(dir) + "), so every platform call fails\n");
        return std::nullopt;
    }
    return std::string(dir);
}

std::optional<std::string> DevicePath(std::string_view relative)
{
    auto dir = DeviceDir();
    if (!dir) return std::nullopt;
    dir->push_back('/');
    dir->append(relative);
    return dir;
}

std::optional<std::string> DeviceFilePath(std::string_view relative)
{
    const char *dir = std::getenv("ZUV_DEVICE_DIR");
    // DeviceDir says once why every call fails.
    if (dir == nullptr || dir[0] == '\0') return DeviceDir();
    std::string path(dir);
    path.push_back('/');
    path.append(relative);
    return path;
}

FileState StatDeviceFile(const std::string &path, uint64_t *size)
{
    UniqueFd fd(OpenInDevice(path, O_PATH));
    if (fd.get() < 0) return OpenFailed();
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return FileState::kFailed;
    if (!S_ISREG(st.st_mode)) return FileState::kAbsent;
    *size = static_cast<uint64_t>(st.st_size);
    return FileState::kFound;
}

FileState ReadDeviceFile(const std::string &path, uint8_t *buf, size_t length, size_t *got)
{
    UniqueFd fd(OpenDeviceFile(path));
    if (fd.get() < 0) return OpenFailed();
    ssize_t n = ReadUpTo(fd.get(), buf, length);
    if (n < 0) return NotRegular(errno) ? FileState::kAbsent : FileState::kFailed;
    *got = static_cast<size_t>(n);
    return FileState::kFound;
}

FileState ReadDeviceFile(const std::string &path, std::vector<uint8_t> &bytes, size_t limit)
{
    UniqueFd fd(OpenDeviceFile(path));
    if (fd.get() < 0) return OpenFailed();
    // One byte more than allowed, so that a file over the limit shows as such.
    constexpr size_t kFirstRead = 4096;
    bytes.resize(limit < kFirstRead ? limit + 1 : kFirstRead);
    size_t done = 0;
    while (true) {
        size_t want = bytes.size() - done;
        ssize_t n = ReadUpTo(fd.get(), bytes.data() + done, want, done);
        if (n < 0) return NotRegular(errno) ? FileState::kAbsent : FileState::kFailed;
        done += static_cast<size_t>(n);
        if (done > limit) return FileState::kFailed;
        if (static_cast<size_t>(n) < want) break;
        bytes.resize(std::min(bytes.size() * 2, limit + 1));
    }
    bytes.resize(done);
    return FileState::kFound;
}

std::optional<int64_t> ParseDecimal(const std::vector<uint8_t> &bytes)
{
    std::string text(bytes.begin(), bytes.end());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    if (text.empty()) return std::nullopt;
    char *end = nullptr;
    errno = 0;
    long long value = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || end == nullptr || *end != '\0') return std::nullopt;
    return static_cast<int64_t>(value);
}

bool WriteFileAtomic(const std::string &path, const uint8_t *data, size_t length)
{
    auto beneath = SplitDevicePath(path);
    if (!beneath) return false;
    size_t slash = beneath->relative.find_last_of('/');
    std::string folder = slash == std::string::npos ? std::string() : beneath->relative.substr(0, slash);
    std::string name = slash == std::string::npos ? beneath->relative : beneath->relative.substr(slash + 1);
    UniqueFd dir(OpenFolderMade(beneath->root.get(), folder));
    if (dir.get() < 0 || name.empty() || name == "." || name == "..") return false;
    // "<name>.tmp" and six characters, as the tool names its own temporary files.
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string temp;
    UniqueFd fd(-1);
    for (int tries = 0; tries < 64 && fd.get() < 0; ++tries) {
        uint8_t random[6] {};
        if (::getrandom(random, sizeof(random), 0) != static_cast<ssize_t>(sizeof(random))) return false;
        temp = name + ".tmp";
        for (uint8_t byte : random) temp += kAlphabet[byte % (sizeof(kAlphabet) - 1)];
        fd = UniqueFd(::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (fd.get() < 0 && errno != EEXIST) return false;
    }
    if (fd.get() < 0) return false;
    bool ok = WriteAll(fd.get(), data, length) && ::fchmod(fd.get(), 0644) == 0 && ::fsync(fd.get()) == 0;
    ok = ::close(fd.release()) == 0 && ok;
    if (!ok || ::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0) {
        ::unlinkat(dir.get(), temp.c_str(), 0);
        return false;
    }
    (void)::fsync(dir.get());
    return true;
}

namespace {

// What is at an item's place: its folder (held open) and whether a regular file, nothing
// or something else (a link, a folder, a FIFO) is there.
enum class Place { kRegular, kEmpty, kOther };

struct ItemPlace {
    UniqueFd folder {-1};
    std::string name;
    Place place = Place::kOther;
};

std::optional<ItemPlace> LookAt(const std::string &path)
{
    auto beneath = SplitDevicePath(path);
    if (!beneath) return std::nullopt;
    size_t slash = beneath->relative.find_last_of('/');
    ItemPlace at;
    at.name = slash == std::string::npos ? beneath->relative : beneath->relative.substr(slash + 1);
    if (at.name.empty() || at.name == "." || at.name == "..") return std::nullopt;
    at.folder =
        UniqueFd(slash == std::string::npos
                     ? ::fcntl(beneath->root.get(), F_DUPFD_CLOEXEC, 0)
                     : OpenBeneath(beneath->root.get(), beneath->relative.substr(0, slash), O_RDONLY | O_DIRECTORY));
    struct stat st {};
    if (at.folder.get() < 0) {
        if (errno != ENOENT) return std::nullopt;
        at.place = Place::kEmpty;
    } else if (::fstatat(at.folder.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return std::nullopt;
        at.place = Place::kEmpty;
    } else {
        at.place = S_ISREG(st.st_mode) ? Place::kRegular : Place::kOther;
    }
    return at;
}

}  // namespace

bool RemoveFile(const std::string &path)
{
    auto at = LookAt(path);
    if (!at || at->place == Place::kOther) return false;
    if (at->place == Place::kEmpty) return true;
    if (::unlinkat(at->folder.get(), at->name.c_str(), 0) != 0) return errno == ENOENT;
    (void)::fsync(at->folder.get());
    return true;
}

bool WriteOrEmpty(const std::string &path, const uint8_t *data, size_t length)
{
    if (length == 0) return RemoveFile(path);
    // A link or a special file in the item's place is no item to replace.
    auto at = LookAt(path);
    if (!at || at->place == Place::kOther) return false;
    return WriteFileAtomic(path, data, length);
}

}  // namespace zuvsim
