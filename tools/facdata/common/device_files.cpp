#include "facdata/common/device_files.h"

#include <algorithm>
#include <cerrno>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/beneath.h"
#include "facdata/common/errors.h"

namespace facdata {
namespace {

constexpr std::string_view kTempMark = ".tmp";
constexpr size_t kTempSuffixLen = 6;
// The folders of a device; what is in them is an item, a setting or a key.
constexpr const char *kSubFolders[] = {"oeminfo", "nv", "security"};
// The device folder's own files.
constexpr const char *kTopFiles[] = {"parameters", "facdata.journal", "facdata.lock"};

zuv::UniqueDir OpenDir(int folder)
{
    zuv::UniqueFd fd(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
    zuv::UniqueDir dir(fd.valid() ? ::fdopendir(fd.get()) : nullptr);
    // The stream owns the descriptor once it is open.
    if (dir.valid()) (void)fd.release();
    return dir;
}

// What a file of the device is to be, for refusals.
const char *WhatFile(std::string_view relative)
{
    if (relative == "facdata.journal") return "a journal file";
    if (relative == "facdata.lock") return "a lock file";
    return "an item file";
}

}  // namespace

bool IsTempName(std::string_view name)
{
    if (name.size() <= kTempMark.size() + kTempSuffixLen) return false;
    return name.substr(name.size() - kTempSuffixLen - kTempMark.size(), kTempMark.size()) == kTempMark;
}

std::string KindOf(mode_t mode)
{
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISREG(mode)) return "a regular file";
    return "a file of an unknown type";
}

DeviceFolder::DeviceFolder(std::string dir)
    : dir_(std::move(dir)), fd_(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
{
    if (!fd_.valid()) throw Failure {"cannot open the device folder " + dir_ + ": " + SystemReason()};
}

std::string DeviceFolder::Name(std::string_view relative) const
{
    return relative.empty() ? dir_ : dir_ + "/" + std::string(relative);
}

namespace {

// Why `relative` could not be opened beneath `root`: the first component that is a link
// or not a directory, or the last that is not a regular file.
[[noreturn]] void RefuseOpen(const DeviceFolder &device, std::string_view relative, const char *what, int err)
{
    std::string reason = SystemReason();
    if (err == EXDEV) throw Failure {device.Name(relative) + " names no file inside the device"};
    for (size_t end = 0; end != std::string_view::npos;) {
        end = relative.find('/', end + 1);
        std::string prefix(relative.substr(0, end));
        struct stat st {};
        if (::fstatat(device.Fd(), prefix.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) break;
        bool last = end == std::string_view::npos;
        if (S_ISLNK(st.st_mode)) {
            throw Failure {device.Name(prefix) + " is a symbolic link: nothing inside a device may be a link"};
        }
        if (!last && !S_ISDIR(st.st_mode)) {
            throw Failure {device.Name(prefix) + " is " + KindOf(st.st_mode) + ", not a folder of the device"};
        }
        if (last && !S_ISREG(st.st_mode))
            throw Failure {device.Name(prefix) + " is " + KindOf(st.st_mode) + ", not " + what};
    }
    throw Failure {"cannot open " + device.Name(relative) + ": " + reason};
}

}  // namespace

std::optional<Bytes> DeviceFolder::Read(std::string_view relative, size_t limit) const
{
    const char *what = WhatFile(relative);
    // Non-blocking, so that a FIFO cannot hang the run before fstat shows what it is.
    zuv::UniqueFd fd(zuv::OpenBeneath(Fd(), relative, O_RDONLY | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid()) {
        if (errno == ENOENT) return std::nullopt;
        RefuseOpen(*this, relative, what, errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw Failure {"cannot read " + Name(relative) + ": " + SystemReason()};
    if (!S_ISREG(st.st_mode)) throw Failure {Name(relative) + " is " + KindOf(st.st_mode) + ", not " + what};
    // One byte more than allowed, so that a file over the bound shows as such.
    Bytes bytes(std::min(static_cast<size_t>(st.st_size), limit) + 1);
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Failure {"cannot read " + Name(relative) + ": " + SystemReason()};
        if (n == 0) break;
        done += static_cast<size_t>(n);
        if (done == bytes.size() && done <= limit) bytes.resize(std::min(bytes.size() * 2, limit + 1));
    }
    if (done > limit) {
        throw Failure {Name(relative) + " holds more than " + std::to_string(limit) + " bytes, more than " + what +
                       " can"};
    }
    bytes.resize(done);
    return bytes;
}

zuv::UniqueFd DeviceFolder::OpenFolder(std::string_view folder, bool create) const
{
    if (folder.empty()) return zuv::UniqueFd(::fcntl(Fd(), F_DUPFD_CLOEXEC, 0));
    std::string name(folder);
    if (create && ::mkdirat(Fd(), name.c_str(), 0755) != 0 && errno != EEXIST) {
        throw Failure {"cannot create " + Name(folder) + ": " + SystemReason()};
    }
    zuv::UniqueFd fd(::openat(Fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.valid()) return fd;
    if (errno == ENOENT) return fd;
    int err = errno;
    struct stat st {};
    if (::fstatat(Fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        throw Failure {Name(folder) + " is a symbolic link: nothing inside a device may be a link"};
    }
    if (::fstatat(Fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
        throw Failure {Name(folder) + " is " + KindOf(st.st_mode) + ", not a folder of the device"};
    }
    errno = err;
    throw Failure {"cannot open " + Name(folder) + ": " + SystemReason()};
}

bool DeviceFolder::Exists(std::string_view relative) const
{
    size_t slash = relative.rfind('/');
    std::string_view folder = slash == std::string_view::npos ? std::string_view {} : relative.substr(0, slash);
    std::string leaf(slash == std::string_view::npos ? relative : relative.substr(slash + 1));
    zuv::UniqueFd at = OpenFolder(folder);
    struct stat st {};
    return at.valid() && ::fstatat(at.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

std::vector<std::string> DeviceFolder::Entries(std::string_view folder) const
{
    std::vector<std::string> names;
    zuv::UniqueFd at = OpenFolder(folder);
    if (!at.valid()) return names;
    auto dir = OpenDir(at.get());
    if (!dir.valid()) throw Failure {"cannot list " + Name(folder) + ": " + SystemReason()};
    while (dirent *entry = ::readdir(dir.get())) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    return names;
}

void DeviceFolder::CheckEntries() const
{
    auto check = [&](int at, const std::string &relative, const std::string &name) {
        struct stat st {};
        if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
        if (S_ISREG(st.st_mode)) {
            // The library would be asked to read it all; nothing of a device is that large.
            bool item = name != "facdata.journal" && name != "facdata.lock";
            if (item && static_cast<uint64_t>(st.st_size) > kMaxItemBytes) {
                throw Failure {Name(relative) + " holds more than " + std::to_string(kMaxItemBytes) +
                               " bytes, more than an item file can"};
            }
            return;
        }
        if (S_ISLNK(st.st_mode))
            throw Failure {Name(relative) + " is a symbolic link: nothing inside a device may be a link"};
        throw Failure {Name(relative) + " is " + KindOf(st.st_mode) + ", not " + WhatFile(relative)};
    };
    for (const char *name : kTopFiles) check(Fd(), name, name);
    for (const char *folder : kSubFolders) {
        zuv::UniqueFd at = OpenFolder(folder);
        if (!at.valid()) continue;
        for (const std::string &name : Entries(folder)) {
            if (!IsTempName(name)) check(at.get(), std::string(folder) + "/" + name, name);
        }
    }
}

namespace {

// Tries at a free temporary name before giving up.
constexpr int kTempNameTries = 64;

}  // namespace

std::pair<std::string, std::string> SplitPath(const std::string &relative)
{
    size_t slash = relative.find_last_of('/');
    if (slash == std::string::npos) return {"", relative};
    return {relative.substr(0, slash), relative.substr(slash + 1)};
}

namespace {

bool WriteAll(int fd, const Bytes &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Six characters for a temporary name, from the kernel's random source.
std::string TempSuffix()
{
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    uint8_t random[kTempSuffixLen] {};
    if (::getrandom(random, sizeof(random), 0) != static_cast<ssize_t>(sizeof(random)))
        throw Failure {"no random bytes for a temporary name: " + SystemReason()};
    std::string suffix;
    for (uint8_t byte : random) suffix += kAlphabet[byte % (sizeof(kAlphabet) - 1)];
    return suffix;
}

}  // namespace

TempFile::~TempFile()
{
    if (!temp.empty() && folder.valid()) ::unlinkat(folder.get(), temp.c_str(), 0);
}

void TempFile::Sync()
{
    bool ok = ::fsync(fd.get()) == 0;
    ok = ::close(fd.release()) == 0 && ok;
    if (!ok) throw Failure {"cannot write " + target + ": " + SystemReason()};
}

bool TempFile::Rename()
{
    if (::renameat(folder.get(), temp.c_str(), folder.get(), name.c_str()) != 0) return false;
    temp.clear();
    return true;
}

TempFile CreateTemp(const DeviceFolder &device, const std::string &relative, const Bytes &bytes, mode_t mode)
{
    auto [folder, name] = SplitPath(relative);
    TempFile temp;
    temp.target = device.Name(relative);
    temp.name = name;
    temp.folder = device.OpenFolder(folder, true);
    if (!temp.folder.valid()) throw Failure {"cannot create " + device.Name(folder) + ": " + SystemReason()};
    for (int tries = 0; tries < kTempNameTries; ++tries) {
        std::string candidate = name + ".tmp" + TempSuffix();
        zuv::UniqueFd fd(
            ::openat(temp.folder.get(), candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!fd.valid() && errno == EEXIST) continue;
        if (!fd.valid()) break;
        temp.fd = std::move(fd);
        temp.temp = candidate;
        break;
    }
    if (!temp.fd.valid()) throw Failure {"cannot write " + temp.target + ": " + SystemReason()};
    // The mode asked for, whatever the run's umask.
    if (!WriteAll(temp.fd.get(), bytes) || ::fchmod(temp.fd.get(), mode) != 0) {
        throw Failure {"cannot write " + temp.target + ": " + SystemReason()};
    }
    return temp;
}

void SyncFolder(const DeviceFolder &device, const std::string &folder)
{
    zuv::UniqueFd fd = device.OpenFolder(folder);
    if (!fd.valid() || ::fsync(fd.get()) != 0)
        throw Failure {"cannot sync " + device.Name(folder) + ": " + SystemReason()};
}

bool RemoveIfThere(const DeviceFolder &device, const std::string &relative)
{
    auto [folder, name] = SplitPath(relative);
    zuv::UniqueFd at = device.OpenFolder(folder);
    if (!at.valid()) return errno == ENOENT;
    return ::unlinkat(at.get(), name.c_str(), 0) == 0 || errno == ENOENT;
}

void Remove(const DeviceFolder &device, const std::string &relative)
{
    if (!RemoveIfThere(device, relative))
        throw Failure {"cannot remove " + device.Name(relative) + ": " + SystemReason()};
}

void PutFile(const DeviceFolder &folder, const std::string &relative, const std::optional<Bytes> &contents, mode_t mode)
{
    if (contents) {
        TempFile temp = CreateTemp(folder, relative, *contents, mode);
        temp.Sync();
        if (!temp.Rename()) throw Failure {"cannot replace " + temp.target + ": " + SystemReason()};
    } else {
        Remove(folder, relative);
    }
    SyncFolder(folder, SplitPath(relative).first);
}

}  // namespace facdata
