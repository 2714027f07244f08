// Log service on a host: one line a call, appended to $ZUV_LOG_FILE or else written
// to standard error, as "<L> <DOMAIN>/<tag>: <message>".
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include <climits>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/escape.h"
#include "common/handle.h"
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

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// One conversion, `directive` from its '%' to its letter, as printf renders it.
template <typename T>
void AppendConversion(std::string &out, const std::string &directive, T value)
{
    char small[128];
    int size = std::snprintf(small, sizeof(small), directive.c_str(), value);
    if (size < 0) return;
    if (static_cast<size_t>(size) < sizeof(small)) {
        zuv::AppendEscaped(out, std::string_view(small, static_cast<size_t>(size)));
        return;
    }
    std::string large(static_cast<size_t>(size) + 1, '\0');
    std::snprintf(large.data(), large.size(), directive.c_str(), value);
    large.resize(static_cast<size_t>(size));
    zuv::AppendEscaped(out, large);
}
#pragma GCC diagnostic pop

// A conversion's length modifier ("", "hh", "l", "z", ...) and letter.
struct Conversion {
    std::string length;
    char letter = 0;
};

template <typename Signed, typename Unsigned>
void AppendInteger(std::string &out, const std::string &directive, char letter, va_list &args)
{
    if (letter == 'd' || letter == 'i') {
        AppendConversion(out, directive, va_arg(args, Signed));
    } else {
        AppendConversion(out, directive, va_arg(args, Unsigned));
    }
}

// Takes one argument of the conversion's type and appends it rendered and escaped.
void AppendArgument(std::string &out, const std::string &directive, const Conversion &c, va_list &args)
{
    switch (c.letter) {
        case 'd':
        case 'i':
        case 'u':
        case 'o':
        case 'x':
        case 'X':
            if (c.length == "l") {
                AppendInteger<long, unsigned long>(out, directive, c.letter, args);
            } else if (c.length == "ll" || c.length == "q") {
                AppendInteger<long long, unsigned long long>(out, directive, c.letter, args);
            } else if (c.length == "z" || c.length == "t") {
                AppendInteger<ptrdiff_t, size_t>(out, directive, c.letter, args);
            } else if (c.length == "j") {
                AppendInteger<intmax_t, uintmax_t>(out, directive, c.letter, args);
            } else {
                // hh and h arrive promoted; the directive narrows them again.
                AppendInteger<int, unsigned int>(out, directive, c.letter, args);
            }
            break;
        case 'c': AppendConversion(out, directive, va_arg(args, int)); break;
        case 's': AppendConversion(out, directive, va_arg(args, const char *)); break;
        case 'p': AppendConversion(out, directive, va_arg(args, void *)); break;
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            if (c.length == "L") {
                AppendConversion(out, directive, va_arg(args, long double));
            } else {
                AppendConversion(out, directive, va_arg(args, double));
            }
            break;
        case 'n': (void)va_arg(args, void *); break;  // writes nothing back
        default: break;
    }
}

// The message of a format whose conversions may carry a mark ("%{public}s" reads as "%s"):
// each conversion is rendered on its own and then escaped, so that no argument can add a
// line. The format's own final line feeds go.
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
        zuv::AppendEscaped(message, plain.substr(i, percent == std::string_view::npos ? percent : percent - i));
        if (percent == std::string_view::npos) break;
        size_t p = percent + 1;
        if (p < plain.size() && plain[p] == '%') {
            message.push_back('%');
            i = p + 1;
            continue;
        }
        if (p < plain.size() && plain[p] == '{') {
            size_t close = plain.find('}', p);
            if (close != std::string_view::npos) p = close + 1;
        }
        std::string directive = "%";
        while (p < plain.size() && std::strchr("-+ #0'", plain[p]) != nullptr) directive.push_back(plain[p++]);
        // Widths and precisions given as '*' take an int argument; the directive gets its value.
        for (int part = 0; part < 2; ++part) {
            if (part == 1) {
                if (p >= plain.size() || plain[p] != '.') break;
                directive.push_back(plain[p++]);
            }
            if (p < plain.size() && plain[p] == '*') {
                directive.append(std::to_string(va_arg(args, int)));
                ++p;
            }
            while (p < plain.size() && plain[p] >= '0' && plain[p] <= '9') directive.push_back(plain[p++]);
        }
        Conversion c;
        while (p < plain.size() && std::strchr("hlqjztL", plain[p]) != nullptr) c.length.push_back(plain[p++]);
        if (p >= plain.size() || std::strchr("diuoxXcspfFeEgGaAn", plain[p]) == nullptr) {
            // Not a conversion printf knows: shown as written, and nothing more is taken.
            zuv::AppendEscaped(message, plain.substr(percent));
            break;
        }
        c.letter = plain[p];
        directive.append(c.length).push_back(c.letter);
        if (directive == "%s") {
            // The common case, without a printf of its own.
            const char *text = va_arg(args, const char *);
            zuv::AppendEscaped(message, text != nullptr ? text : "(null)");
        } else if (directive == "%d" || directive == "%u") {
            char digits[16];
            auto end = directive == "%d"
                           ? std::to_chars(digits, digits + sizeof(digits), va_arg(args, int)).ptr
                           : std::to_chars(digits, digits + sizeof(digits), va_arg(args, unsigned int)).ptr;
            message.append(digits, end);
        } else {
            AppendArgument(message, directive, c, args);
        }
        i = p + 1;
    }
    va_end(args);
    return message;
}

