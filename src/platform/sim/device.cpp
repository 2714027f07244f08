#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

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

// The device folder held open: a descriptor every call opens its file beneath, kept while
// any call still uses it after another took its place.
struct HeldFolder {
    std::string dir;
    UniqueFd fd {-1};
    dev_t device = 0;
    ino_t inode = 0;
};
using Held = std::shared_ptr<const HeldFolder>;

std::mutex g_heldLock;
Held g_held;  // guarded by g_heldLock; null until a device folder could be opened

const char *DirVariable()
{
    const char *dir = std::getenv("ZUV_DEVICE_DIR");
    return dir == nullptr || dir[0] == '\0' ? nullptr : dir;
}

Held OpenHeld(const char *dir)
{
    auto held = std::make_shared<HeldFolder>();
    held->dir = dir;
    held->fd = UniqueFd(::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!held->fd.valid() || ::fstat(held->fd.get(), &st) != 0) return nullptr;
    held->device = st.st_dev;
    held->inode = st.st_ino;
    return held;
}

// The folder ZUV_DEVICE_DIR names, held; `again` opens it anew whatever is held. Nothing
// without a device.
Held Hold(bool again = false)
{
    const char *dir = DirVariable();
    if (dir == nullptr) return nullptr;
    {
        std::lock_guard<std::mutex> lock(g_heldLock);
        if (!again && g_held && g_held->dir == dir) return g_held;
    }
    Held fresh = OpenHeld(dir);
    // The folder given up is closed after the lock, so that the lock is never held across
    // a system call (a fork then would leave it taken in the child).
    Held old;
    {
        std::lock_guard<std::mutex> lock(g_heldLock);
        old = std::exchange(g_held, fresh);
    }
    return fresh;
}

// Whether the folder's name still leads to the folder held.
bool StillNamed(const HeldFolder &held)
{
    struct stat st {};
    return ::stat(held.dir.c_str(), &st) == 0 && st.st_dev == held.device && st.st_ino == held.inode;
}

// `open(root)` beneath the held folder. When it finds nothing and the name now leads to
// another folder (or none), once more beneath a fresh hold. -1 with errno ENOENT when
// there is no device.
template <typename Open>
int InDevice(Open open, std::string *name = nullptr)
{
    Held held = Hold();
    for (int round = 0; round < 2 && held; ++round) {
        int fd = open(held->fd.get());
        int err = errno;
        if (fd >= 0 || err != ENOENT || StillNamed(*held)) {
            if (fd >= 0 && name != nullptr) *name = held->dir;
            errno = err;
            return fd;
        }
        if (round == 0) held = Hold(true);
    }
    errno = ENOENT;
    return -1;
}

