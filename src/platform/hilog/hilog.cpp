// Log service on a host: one line a call, appended to $ZUV_LOG_FILE or else written
// to standard error, as "<L> <DOMAIN>/<tag>: <message>".
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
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

std::string FormatMessage(const std::string &plain, va_list args)
{
    va_list probe;
    va_copy(probe, args);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int size = std::vsnprintf(nullptr, 0, plain.c_str(), probe);
    va_end(probe);
    if (size < 0) return "<bad format>";
    std::string message(static_cast<size_t>(size) + 1, '\0');
    std::vsnprintf(message.data(), message.size(), plain.c_str(), args);
#pragma GCC diagnostic pop
    message.resize(static_cast<size_t>(size));
    while (!message.empty() && message.back() == '\n') message.pop_back();
    return message;
}

void WriteLine(const std::string &line)
{
    const char *file = std::getenv("ZUV_LOG_FILE");
    int fd = STDERR_FILENO;
    bool own = false;
    if (file != nullptr && file[0] != '\0') {
        fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) return;
        own = true;
    } else if (!zuvsim::LogsEchoed()) {
        return;
    }
    // One write a line, so that lines of concurrent callers do not interleave.
    size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    if (own) ::close(fd);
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
    line.append(tag).append(": ").append(message).push_back('\n');
    WriteLine(line);
    zuvsim::RecordLog(zuvsim::LogRecord {type, level, domain, tag, dictId, offset, fmt, message});
    return static_cast<int>(line.size());
}
