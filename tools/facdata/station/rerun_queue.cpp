/*
 * Empties or creates the file on construction, then appends two lines for each device that has a
 * cause: a comment with the reason and the line to run again.
 */
#include "facdata/station/rerun_queue.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "facdata/common/errors.h"
#include "facdata/common/output.h"

namespace facdata {

RerunQueue::RerunQueue(std::string path)
    : path_(std::move(path)), fd_(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644))
{
    if (!fd_.valid()) throw Failure {"cannot write " + path_ + ": " + SystemReason()};
}

void RerunQueue::Device(const DeviceDone &done, const std::string &cause)
{
    if (cause.empty()) return;
    // The reason is outside text on a line of its own: escaped, it cannot end the comment.
    std::string text = "# line " + std::to_string(done.line) + ", " + cause + ": " + Escaped(ReasonOf(done.doc)) + "\n";
    auto named = done.doc.find("queueLine");
    text += (named != done.doc.end() && named->is_string() ? named->get<std::string>() : std::string(done.text)) + "\n";
    // The text is complete before the lock is taken. The lock spans the whole loop because a short
    // write needs another call, and a second thread's lines could otherwise land between the two
    // halves.
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t at = 0; at < text.size();) {
        ssize_t n = ::write(fd_.get(), text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw Failure {"cannot write " + path_ + ": " + SystemReason()};
        at += static_cast<size_t>(n);
    }
}

}  // namespace facdata
