#include "facdata/station/shift_console.h"

#include <cmath>
#include <cstdio>

#include "facdata/common/output.h"
#include "facdata/station/queue_line.h"

namespace facdata {
namespace {

// Back to the line's start, and the line cleared.
constexpr std::string_view kClearLine = "\r\x1b[K";

double Seconds(ShiftClock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// A rate: tenths while they tell something.
std::string Rate(double perMinute)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", perMinute < 100 ? 1 : 0, perMinute);
    return std::string(text) + " devices/min";
}

std::string Fixed(double value, int digits)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", digits, value);
    return text;
}

// The device as the queue names it; a line that could not be read, as it was.
std::string DeviceNamed(const DeviceDone &done)
{
    const nlohmann::json *target = done.doc.contains("target") ? &done.doc["target"] : nullptr;
    if (target && target->contains("connect")) return TargetWords({"", (*target)["connect"].get<std::string>()});
    if (target && target->contains("device")) return TargetWords({(*target)["device"].get<std::string>(), ""});
    constexpr size_t kShown = 60;
    size_t first = done.text.find_first_not_of(" \t");
    std::string text(first == std::string_view::npos ? std::string_view() : done.text.substr(first));
    return text.size() > kShown ? text.substr(0, kShown) + "..." : text;
}

// TAG=VALUE for each item the device holds verified.
std::string Values(const nlohmann::json &doc)
{
    std::string values;
    if (!doc.contains("items") || !doc["items"].is_array()) return values;
    for (const nlohmann::json &item : doc["items"]) {
        if (item.value("status", "") != "verified") continue;
        std::string value = item.contains("value") && item["value"].is_string()
                                ? item["value"].get<std::string>()
                                : "hex:" + item.value("hex", std::string());
        values += (values.empty() ? "" : " ") + item.value("tag", std::string("?")) + "=" + value;
    }
    return values;
}

}  // namespace

std::string DurationText(double seconds)
{
    if (seconds < 10) return Fixed(seconds, seconds < 1 ? 2 : 1) + " s";
    long whole = std::lround(seconds);
    if (whole < 60) return std::to_string(whole) + " s";
    if (whole < 3600) return std::to_string(whole / 60) + " min " + std::to_string(whole % 60) + " s";
    long minutes = whole / 60 % 60;
    return std::to_string(whole / 3600) + " h " + (minutes < 10 ? "0" : "") + std::to_string(minutes) + " min";
}

ShiftConsole::ShiftConsole(std::ostream &err, std::optional<size_t> total, bool terminal, ShiftClock::time_point start)
    : err_(err), total_(total), terminal_(terminal), start_(start)
{}

size_t ShiftConsole::ProgressEvery() const
{
    // About ten lines over a queue of known length, one every ten devices otherwise.
    return total_ ? std::max<size_t>(10, (*total_ + 9) / 10) : 10;
}

std::string ShiftConsole::Progress(ShiftClock::time_point now) const
{
    double elapsed = Seconds(now - start_);
    size_t failed = served_ - passed_;
    std::string text = "station: " + std::to_string(served_) + (total_ ? "/" + std::to_string(*total_) : "") +
                       " done, " + std::to_string(passed_) + " passed, " + std::to_string(failed) + " failed, " +
                       DurationText(elapsed);
    if (served_ > 0 && elapsed > 0) {
        double perMinute = static_cast<double>(served_) * 60 / elapsed;
        text += ", " + Rate(perMinute);
        if (total_ && *total_ > served_) {
            text += ", about " + DurationText(static_cast<double>(*total_ - served_) * 60 / perMinute) + " left";
        }
    }
    return text;
}

void ShiftConsole::Device(const DeviceDone &done, const std::string &cause, ShiftClock::time_point now)
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++served_;
    cause.empty() ? ++passed_ : ++failed_[cause];
    std::string line = "[" + std::to_string(done.position) + (total_ ? "/" + std::to_string(*total_) : "") + "] line " +
                       std::to_string(done.line) + " " + DeviceNamed(done) + ": ";
    if (cause.empty()) {
        std::string values = Values(done.doc);
        line += "passed" + (values.empty() ? "" : ": " + values);
    } else {
        line += "FAILED (" + cause + "): " + ReasonOf(done.doc);
    }
    line += " [" + DurationText(Seconds(now - done.began)) + "]";
    std::string text = terminal_ && progressShown_ ? std::string(kClearLine) : "";
    text += Escaped(line) + "\n";
    if (terminal_) {
        // Parked at the start of the progress line: a line that another part of the
        // station writes meanwhile (an agent's, a warning) covers it, and the next
        // device's line clears what is left of it.
        text += Progress(now) + "\r";
        progressShown_ = true;
    } else if (served_ % ProgressEvery() == 0 && (!total_ || served_ < *total_)) {
        text += Progress(now) + "\n";
    }
    err_ << text << std::flush;
}

void ShiftConsole::End(ShiftClock::time_point now)
{
    std::lock_guard<std::mutex> lock(mutex_);
    double elapsed = Seconds(now - start_);
    std::string text = terminal_ && progressShown_ ? std::string(kClearLine) : "";
    progressShown_ = false;
    text += "facdata: station: " + std::to_string(passed_) + " of " + std::to_string(served_) +
            " device(s) passed the gate";
    if (served_ > passed_) {
        std::string causes;
        for (const std::string &cause : Causes()) {
            auto found = failed_.find(cause);
            if (found == failed_.end()) continue;
            causes += (causes.empty() ? "" : ", ") + std::to_string(found->second) + " " + cause;
        }
        text += "; failed: " + causes;
    }
    text += "; " + DurationText(elapsed);
    if (served_ > 0 && elapsed > 0) text += ", " + Rate(static_cast<double>(served_) * 60 / elapsed);
    err_ << text << "\n" << std::flush;
}

}  // namespace facdata
