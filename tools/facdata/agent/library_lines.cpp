#include "facdata/agent/library_lines.h"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "facdata/common/errors.h"

namespace facdata {
namespace {

// More than an operation's lines ever hold; the rest of a longer stretch is skipped.
constexpr off_t kMaxTaken = 1 << 20;

class FileLines : public LibraryLines {
public:
    explicit FileLines(zuv::UniqueFd fd) : fd_(std::move(fd)) { Skip(); }

    void Skip() override { offset_ = End(); }

    std::vector<std::string> Take() override
    {
        off_t end = End();
        std::vector<std::string> lines;
        if (end <= offset_) {
            offset_ = end;
            return lines;
        }
        off_t from = end - offset_ > kMaxTaken ? end - kMaxTaken : offset_;
        std::string text(static_cast<size_t>(end - from), '\0');
        size_t done = 0;
        while (done < text.size()) {
            ssize_t n = ::pread(fd_.get(), text.data() + done, text.size() - done, from + static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        text.resize(done);
        // Only whole lines: one still being written is taken with the next operation's.
        size_t whole = text.rfind('\n');
        if (whole == std::string::npos) return lines;
        offset_ = from + static_cast<off_t>(whole + 1);
        for (size_t at = 0; at <= whole;) {
            size_t next = text.find('\n', at);
            lines.push_back(text.substr(at, next - at));
            at = next + 1;
        }
        return lines;
    }

private:
    off_t End() const
    {
        struct stat st {};
        return ::fstat(fd_.get(), &st) == 0 ? st.st_size : offset_;
    }

    zuv::UniqueFd fd_;
    off_t offset_ = 0;
};

std::shared_ptr<LibraryLines> g_lines;

}  // namespace

std::unique_ptr<LibraryLines> LibraryLogFile(const std::string &path)
{
    zuv::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0600));
    if (!fd.valid()) throw Failure {"cannot open the library's log file " + path + ": " + SystemReason()};
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        throw Failure {"the library's log file " + path + " is no regular file"};
    ::setenv("ZUV_LOG_FILE", path.c_str(), 1);
    return std::make_unique<FileLines>(std::move(fd));
}

void UseLibraryLines(std::shared_ptr<LibraryLines> lines)
{
    g_lines = std::move(lines);
}

OperationLog::OperationLog()
{
    if (g_lines) g_lines->Skip();
}

std::vector<std::string> OperationLog::Take()
{
    return g_lines ? g_lines->Take() : std::vector<std::string> {};
}

std::string MessageOf(const std::string &line)
{
    size_t message = line.find(": ");
    return message == std::string::npos ? line : line.substr(message + 2);
}

}  // namespace facdata