// A file that cannot be found: absent on a device, or there is no device.
FileState NotFound()
{
    return DeviceDir() ? FileState::kAbsent : FileState::kNoDevice;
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

int OpenForRead(std::string_view relative)
{
    return InDevice([&](int root) { return OpenBeneath(root, relative, O_RDONLY | O_NONBLOCK | O_NOCTTY); });
}

// Regular files lately read on this thread, held open: a later call on the same name whose
// stat beneath the folder finds the very file held reads it afresh through the held
// descriptor instead of opening it again. A file is held only as opened beneath the folder
// with no link on the way, and the held descriptor keeps its inode from being reused, so
// whatever a stat reaches through a link on the way is served only when it is that very
// file. A file replaced (the services replace by rename) is another inode, opened anew.
constexpr size_t kHeldFiles = 24;

struct HeldFile {
    std::string relative;
    UniqueFd fd {-1};
    dev_t device = 0;
    ino_t inode = 0;
    mode_t type = 0;  // S_IFREG, or S_IFDIR for a folder written in
};

struct ThreadFiles {
    std::array<HeldFile, kHeldFiles> files;
    size_t next = 0;
};

thread_local ThreadFiles t_files;

bool IsHeld(const HeldFile &file, const struct stat &st)
{
    return (st.st_mode & S_IFMT) == file.type && st.st_dev == file.device && st.st_ino == file.inode;
}

// The entry of this thread's table for `relative`, when it is still what the name leads
// to beneath the device folder (`*st` its stat); else nothing, and `*slot` the entry to
// hold it in once opened.
HeldFile *StillHeld(std::string_view relative, struct stat *st, HeldFile **slot)
{
    ThreadFiles &held = t_files;
    for (HeldFile &file : held.files) {
        if (!file.fd.valid() || file.relative != relative) continue;
        *slot = &file;
        Held folder = Hold();
        bool same = folder && ::fstatat(folder->fd.get(), file.relative.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0 &&
                    IsHeld(file, *st);
        return same ? &file : nullptr;
    }
    *slot = &held.files[held.next++ % kHeldFiles];
    return nullptr;
}

int Keep(HeldFile &slot, std::string_view relative, UniqueFd fd, const struct stat &st)
{
    slot.relative = relative;
    slot.device = st.st_dev;
    slot.inode = st.st_ino;
    slot.type = st.st_mode & S_IFMT;
    slot.fd = std::move(fd);
    return slot.fd.get();
}

// A descriptor to read `relative` through, with the file's stat: held for this thread when
// the file is regular, else owned by `*owned`. -1 with errno set as OpenBeneath sets it.
int ReadableFile(std::string_view relative, struct stat *st, UniqueFd *owned)
{
    HeldFile *slot = nullptr;
    if (HeldFile *file = StillHeld(relative, st, &slot)) return file->fd.get();
    UniqueFd fd(OpenForRead(relative));
    if (!fd.valid()) return -1;
    if (::fstat(fd.get(), st) != 0) return -1;
    if (!S_ISREG(st->st_mode)) {
        *owned = std::move(fd);
        return owned->get();
    }
    return Keep(*slot, relative, std::move(fd), *st);
}

bool BadName(std::string_view name)
{
    return name.empty() || name == "." || name == "..";
}

// The folder `folder` beneath `root` ("" for `root` itself) in one open; made first, with
// the folders on the way, when missing and `make` asks for it. Never through a link.
int OpenFolder(int root, std::string_view folder, bool make)
{
    if (folder.empty()) return ::fcntl(root, F_DUPFD_CLOEXEC, 0);
    int fd = OpenBeneath(root, folder, O_RDONLY | O_DIRECTORY);
    if (fd >= 0 || errno != ENOENT || !make) return fd;
    size_t slash = folder.find_last_of('/');
    std::string_view name = slash == std::string_view::npos ? folder : folder.substr(slash + 1);
    if (BadName(name)) {
        errno = EXDEV;
        return -1;
    }
    UniqueFd parent(
        OpenFolder(root, slash == std::string_view::npos ? std::string_view() : folder.substr(0, slash), true));
    if (!parent.valid()) return -1;
    std::string leaf(name);
    if (::mkdirat(parent.get(), leaf.c_str(), 0755) != 0 && errno != EEXIST) return -1;
    return ::openat(parent.get(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Writes `data` to a new temporary file beside `name` in `dir` and renames it into place,
// durable when it returns.
bool ReplaceIn(int dir, const std::string &name, const uint8_t *data, size_t length)
{
    // "<name>.tmp" and six characters, as the tool names its own temporary files.
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string temp;
    UniqueFd fd(-1);
    for (int tries = 0; tries < 64 && fd.get() < 0; ++tries) {
        uint8_t random[6] {};
        if (::getrandom(random, sizeof(random), 0) != static_cast<ssize_t>(sizeof(random))) return false;
        temp = name + ".tmp";
        for (uint8_t byte : random) temp += kAlphabet[byte % (sizeof(kAlphabet) - 1)];
        fd = UniqueFd(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (fd.get() < 0 && errno != EEXIST) return false;
    }
    if (fd.get() < 0) return false;
    bool ok = WriteAll(fd.get(), data, length) && ::fchmod(fd.get(), 0644) == 0 && ::fsync(fd.get()) == 0;
    ok = ::close(fd.release()) == 0 && ok;
    if (!ok || ::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
        ::unlinkat(dir, temp.c_str(), 0);
        return false;
    }
    (void)::fsync(dir);
    return true;
}

// The sub folder `folder` of the device to write in, held for this thread as files are
// (served while a stat finds that very folder), else opened beneath the device folder and
// made first when missing and `make` asks for it. The descriptor stays this thread's: it
// serves until the thread's next call. -1 with errno set.
int WritableFolder(std::string_view folder, bool make)
{
    struct stat st {};
    HeldFile *slot = nullptr;
    if (HeldFile *held = StillHeld(folder, &st, &slot)) return held->fd.get();
    UniqueFd fd(InDevice([&](int root) { return OpenFolder(root, folder, make); }));
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return -1;
    return Keep(*slot, folder, std::move(fd), st);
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

int OpenDeviceFile(std::string_view relative, std::string *name)
{
    int fd = InDevice([&](int root) { return OpenBeneath(root, relative, O_RDONLY | O_NONBLOCK | O_NOCTTY); }, name);
    if (fd >= 0 && name != nullptr) {
        name->push_back('/');
        name->append(relative);
    }
    return fd;
}

int StatDeviceName(std::string_view relative, struct stat *st, std::string *name)
{
    const std::string path(relative);
    int got = InDevice([&](int root) { return ::fstatat(root, path.c_str(), st, AT_SYMLINK_NOFOLLOW); }, name);
    if (got == 0 && name != nullptr) {
        name->push_back('/');
        name->append(relative);
    }
    return got;
}

FileState StatDeviceFile(std::string_view relative, uint64_t *size)
{
    struct stat st {};
    UniqueFd owned(-1);
    int fd = ReadableFile(relative, &st, &owned);
    if (fd < 0 && errno == EACCES) {
        // A file this process may not read still has a size.
        owned = UniqueFd(InDevice([&](int root) { return OpenBeneath(root, relative, O_PATH); }));
        fd = owned.get();
        if (fd >= 0 && ::fstat(fd, &st) != 0) return FileState::kFailed;
    }
    if (fd < 0) return OpenFailed();
    if (!S_ISREG(st.st_mode)) return FileState::kAbsent;
    *size = static_cast<uint64_t>(st.st_size);
    return FileState::kFound;
}

FileState ReadDeviceFile(std::string_view relative, uint8_t *buf, size_t length, size_t *got)
{
    struct stat st {};
    UniqueFd owned(-1);
    int fd = ReadableFile(relative, &st, &owned);
    if (fd < 0) return OpenFailed();
    ssize_t n = ReadUpTo(fd, buf, length);
    if (n < 0) return NotRegular(errno) ? FileState::kAbsent : FileState::kFailed;
    *got = static_cast<size_t>(n);
    return FileState::kFound;
}

FileState ReadDeviceFile(std::string_view relative, std::vector<uint8_t> &bytes, size_t limit)
{
    struct stat st {};
    UniqueFd owned(-1);
    int fd = ReadableFile(relative, &st, &owned);
    if (fd < 0) return OpenFailed();
    // One byte more than allowed, so that a file over the limit shows as such.
    constexpr size_t kFirstRead = 4096;
    bytes.resize(limit < kFirstRead ? limit + 1 : kFirstRead);
    size_t done = 0;
    while (true) {
        size_t want = bytes.size() - done;
        ssize_t n = ReadUpTo(fd, bytes.data() + done, want, done);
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

bool WriteOrEmpty(std::string_view relative, const uint8_t *data, size_t length)
{
    size_t slash = relative.find_last_of('/');
    std::string_view folder = slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash);
    std::string name(slash == std::string_view::npos ? relative : relative.substr(slash + 1));
    if (BadName(name)) return false;
    // An emptied item makes no folder: with none there, there is nothing to remove.
    int dir = WritableFolder(folder, length != 0);
    if (dir < 0) return length == 0 && errno == ENOENT && DeviceDir();
    // A link or a special file in the item's place is no item to replace.
    struct stat st {};
    bool empty = false;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return false;
        empty = true;
    } else if (!S_ISREG(st.st_mode)) {
        return false;
    }
    if (length != 0) return ReplaceIn(dir, name, data, length);
    if (empty) return true;
    if (::unlinkat(dir, name.c_str(), 0) != 0) return errno == ENOENT;
    (void)::fsync(dir);
    return true;
}

}  // namespace zuvsim
