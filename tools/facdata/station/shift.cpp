/*
 * Sorts each finished device's result document under one cause and hands it to the outputs that
 * are switched on: the console when the output is not JSON, the rerun queue and the metrics when
 * the options name a file. Finished works the cause out once, so all of them agree on it. CauseOf
 * goes largely by the wording of error messages, so rewording a message elsewhere can move a
 * device to another cause.
 */
#include "facdata/station/shift.h"

#include <climits>
#include <fstream>
#include <iostream>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "facdata/common/errors.h"
#include "facdata/station/queue_line.h"
#include "facdata/station/rerun_queue.h"
#include "facdata/station/shift_console.h"
#include "facdata/station/station_metrics.h"
#include "facdata/wire/read_results.h"

namespace facdata {
namespace {

// "line 12: ..." or "item 3: ...": what the station and the catalogue's checks say of a
// queue line's own words and values.
bool NamesItsLine(std::string_view error)
{
    for (std::string_view word : {"line ", "item "}) {
        if (error.rfind(word, 0) != 0) continue;
        size_t digits = error.find_first_not_of("0123456789", word.size());
        return digits > word.size() && digits != std::string_view::npos &&
               (error[digits] == ':' || error[digits] == ' ');
    }
    return false;
}

bool AnyItemRolledBack(const nlohmann::json &doc)
{
    auto items = doc.find("items");
    if (items == doc.end() || !items->is_array()) return false;
    for (const nlohmann::json &item : *items) {
        if (item.is_object() && item.value("status", "") == "rolled back") return true;
    }
    return false;
}

// The queue's device lines when it is a regular file; a pipe or standard input is not
// read ahead.
std::optional<size_t> DeviceLinesIn(const std::string &queue)
{
    if (queue == "-") return std::nullopt;
    struct stat st {};
    if (::stat(queue.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::ifstream in(queue, std::ios::binary);
    if (!in) return std::nullopt;
    size_t lines = 0;
    // Uses IsDeviceLine, so blank lines and comments are not counted.
    for (std::string line; std::getline(in, line);) lines += IsDeviceLine(line) ? 1 : 0;
    return lines;
}

std::string HostName()
{
    // The buffer is zeroed and gethostname is given one byte less than its size, so the name stays
    // terminated even when it is cut.
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return "";
    return name;
}

// The same file, found by its device and inode.
bool SameFile(const std::string &a, const std::string &b)
{
    struct stat sa {
    }, sb {};
    // False when either path cannot be looked up, so a rerun file that does not exist yet is
    // accepted.
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

}  // namespace

const std::vector<std::string> &Causes()
{
    // Holds each non-empty cause that CauseOf returns; one added there belongs here too.
    static const std::vector<std::string> causes {"interrupted", "queue-line", "unreachable",    "token",
                                                  "key",         "pool",       "holds-verified", "ledger",
                                                  "rolled-back", "unknown",    "refused"};
    return causes;
}

std::string CauseOf(const nlohmann::json &doc)
{
    if (doc.value("gate", false)) return "";
    if (doc.contains("interrupted")) return "interrupted";
    const std::string error = doc.value("error", std::string());
    auto has = [&error](std::string_view part) { return error.find(part) != std::string::npos; };
    bool reached = doc.contains("device");
    // A batch id held as a string is the sign that signing took place, and it decides which half
    // of the tests below applies.
    bool signedBatch = doc.contains("batch") && doc["batch"].is_string();
    if (!signedBatch) {
        // An error that names its line is normally the queue's fault. A missing device directory
        // is the exception and counts as unreachable, as long as the document has no device.
        if (NamesItsLine(error)) return !reached && has("no device directory") ? "unreachable" : "queue-line";
        if (has("the key is not this device's")) return "key";
        // Key and token errors are tested before the missing device, because such a run may have
        // no device in its document and would otherwise be called unreachable.
        if (has("the token") || has("private key") || has("PKCS#11")) return "token";
        if (!reached) return "unreachable";
        if (has("pool exhausted") || has("no pool of")) return "pool";
        if (has(kHoldsVerified) || has("hold verified records")) return "holds-verified";
        if (has("ledger")) return "ledger";
        return "refused";
    }
    // Signed, and sent or about to be.
    std::string outcome = doc.value("outcome", std::string());
    if (outcome == "rolled back" || AnyItemRolledBack(doc)) return "rolled-back";
    // Comes before the committed test, so a batch that was committed but failed in the ledger is
    // reported as ledger. A committed batch without that word is refused, and what is left is
    // unknown.
    if (has("ledger")) return "ledger";
    if (outcome == "committed") return "refused";
    return "unknown";
}

std::string ReasonOf(const nlohmann::json &doc)
{
    constexpr size_t kShown = 120;
    // A message of several lines (a head, the items under it) as one.
    std::string error = doc.value("error", std::string("no reason given"));
    for (char &c : error) c = c == '\n' ? ' ' : c;
    // The limit includes the dots: an error of 130 characters is shown as its first 117 and "...",
    // while one of exactly 120 stays whole.
    return error.size() > kShown ? error.substr(0, kShown - 3) + "..." : error;
}

size_t SignaturesOf(const nlohmann::json &doc)
{
    // Items listed without a batch id do not count, by the same test that CauseOf uses for a
    // signed batch.
    if (!doc.contains("batch") || !doc["batch"].is_string()) return 0;
    auto items = doc.find("items");
    return items != doc.end() && items->is_array() ? items->size() : 0;
}

Shift::Shift(const ShiftOptions &options, const std::string &queue, Output &out) : out_(out)
{
    ShiftClock::time_point start = ShiftClock::now();
    // Must run before the RerunQueue is made, since opening that file truncates it and would wipe
    // the queue before a line was read. Standard input has no path to compare.
    if (!options.rerun.empty() && queue != "-" && SameFile(options.rerun, queue))
        throw UsageError {"--rerun " + options.rerun +
                          " is the queue itself: give the lines to run again a file of "
                          "their own"};
    try {
        if (!options.metrics.empty()) {
            metrics_ = std::make_unique<StationMetrics>(options.metrics,
                                                        options.station.empty() ? HostName() : options.station);
        }
        if (!options.rerun.empty()) rerun_ = std::make_unique<RerunQueue>(options.rerun);
    } catch (const Failure &e) {
        // A Failure while these outputs are set up stops the shift from starting; in Finished the
        // same kind of error is only noted.
        throw UsageError {e.message};
    }
    if (!out.Json()) {
        console_ = std::make_unique<ShiftConsole>(std::cerr, DeviceLinesIn(queue), ::isatty(STDERR_FILENO) == 1, start);
    }
}

Shift::~Shift() = default;

void Shift::Finished(const DeviceDone &done)
{
    // Taken once, so the console and the metrics work from the same moment.
    ShiftClock::time_point now = ShiftClock::now();
    std::string cause = CauseOf(done.doc);
    if (console_) console_->Device(done, cause, now);
    std::vector<std::string> problems;
    // Each output has its own try block, so a rerun file that cannot be written does not keep the
    // metrics from being updated.
    try {
        if (rerun_) rerun_->Device(done, cause);
    } catch (const Failure &e) {
        problems.push_back(e.message);
    }
    try {
        if (metrics_) metrics_->Device(done, cause, std::chrono::duration<double>(now - done.began).count());
    } catch (const Failure &e) {
        // Said once: a monitoring file that cannot be written does not stop the line.
        std::lock_guard<std::mutex> lock(mutex_);
        // The flag is shared by the threads that finish devices, hence the lock. It is not cleared
        // after a later success, so the note appears once a shift.
        if (!metricsFailed_) problems.push_back(e.message + "; the metrics are tried again after each device");
        metricsFailed_ = true;
    }
    for (const std::string &problem : problems) out_.Note(problem);
}

void Shift::End()
{
    if (console_) console_->End(ShiftClock::now());
}

}  // namespace facdata
