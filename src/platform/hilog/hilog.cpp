// Log service on a host: one line a call, appended to $ZUV_LOG_FILE or else written
// to standard error, as "<L> <DOMAIN>/<tag>: <message>".
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hilog.h"
#include "zuvsim.h"

namespace {

char LevelLetter(uint32_t level)
{
    switch (level) {
        case LOG_LEVEL_DEBUG: return 'D';
        case LOG_LEVEL_INFO: return 'I';
        case LOG_LEVEL_WARN: return 'W';
        case LOG_LEVEL_ERROR: return 'E';
        case LOG_LEVEL_FATAL: return 'F';
        default: return '?';
    }
}

// The format as printf reads it: every "%{public}" (or any other "%{...}" mark) becomes "%".
std::string PlainFormat(const char *fmt)
{
    std::string plain;
    for (const char *p = fmt; *p != '\0'; ++p) {
        plain.push_back(*p);
        if (*p != '%') continue;
        if (p[1] == '%') {
            plain.push_back(*++p);
        } else if (p[1] == '{') {
            const char *close = p + 2;
            while (*close != '\0' && *close != '}') ++close;
            if (*close == '}') p = close;
        }
    }
    return plain;
}

// Bytes that would break a line or the terminal showing it, and the backslash that starts
// an escape, are written as "\x0a": a log call always makes exactly one line, whatever the
// bytes of its arguments.
void AppendEscaped(std::string &out, std::string_view text)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    for (char ch : text) {
        auto byte = static_cast<unsigned char>(ch);
        if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
            out.push_back(ch);
            continue;
        }
        out.append("\\x");
        out.push_back(kDigits[byte >> 4]);
        out.push_back(kDigits[byte & 0xf]);
    }
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// One conversion, `spec` from its '%' to its letter, as printf renders it.
template <typename T>
void AppendConversion(std::string &out, const std::string &spec, T value)
{
    char small[128];
    int size = std::snprintf(small, sizeof(small), spec.c_str(), value);
    if (size < 0) return;
    if (static_cast<size_t>(size) < sizeof(small)) {
        AppendEscaped(out, std::string_view(small, static_cast<size_t>(size)));
        return;
    }
    std::string large(static_cast<size_t>(size) + 1, '\0');
    std::snprintf(large.data(), large.size(), spec.c_str(), value);
    large.resize(static_cast<size_t>(size));
    AppendEscaped(out, large);
}
#pragma GCC diagnostic pop

// A conversion's length modifier ("", "hh", "l", "z", ...) and letter.
struct Conversion {
    std::string length;
    char letter = 0;
};

template <typename Signed, typename Unsigned>
void AppendInteger(std::string &out, const std::string &spec, char letter, va_list &args)
{
    if (letter == 'd' || letter == 'i') {
        AppendConversion(out, spec, va_arg(args, Signed));
    } else {
        AppendConversion(out, spec, va_arg(args, Unsigned));
    }
}

// Takes one argument of the conversion's type and appends it rendered and escaped.
void AppendArgument(std::string &out, const std::string &spec, const Conversion &c, va_list &args)
{
    switch (c.letter) {
        case 'd': case 'i': case 'u': case 'o': case 'x': case 'X':
            if (c.length == "l") {
                AppendInteger<long, unsigned long>(out, spec, c.letter, args);
            } else if (c.length == "ll" || c.length == "q") {
                AppendInteger<long long, unsigned long long>(out, spec, c.letter, args);
            } else if (c.length == "z" || c.length == "t") {
                AppendInteger<ptrdiff_t, size_t>(out, spec, c.letter, args);
            } else if (c.length == "j") {
                AppendInteger<intmax_t, uintmax_t>(out, spec, c.letter, args);
            } else {
                // hh and h arrive promoted; the spec narrows them again.
                AppendInteger<int, unsigned int>(out, spec, c.letter, args);
            }
            break;
        case 'c': AppendConversion(out, spec, va_arg(args, int)); break;
        case 's': AppendConversion(out, spec, va_arg(args, const char *)); break;
        case 'p': AppendConversion(out, spec, va_arg(args, void *)); break;
        case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A':
            if (c.length == "L") {
                AppendConversion(out, spec, va_arg(args, long double));
            } else {
                AppendConversion(out, spec, va_arg(args, double));
            }
            break;
        case 'n': (void)va_arg(args, void *); break;  // writes nothing back
        default: break;
    }
}

