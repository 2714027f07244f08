// station: one process provisioning a queue of devices, one line each, with the key, the
// ledger and the signing threads set up once.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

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

// A device's agent started ahead, while its line waits for its turn: the agent's start
// and its identify overlap the device before. Its failure is the line's, when taken.
struct Opening {
    std::future<std::unique_ptr<AgentLink>> link;
};

// The station's run over its queue: the key, the ledger and the signing threads shared by
// every device, each device line served alone (on this thread, or with --parallel on one
// of the station's device threads) and its result made final in Finished.
class StationRun {
public:
    StationRun(const StationArgs &args, Output &out, Shift &shift, std::unique_ptr<zuvfactory::Signer> key,
               std::unique_ptr<DeviceBook> book)
        : args_(args), out_(out), shift_(shift), key_(std::move(key)), book_(std::move(book))
    {}

    // Serves queue line `number`, `line`: its result, held for Finished. `writing` is told
    // once its write is about to be sent. With `reopen` the key is opened anew first: the
    // caller takes it so only while no other device is in flight.
    std::unique_ptr<Output> Serve(size_t number, const std::string &line, const std::function<void()> &writing,
                                  bool reopen, std::shared_ptr<Opening> opening = nullptr)
    {
        auto device = std::make_unique<Output>(true, out_.Verbose());
        device->SetOneLine();
        device->SetHeld();
        device->Doc()["line"] = number;
        interrupts::InFlight flight("line " + std::to_string(number));
        auto fail = [&](const std::string &message, int status) {
            device->Doc()["gate"] = false;
            if (int signal = interrupts::Signal()) device->Doc()["interrupted"] = interrupts::Name(signal);
            return device->Fail(message, status);
        };
        try {
            DeviceJob job = ParseDeviceLine(line);
            NameLine(device->Doc(), job);
            if (!job.allocate.empty() && !book_)
                throw UsageError {"--allocate draws from the ledger's pools: give the station --ledger"};
            if (!args_.scheme.empty()) job.scheme = args_.scheme == "pss" ? Padding::kPss : Padding::kPkcs1;
            job.replace = args_.replace;
            job.target.ownAgent = args_.parallel > 1;
            job.writing = writing;
            if (opening && opening->link.valid()) job.opened = [opening] { return opening->link.get(); };
            if (reopen) {
                // The old session ends first: the token's module starts afresh, and
                // reaches its server again, only once nothing holds it.
                key_.reset();
                try {
                    key_ = OpenSigner(args_.key);
                } catch (...) {
                    reopen_ = true;  // no key: the next device tries again
                    throw;
                }
            }
            ProvisionOnto(job, *key_, book_.get(), *device, &signers_);
        } catch (const TokenSignFailed &e) {
            reopen_ = true;
            fail(e.message + "; the key is opened again for the next device", kExitRefused);
        } catch (const UsageError &e) {
            fail("line " + std::to_string(number) + ": " + e.message, kExitUsage);
        } catch (const Failure &e) {
            fail(e.message, kExitRefused);
        } catch (const std::exception &e) {
            fail(e.what(), kExitRefused);
        }
        return device;
    }

    // The one place a device's result is final, called for one device at a time: its
    // document printed, its gate counted and shown to the shift, a checkpoint when one is
    // due. `position` is its count among the device lines taken, `began` when it was
    // taken. False when an interrupt came while the device was in flight.
    bool Finished(size_t number, size_t position, const std::string &line, ShiftClock::time_point began, Output &device)
    {
        device.Print();
        if (device.Exit() == kExitOk) ++passed_;
        shift_.Finished({position, number, line, device.Doc(), device.Exit(), began});
        // A key that failed to open again (its token's server away) signs no checkpoint.
        if (book_ && key_) {
            try {
                std::string written = book_->CheckpointIfDue(*key_);
                if (!written.empty()) out_.Note("checkpoint " + written);
            } catch (const TokenSignFailed &e) {
                // As after a device's signature: the token's session may be gone with it.
                reopen_ = true;
                out_.Note("no checkpoint was written: " + e.message + "; the key is opened again for the next device");
            } catch (const Failure &e) {
                out_.Note("no checkpoint was written: " + e.message);
            }
        }
        // A result that does not say "interrupted" was out before the signal came: the
        // signal came between lines.
        if (device.Doc().contains("interrupted")) {
            stopped_[number] = Holds(device.Doc(), book_ != nullptr);
            return false;
        }
        done_ = std::max(done_, number);
        return true;
    }

    // The queue's lines one device after the other: the next is taken once the last is
    // finished.
    void OneAtATime(QueueLines &queue)
    {
        std::string line;
        for (size_t number = 1; queue.Next(line); ++number) {
            if (!IsDeviceLine(line)) continue;
            ++devices_;
            const ShiftClock::time_point began = ShiftClock::now();
            std::unique_ptr<Output> device = Serve(number, line, nullptr, reopen_.exchange(false));
            if (!Finished(number, devices_, line, began, *device)) break;
        }
    }

