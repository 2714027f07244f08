#include "facdata/station/station_metrics.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

#include "common/handle.h"
#include "facdata/common/errors.h"
#include "facdata/signers/signers.h"

namespace facdata {
namespace {

// A label's value as the format quotes it.
std::string LabelValue(const std::string &text)
{
    std::string quoted;
    for (char c : text) {
        if (c == '\\' || c == '"') {
            quoted += '\\';
            quoted += c;
        } else {
            quoted += c == '\n' ? std::string("\\n") : std::string(1, c);
        }
    }
    return quoted;
}

std::string Number(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", value);
    return text;
}

void Family(std::string &text, const std::string &name, const char *type, const char *help)
{
    text += "# HELP " + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

void WriteAll(int fd, const std::string &text, const std::string &path)
{
    for (size_t at = 0; at < text.size();) {
        ssize_t n = ::write(fd, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw Failure {"cannot write " + path + ": " + SystemReason()};
        at += static_cast<size_t>(n);
    }
}

}  // namespace

StationMetrics::StationMetrics(std::string path, std::string station)
    : path_(std::move(path)), station_(std::move(station))
{
    for (const std::string &cause : Causes()) failed_[cause] = 0;
    Write();
}

void StationMetrics::Device(const DeviceDone &done, const std::string &cause, double seconds)
{
    std::lock_guard<std::mutex> lock(mutex_);
    cause.empty() ? ++passed_ : ++failed_[cause];
    signatures_ += SignaturesOf(done.doc);
    for (size_t i = 0; i < kBuckets.size(); ++i) buckets_[i] += seconds <= kBuckets[i] ? 1 : 0;
    ++devices_;
    seconds_ += seconds;
    Write();
}

std::string StationMetrics::Text() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return Render();
}

std::string StationMetrics::Render() const
{
    const std::string station = "station=\"" + LabelValue(station_) + "\"";
    std::string text;
    Family(text, "facdata_station_devices_passed_total", "counter", "Devices whose gate passed.");
    text += "facdata_station_devices_passed_total{" + station + "} " + std::to_string(passed_) + "\n";
    Family(text, "facdata_station_devices_failed_total", "counter", "Devices whose gate failed, by cause.");
    for (const std::string &cause : Causes()) {
        auto found = failed_.find(cause);
        text += "facdata_station_devices_failed_total{" + station + ",cause=\"" + LabelValue(cause) + "\"} " +
                std::to_string(found == failed_.end() ? 0 : found->second) + "\n";
    }
    Family(text, "facdata_station_signatures_total", "counter", "Records signed for the devices.");
    text += "facdata_station_signatures_total{" + station + "} " + std::to_string(signatures_) + "\n";
    Family(text, "facdata_station_token_open_retries_total", "counter",
           "Opens of a token's key tried again after a transient failure.");
    text += "facdata_station_token_open_retries_total{" + station + "} " + std::to_string(TokenOpenRetries()) + "\n";
    Family(text, "facdata_station_device_seconds", "histogram", "Seconds from taking a device's line to its result.");
    for (size_t i = 0; i < kBuckets.size(); ++i) {
        text += "facdata_station_device_seconds_bucket{" + station + ",le=\"" + Number(kBuckets[i]) + "\"} " +
                std::to_string(buckets_[i]) + "\n";
    }
    text += "facdata_station_device_seconds_bucket{" + station + ",le=\"+Inf\"} " + std::to_string(devices_) + "\n";
    text += "facdata_station_device_seconds_sum{" + station + "} " + Number(seconds_) + "\n";
    text += "facdata_station_device_seconds_count{" + station + "} " + std::to_string(devices_) + "\n";
    return text;
}

void StationMetrics::Write() const
{
    // Beside the file, so that the rename stays on its file system; a name the node
    // exporter does not read (it reads *.prom).
    const std::string next = path_ + "." + std::to_string(::getpid()) + ".tmp";
    zuv::UniqueFd fd(::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid()) throw Failure {"cannot write " + next + ": " + SystemReason()};
    try {
        WriteAll(fd.get(), Render(), next);
    } catch (const Failure &) {
        ::unlink(next.c_str());
        throw;
    }
    fd.reset();
    if (::rename(next.c_str(), path_.c_str()) != 0) {
        Failure failure {"cannot replace " + path_ + ": " + SystemReason()};
        ::unlink(next.c_str());
        throw failure;
    }
}

}  // namespace facdata