// The message of a plain printf format: each conversion is rendered on its own and then
// escaped, so that no argument can add a line. The format's own final line feeds go.
std::string FormatMessage(std::string_view plain, va_list given)
{
    // A copy of its own, so that one list can be handed on by reference on every ABI.
    va_list args;
    va_copy(args, given);
    while (!plain.empty() && plain.back() == '\n') plain.remove_suffix(1);
    std::string message;
    size_t i = 0;
    while (i < plain.size()) {
        size_t percent = plain.find('%', i);
        AppendEscaped(message, plain.substr(i, percent == std::string_view::npos ? percent : percent - i));
        if (percent == std::string_view::npos) break;
        size_t p = percent + 1;
        if (p < plain.size() && plain[p] == '%') {
            message.push_back('%');
            i = p + 1;
            continue;
        }
        std::string spec = "%";
        while (p < plain.size() && std::strchr("-+ #0'", plain[p]) != nullptr) spec.push_back(plain[p++]);
        // Widths and precisions given as '*' take an int argument; the spec gets its value.
        for (int part = 0; part < 2; ++part) {
            if (part == 1) {
                if (p >= plain.size() || plain[p] != '.') break;
                spec.push_back(plain[p++]);
            }
            if (p < plain.size() && plain[p] == '*') {
                spec.append(std::to_string(va_arg(args, int)));
                ++p;
            }
            while (p < plain.size() && plain[p] >= '0' && plain[p] <= '9') spec.push_back(plain[p++]);
        }
        Conversion c;
        while (p < plain.size() && std::strchr("hlqjztL", plain[p]) != nullptr) c.length.push_back(plain[p++]);
        if (p >= plain.size() || std::strchr("diuoxXcspfFeEgGaAn", plain[p]) == nullptr) {
            // Not a conversion printf knows: shown as written, and nothing more is taken.
            AppendEscaped(message, plain.substr(percent));
            break;
        }
        c.letter = plain[p];
        spec.append(c.length).push_back(c.letter);
        AppendArgument(message, spec, c, args);
        i = p + 1;
    }
    va_end(args);
    return message;
}

// The open log file, kept across lines and opened again only when $ZUV_LOG_FILE names
// another file or the name now leads to another file (replaced or removed).
struct LogFile {
    std::string name;
    dev_t device = 0;
    ino_t inode = 0;
    int fd = -1;
};

std::mutex g_fileLock;
LogFile g_file;

void WriteAll(int fd, const std::string &line)
{
    size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
}

// The descriptor for `name`, opened again when needed; -1 when it cannot be opened.
int LogFd(const char *name, const struct stat *now)
{
    bool same = g_file.fd >= 0 && now != nullptr && g_file.name == name && g_file.device == now->st_dev &&
                g_file.inode == now->st_ino;
    if (same) return g_file.fd;
    if (g_file.fd >= 0) ::close(g_file.fd);
    g_file = LogFile {};
    int fd = ::open(name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    struct stat opened {};
    if (fd < 0) return -1;
    if (::fstat(fd, &opened) != 0) {
        ::close(fd);
        return -1;
    }
    g_file = LogFile {name, opened.st_dev, opened.st_ino, fd};
    return fd;
}

void WriteLine(const std::string &line)
{
    const char *file = std::getenv("ZUV_LOG_FILE");
    if (file == nullptr || file[0] == '\0') {
        WriteAll(STDERR_FILENO, line);
        return;
    }
    struct stat now {};
    bool exists = ::stat(file, &now) == 0;
    // One write a line, O_APPEND, so that lines of concurrent callers and processes do not
    // interleave; the lock keeps the descriptor open while a line is written to it.
    std::lock_guard<std::mutex> lock(g_fileLock);
    int fd = LogFd(file, exists ? &now : nullptr);
    if (fd >= 0) WriteAll(fd, line);
}

}  // namespace

extern "C" int HiLogPrintDictNew(uint32_t type, uint32_t level, uint32_t domain, const char *tag, uint32_t dictId,
                                 uint32_t offset, const char *fmt, ...)
{
    int32_t forced = 0;
    if (zuvsim::Enter(ZUV_SIM_LOG, &forced)) return forced;
    if (tag == nullptr || fmt == nullptr) return -1;
    va_list args;
    va_start(args, fmt);
    std::string message = FormatMessage(PlainFormat(fmt), args);
    va_end(args);

    char head[64];
    std::snprintf(head, sizeof(head), "%c %X/", LevelLetter(level), domain);
    std::string line = head;
    AppendEscaped(line, tag);
    line.append(": ").append(message).push_back('\n');
    WriteLine(line);
    zuvsim::RecordLog(zuvsim::LogRecord {type, level, domain, tag, dictId, offset, fmt, message});
    return static_cast<int>(line.size());
}
