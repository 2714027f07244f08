// station: one process provisioning a queue of devices, one line each, with the key, the
// ledger and the signing threads set up once.
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "facdata/common/child_process.h"
#include "facdata/common/errors.h"
#include "facdata/common/interrupts.h"
#include "facdata/commands/runs.h"
#include "facdata/station/queue_line.h"
#include "facdata/station/shift.h"

namespace facdata {
namespace {

// The queue's lines as they come (a file, or standard input that a line system feeds): a
// wait for the next line ends at an interrupt.
class QueueLines {
public:
    explicit QueueLines(const std::string &queue)
    {
        if (queue == "-") return;
        file_ = Fd(::open(queue.c_str(), O_RDONLY | O_CLOEXEC));
        if (!file_.valid()) throw UsageError {"cannot read " + queue + ": " + SystemReason()};
        fd_ = file_.get();
    }

    // The next line without its line feed; false at the end of the queue, or once an
    // interrupt came.
    bool Next(std::string &line)
    {
        for (;;) {
            if (interrupts::Signal() != 0) return false;
            size_t end = buffer_.find('\n');
            if (end != std::string::npos || (ended_ && !buffer_.empty())) {
                line = buffer_.substr(0, end);
                buffer_.erase(0, end == std::string::npos ? end : end + 1);
                return true;
            }
            if (ended_) return false;
            pollfd fds[2] = {{fd_, POLLIN, 0}, {interrupts::Wake(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                throw Failure {"cannot wait for the queue: " + SystemReason()};
            }
            if (fds[0].revents == 0) continue;  // woken: looked at above
            char chunk[65536];
            ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n < 0) throw Failure {"cannot read the queue: " + SystemReason()};
            if (n == 0) ended_ = true;
            buffer_.append(chunk, static_cast<size_t>(n > 0 ? n : 0));
        }
    }

private:
    Fd file_ {-1};
    int fd_ = STDIN_FILENO;
    std::string buffer_;
    bool ended_ = false;
};

// What the device of a finished result document holds, for the note of an interrupt.
std::string Holds(const nlohmann::json &doc, bool ledger)
{
    if (doc.value("gate", false))
        return std::string("every item is verified on the device") + (ledger ? ", its outcomes in the ledger" : "");
    return "its gate failed: " + doc.value("error", std::string("no reason given"));
}

}  // namespace

int RunStation(const StationArgs &args, Output &out, const BookOpener &openBook)
{
    // A peer gone (a device's agent, a server) is a failed write of one device, not the
    // end of the queue.
    std::signal(SIGPIPE, SIG_IGN);
    // A queue that is a FIFO may hold its open until a writer comes: before the catch, a
    // signal meanwhile ends the run as it would any program's, with nothing begun.
    QueueLines queue(args.queue);
    // Made before the key and the ledger, gone after them: an interrupt while they open
    // is taken too.
    interrupts::Catch interrupts;
    Shift shift(args.shift, args.queue, out);
    std::unique_ptr<zuvfactory::Signer> key = OpenSigner(args.key);
    if ((args.line.checkpointEvery > 0) != !args.line.checkpointDir.empty()) {
        throw UsageError {"--checkpoint-every N and --checkpoint-dir DIR go together"};
    }
    if (args.line.checkpointEvery > 0 && args.line.ledger.empty()) {
        throw UsageError {"--checkpoint-every checkpoints the ledger: give --ledger"};
    }
    std::unique_ptr<DeviceBook> book = OpenBookOf(args.line, *key, openBook);
    WorkerPool signers;
    bool reopen = false;  // the key failed to sign: opened anew before the next device
    size_t devices = 0;
    size_t passed = 0;
    size_t done = 0;      // the last line served
    std::string stopped;  // what the line in flight became, when an interrupt came
    std::string line;
    for (size_t number = 1; queue.Next(line); ++number) {
        if (!IsDeviceLine(line)) continue;
        ++devices;
        const ShiftClock::time_point began = ShiftClock::now();
        Output device(true, out.Verbose());
        device.SetOneLine();
        device.Doc()["line"] = number;
        interrupts::InFlight flight("line " + std::to_string(number));
        auto fail = [&](const std::string &message, int status) {
            device.Doc()["gate"] = false;
            if (int signal = interrupts::Signal()) device.Doc()["interrupted"] = interrupts::Name(signal);
            return device.Fail(message, status);
        };
        int exit = kExitRefused;
        try {
            DeviceJob job = ParseDeviceLine(line);
            NameLine(device.Doc(), job);
            if (!job.allocate.empty() && !book)
                throw UsageError {"--allocate draws from the ledger's pools: give the station --ledger"};
            if (!args.scheme.empty()) job.scheme = args.scheme == "pss" ? Padding::kPss : Padding::kPkcs1;
            job.replace = args.replace;
            if (reopen) {
                // The old session ends first: the token's module starts afresh, and
                // reaches its server again, only once nothing holds it.
                key.reset();
                key = OpenSigner(args.key);
                reopen = false;
            }
            exit = ProvisionOnto(job, *key, book.get(), device, &signers);
        } catch (const TokenSignFailed &e) {
            reopen = true;
            exit = fail(e.message + "; the key is opened again for the next device", kExitRefused);
        } catch (const UsageError &e) {
            exit = fail("line " + std::to_string(number) + ": " + e.message, kExitUsage);
        } catch (const Failure &e) {
            exit = fail(e.message, kExitRefused);
        } catch (const std::exception &e) {
            exit = fail(e.what(), kExitRefused);
        }
        if (exit == kExitOk) ++passed;
        shift.Finished({devices, number, line, device.Doc(), exit, began});
        // A key that failed to open again (its token's server away) signs no checkpoint.
        if (book && key) {
            try {
                std::string written = book->CheckpointIfDue(*key);
                if (!written.empty()) out.Note("checkpoint " + written);
            } catch (const TokenSignFailed &e) {
                // As after a device's signature: the token's session may be gone with it.
                reopen = true;
                out.Note("no checkpoint was written: " + e.message + "; the key is opened again for the next device");
            } catch (const Failure &e) {
                out.Note("no checkpoint was written: " + e.message);
            }
        }
        // A result that does not say "interrupted" was out before the signal came: the
        // signal came between lines.
        if (device.Doc().contains("interrupted")) {
            stopped = "line " + std::to_string(number) +
                      " was in flight and is done: " + Holds(device.Doc(), book != nullptr);
            break;
        }
        done = number;
    }
    shift.End();
    if (int signal = interrupts::Signal()) {
        if (stopped.empty()) {
            stopped = "no line was in flight" + (done == 0 ? std::string(" (none was served)")
                                                           : " (line " + std::to_string(done) + " was the last done)");
        }
        out.Alert(interrupts::Name(signal) + ": " + stopped + "; no later line was taken");
        return interrupts::ExitStatus();
    }
    return passed == devices ? kExitOk : kExitRefused;
}

}  // namespace facdata
