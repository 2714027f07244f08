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

// Reads up to `length` bytes from the start; the count read, or -1.
ssize_t ReadUpTo(int fd, uint8_t *buf, size_t length)
{
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::pread(fd, buf + done, length - done, static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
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

std::optional<uint64_t> FileSize(const std::string &path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
}

std::optional<std::vector<uint8_t>> ReadFileBytes(const std::string &path, size_t limit)
{
    auto size = FileSize(path);
    if (!size || *size > limit) return std::nullopt;
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    std::vector<uint8_t> bytes(static_cast<size_t>(*size));
    ssize_t n = ReadUpTo(fd.get(), bytes.data(), bytes.size());
    if (n < 0) return std::nullopt;
    bytes.resize(static_cast<size_t>(n));
    return bytes;
}

bool ReadFileInto(const std::string &path, uint8_t *buf, size_t length)
{
    if (!FileSize(path)) return false;
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return false;
    ssize_t n = ReadUpTo(fd.get(), buf, length);
    if (n < 0) return false;
    std::memset(buf + n, 0, length - static_cast<size_t>(n));
    return true;
}

std::optional<int64_t> ReadDecimalFile(const std::string &path)
{
    auto bytes = ReadFileBytes(path, 64);
    if (!bytes) return std::nullopt;
    std::string text(bytes->begin(), bytes->end());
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