// The open log file, kept across lines and opened again only when $ZUV_LOG_FILE names
// another file or the file it named is moved, removed or replaced. A watch on the open
// file tells that without a path lookup per line: one read of the watch, which finds no
// event, and the line's write. Where no watch can be set, a stat of the name per line
// compares the file's identity instead. The global holds plain descriptors, which no
// destructor closes at exit, so a line logged late in the process's exit still finds its
// file; CloseLogFile closes them.
struct LogFile {
    std::string name;
    int fd = -1;
    int watch = -1;  // inotify descriptor watching the file, or -1
    dev_t device = 0;
    ino_t inode = 0;
};

std::mutex g_fileLock;
LogFile g_file;

void CloseLogFile()
{
    if (g_file.fd >= 0) ::close(g_file.fd);
    if (g_file.watch >= 0) ::close(g_file.watch);
    g_file = LogFile {};
}

bool SameFile(const char *name, dev_t device, ino_t inode)
{
    struct stat now {};
    return ::stat(name, &now) == 0 && now.st_dev == device && now.st_ino == inode;
}

// Whether the open file is still the one `name` leads to.
bool StillCurrent(const char *name)
{
    if (g_file.fd < 0 || g_file.name != name) return false;
    if (g_file.watch < 0) return SameFile(name, g_file.device, g_file.inode);
    alignas(inotify_event) char events[sizeof(inotify_event) + NAME_MAX + 1];
    ssize_t n = ::read(g_file.watch, events, sizeof(events));
    // No event: unchanged. Any event (moved, removed, a link more or less), or a watch
    // that fails: open the name again.
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

void OpenLogFile(const char *name)
{
    CloseLogFile();
    zuv::UniqueFd fd(::open(name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    struct stat opened {};
    if (!fd.valid() || ::fstat(fd.get(), &opened) != 0) return;
    g_file = LogFile {name, fd.release(), -1, opened.st_dev, opened.st_ino};
    zuv::UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!watch.valid()) return;
    // The watch is set by name: it holds only if the name still leads to the opened file.
    if (::inotify_add_watch(watch.get(), name, IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF) < 0 ||
        !SameFile(name, opened.st_dev, opened.st_ino)) {
        return;
    }
    g_file.watch = watch.release();
}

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

void WriteLine(const std::string &line)
{
    const char *file = std::getenv("ZUV_LOG_FILE");
    if (file == nullptr || file[0] == '\0') {
        if (zuvsim::LogsEchoed()) WriteAll(STDERR_FILENO, line);
        return;
    }
    // One write a line, O_APPEND, so that lines of concurrent callers and processes do not
    // interleave; the lock keeps the descriptor open while a line is written to it.
    std::lock_guard<std::mutex> lock(g_fileLock);
    if (!StillCurrent(file)) OpenLogFile(file);
    if (g_file.fd >= 0) WriteAll(g_file.fd, line);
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
    std::string message = FormatMessage(fmt, args);
    va_end(args);

    char head[64];
    std::snprintf(head, sizeof(head), "%c %X/", LevelLetter(level), domain);
    std::string line = head;
    zuv::AppendEscaped(line, tag);
    line.append(": ").append(message).push_back('\n');
    WriteLine(line);
    if (zuvsim::CapturingLogs()) {
        zuvsim::RecordLog(zuvsim::LogRecord {type, level, domain, tag, dictId, offset, fmt, std::move(message)});
    }
    return static_cast<int>(line.size());
}
