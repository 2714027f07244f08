#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zuvsim.h"

namespace zuvsim {
namespace {

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { if (fd_ >= 0) ::close(fd_); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    int release() { int fd = fd_; fd_ = -1; return fd; }
private:
    int fd_;
};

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

// Opens a device file for reading. Non-blocking, so that a FIFO in its place cannot hang
// the caller; reading one, or a directory, fails as not a regular file.
int OpenDeviceFile(const std::string &path)
{
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
}

bool NotRegular(int err)
{
    return err == EISDIR || err == ESPIPE || err == EAGAIN || err == EINVAL;
}

bool MakeDirs(const std::string &dir)
{
    if (dir.empty()) return true;
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    size_t slash = dir.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !MakeDirs(dir.substr(0, slash))) return false;
    return ::mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST;
}

// Without a device every service call fails; say why once, rather than leave only the
// callers' own failure lines.
void SayOnce(const std::string &text)
{
    static std::atomic<bool> said {false};
    if (said.exchange(true)) return;
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    (void)n;
}

}  // namespace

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
    if (dir == nullptr || dir[0] == '\0') return std::nullopt;
    std::string path(dir);
    path.push_back('/');
    path.append(relative);
    return path;
}

FileState StatDeviceFile(const std::string &path, uint64_t *size)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return NotFound();
    if (!S_ISREG(st.st_mode)) return FileState::kAbsent;
    *size = static_cast<uint64_t>(st.st_size);
    return FileState::kFound;
}

FileState ReadDeviceFile(const std::string &path, uint8_t *buf, size_t length, size_t *got)
{
    Fd fd(OpenDeviceFile(path));
    if (fd.get() < 0) return NotFound();
    ssize_t n = ReadUpTo(fd.get(), buf, length);
    if (n < 0) return NotRegular(errno) ? FileState::kAbsent : FileState::kFailed;
    *got = static_cast<size_t>(n);
    return FileState::kFound;
}

FileState ReadDeviceFile(const std::string &path, std::vector<uint8_t> &bytes, size_t limit)
{
    Fd fd(OpenDeviceFile(path));
    if (fd.get() < 0) return NotFound();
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
    size_t slash = path.find_last_of('/');
    std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
    if (!MakeDirs(dir)) return false;
    std::string temp = path + ".tmpXXXXXX";
    Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (fd.get() < 0) return false;
    bool ok = WriteAll(fd.get(), data, length) && ::fchmod(fd.get(), 0644) == 0 && ::fsync(fd.get()) == 0;
    ok = ::close(fd.release()) == 0 && ok;
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd.get() >= 0) (void)::fsync(dirFd.get());
    return true;
}

}  // namespace zuvsim