    // Up to --parallel devices in flight, each on a device thread of its own and through its
    // own agent. The lines are taken in the queue's order, the next once the last taken is
    // writing (or finished): the signatures, and their ledger entries, stay in line order
    // on the shared signing threads, while the devices' writes and read-backs run side by
    // side. Results are final as the devices finish.
    void SideBySide(QueueLines &queue)
    {
        std::vector<std::thread> threads;
        auto work = [this] {
            std::unique_lock<std::mutex> held(lock_);
            for (;;) {
                changed_.wait(held, [&] { return next_.has_value() || closed_; });
                if (!next_) return;
                auto [number, position, line, reopen, opening] = std::move(*next_);
                next_.reset();
                changed_.notify_all();
                held.unlock();
                const ShiftClock::time_point began = ShiftClock::now();
                std::unique_ptr<Output> device = Serve(
                    number, line, [this] { Sent(); }, reopen, opening);
                held.lock();
                Finished(number, position, line, began, *device);
                --flying_;
                // A device ended before its write lets the next be taken, when it was the
                // last taken (any earlier one had sent its write before that was taken).
                if (number == lastTaken_) taken_ = true;
                changed_.notify_all();
            }
        };
        auto close = [&] {
            {
                std::lock_guard<std::mutex> hold(lock_);
                closed_ = true;
            }
            changed_.notify_all();
            for (std::thread &thread : threads) thread.join();
        };
        try {
            std::string line;
            DeviceTarget last;
            for (size_t number = 1; queue.Next(line); ++number) {
                if (!IsDeviceLine(line)) continue;
                std::shared_ptr<Opening> opening = OpenAhead(line, last);
                std::unique_lock<std::mutex> held(lock_);
                // A key to open again waits until no device holds it.
                while (!interrupts::Signal() &&
                       !(taken_ && !next_ && flying_ < args_.parallel && !(reopen_ && flying_ > 0))) {
                    changed_.wait_for(held, std::chrono::milliseconds(20));
                }
                // An interrupt while the line waited for its turn: it is not taken.
                if (interrupts::Signal()) break;
                ++devices_;
                if (threads.size() < args_.parallel && flying_ == threads.size()) threads.emplace_back(work);
                // A key to open again is opened by this device, taken while none is in
                // flight (one that failed since the wait above is the next one's).
                bool reopen = flying_ == 0 && reopen_.exchange(false);
                next_.emplace(number, devices_, line, reopen, std::move(opening));
                ++flying_;
                lastTaken_ = number;
                taken_ = false;
                changed_.notify_all();
            }
        } catch (...) {
            close();
            throw;
        }
        close();
    }

    // The run's last word: how many passed, and what an interrupt left; the exit status.
    int End()
    {
        shift_.End();
        if (int signal = interrupts::Signal()) {
            std::string said;
            for (const auto &[number, holds] : stopped_) {
                said += (said.empty() ? "" : "; ") + ("line " + std::to_string(number)) +
                        " was in flight and is done: " + holds;
            }
            if (said.empty()) {
                said =
                    "no line was in flight" + (done_ == 0 ? std::string(" (none was served)")
                                                          : " (line " + std::to_string(done_) + " was the last done)");
            }
            out_.Alert(interrupts::Name(signal) + ": " + said + "; no later line was taken");
            return interrupts::ExitStatus();
        }
        return passed_ == devices_ ? kExitOk : kExitRefused;
    }

private:
    // The agent of `line`'s device started on a thread of its own, unless the line is no
    // device line or names the device of the line before (`last`), whose agent may hold
    // the device's lock until that device is done.
    std::shared_ptr<Opening> OpenAhead(const std::string &line, DeviceTarget &last)
    {
        DeviceTarget target;
        try {
            target = ParseDeviceLine(line).target;
        } catch (const UsageError &) {
            return nullptr;  // the line's failure, once it is taken
        }
        bool same = target.dir == last.dir && target.connect == last.connect;
        last = target;
        if (same) return nullptr;
        target.ownAgent = true;
        auto opening = std::make_shared<Opening>();
        try {
            opening->link = std::async(std::launch::async, [target] { return Connect(target); });
        } catch (const std::system_error &) {
            return nullptr;  // no thread: opened when taken
        }
        return opening;
    }

    // The device last taken is writing: the next may be taken.
    void Sent()
    {
        {
            std::lock_guard<std::mutex> hold(lock_);
            taken_ = true;
        }
        changed_.notify_all();
    }

    const StationArgs &args_;
    Output &out_;
    Shift &shift_;
    std::unique_ptr<zuvfactory::Signer> key_;
    std::unique_ptr<DeviceBook> book_;
    WorkerPool signers_;
    std::atomic<bool> reopen_ {false};  // the key failed to sign: opened anew before the next device
    size_t devices_ = 0;
    size_t passed_ = 0;
    size_t done_ = 0;                        // the last line served before an interrupt
    std::map<size_t, std::string> stopped_;  // what each line in flight became, when an interrupt came

    // Devices in flight: the line handed to a device thread, how many are in flight, the
    // last line taken and whether it is writing or finished.
    std::mutex lock_;
    std::condition_variable changed_;
    // The line taken: its number, its place among the device lines, its text, whether it
    // opens the key again and its agent started ahead.
    std::optional<std::tuple<size_t, size_t, std::string, bool, std::shared_ptr<Opening>>> next_;
    size_t flying_ = 0;
    size_t lastTaken_ = 0;
    bool taken_ = true;
    bool closed_ = false;
};

}  // namespace

int RunStation(const StationArgs &args, Output &out, const BookOpener &openBook)
{
    if (args.parallel < 1) throw UsageError {"--parallel takes a number of devices, 1 or more"};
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
    StationRun run(args, out, shift, std::move(key), std::move(book));
    if (args.parallel == 1) {
        run.OneAtATime(queue);
    } else {
        run.SideBySide(queue);
    }
    return run.End();
}

}  // namespace facdata
