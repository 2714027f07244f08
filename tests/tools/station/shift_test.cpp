// What a station shows beside its result documents, unit by unit: its queue lines written
// back, the cause a failed document is counted under, the operator's lines and progress,
// and the metrics file.
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "facdata/common/errors.h"
#include "facdata/station/queue_line.h"
#include "facdata/station/shift_console.h"
#include "facdata/station/station_metrics.h"
#include "facdata/wire/read_results.h"
#include "metrics_text.h"
#include "temp_device.h"

namespace zuvtest {
namespace {

namespace fs = std::filesystem;
using facdata::DeviceDone;
using facdata::ShiftClock;

// Builds a job from a target, whose first word is the directory and second the connect command,
// and from tag and value pairs. A test fills one of the target's two words and leaves the other
// empty.
facdata::DeviceJob Job(facdata::DeviceTarget target, std::vector<std::pair<std::string, std::string>> items,
                       std::vector<std::string> allocate = {})
{
    facdata::DeviceJob job;
    job.target = std::move(target);
    // Only tag and value are filled in and the item's other fields stay blank, which is why the
    // round trip below compares those two with the job and checks the origin against a text of its
    // own.
    for (auto &[tag, value] : items) job.items.push_back({tag, value, "", false, false, ""});
    job.allocate = std::move(allocate);
    return job;
}

// A line written for the lines to run again reads back as the job it was written from,
// whatever its words hold; plain words stay as they are.
TEST(QueueLine, AWrittenLineReadsBackAsItWas)
{
    // The cases with a written text also pin the exact quoting. The others may be quoted in
    // whatever way reads back, so a change of quoting style breaks only the pinned ones.
    const struct {
        const char *name;
        facdata::DeviceJob job;
        const char *written;  // empty: not checked
    } cases[] = {
        {"plain words", Job({"/srv/sim/board-17", ""}, {{"SN", "SN00000000000017"}}, {"MACBT"}),
         "--device /srv/sim/board-17 SN SN00000000000017 --allocate MACBT"},
        {"a folder with a blank and a quote", Job({"/srv/sim/board 17's", ""}, {{"SN", "x"}}),
         "--device \"/srv/sim/board 17's\" SN x"},
        {"a command with quotes of both kinds and a backslash",
         Job({"", R"(ssh -o "ProxyCommand=nc %h 22" root@dut-3 'facdata-agent --state /data/it'\''s' \x)"},
             {{"BSN", "BSN0000000000017"}}, {"MACBT", "SN"}),
         ""},
        {"awkward values",
         Job({"d", ""}, {{"A", "a b"},
                         {"B", "it's"},
                         {"C", "say \"hi\""},
                         {"D", "back\\slash"},
                         {"E", ""},
                         {"F", "\ttab"},
                         {"G", "#not a comment"},
                         {"H", "--allocate"},
                         {"I", "cr\r"},
                         {"J", "it's \\ and \"both\""}}),
         ""},
        {"pools only", Job({"", "facdata-agent"}, {}, {"MACBT", "MACWLAN"}),
         "--connect facdata-agent --allocate MACBT MACWLAN"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string line = facdata::QueueLineOf(c.job);
        if (*c.written != '\0') {
            EXPECT_EQ(line, c.written);
        }
        // The line must also be recognised as a device line before it is parsed, even when its
        // values look like options or comments, as "--allocate" and "#not a comment" do.
        EXPECT_TRUE(facdata::IsDeviceLine(line));
        facdata::DeviceJob read;
        try {
            read = facdata::ParseDeviceLine(line);
        } catch (const facdata::UsageError &e) {
            // A line that does not parse is reported with the parser's message, and the loop moves
            // on: the remaining cases still run, and an empty job is not compared field by field.
            ADD_FAILURE() << line << ": " << e.message;
            continue;
        }
        EXPECT_EQ(read.target.dir, c.job.target.dir) << line;
        EXPECT_EQ(read.target.connect, c.job.target.connect) << line;
        // An ASSERT, because the loop below indexes both lists by the size of the first; a shorter
        // job list would be read past its end.
        ASSERT_EQ(read.items.size(), c.job.items.size()) << line;
        for (size_t i = 0; i < read.items.size(); ++i) {
            EXPECT_EQ(read.items[i].tag, c.job.items[i].tag) << line;
            EXPECT_EQ(read.items[i].value, c.job.items[i].value) << line;
            // The origin is given by the parser, not by the job written: items are numbered from 1
            // within their line, so the second pair reads back as "item 2".
            EXPECT_EQ(read.items[i].origin, "item " + std::to_string(i + 1));
        }
        EXPECT_EQ(read.allocate, c.job.allocate) << line;
    }
}

// Each kind of failure is counted under its own cause, as the documents of the station's
// runs have them; and CauseOf gives nothing that the metrics do not list.
TEST(ShiftCause, NamesWhatStoppedEachDevice)
{
    using nlohmann::json;
    const std::string device(64, 'a');
    // Documents that look alike are paired with different causes on purpose. Two carry batch "0a"
    // and an items list: the one with MSPES "rolled back" counts as rolled-back, the one with SN
    // "verified" and a refused outcome as ledger. The ledger cause thus covers a refusal both
    // before the write and after it.
    const struct {
        json doc;
        const char *cause;
    } cases[] = {
        {{{"gate", true}, {"device", device}, {"batch", "0a"}}, ""},
        {{{"gate", false},
          {"device", device},
          {"interrupted", "SIGTERM"},
          {"error", "stopped by SIGTERM before its write: nothing was written"}},
         "interrupted"},
        {{{"gate", false}, {"error", "line 4: items are TAG VALUE pairs; SN has no value"}}, "queue-line"},
        {{{"gate", false},
          {"device", device},
          {"batch", nullptr},
          {"error", "line 2 item 1: SN takes exactly 16 bytes; this value has 9 bytes"}},
         "queue-line"},
        {{{"gate", false}, {"error", "line 3: no device directory at nothere: No such file or directory"}},
         "unreachable"},
        {{{"gate", false}, {"error", "the agent ssh ended without answering identify"}}, "unreachable"},
        {{{"gate", false},
          {"device", device},
          {"batch", nullptr},
          {"error",
           "the token could not sign with pkcs11:token=factory;object=fackey: gone; the key is opened "
           "again for the next device"}},
         "token"},
        {{{"gate", false},
          {"error",
           "cannot open the private key pkcs11:token=factory;object=fackey through p11-kit-client.so: "
           "Failed to enumerate slots (tried 8 times)"}},
         "token"},
        {{{"gate", false},
          {"device", device},
          {"batch", nullptr},
          {"error", "the key is not this device's: the device's security service refused its signature"}},
         "key"},
        {{{"gate", false},
          {"device", device},
          {"error", "pool exhausted: every value of MACBT is given out; nothing was signed for this device"}},
         "pool"},
        {{{"gate", false},
          {"device", device},
          {"batch", nullptr},
          {"error", std::string(facdata::kHoldsVerified) + "\nSN holds a verified SN record (SN00000000000001)"}},
         "holds-verified"},
        {{{"gate", false},
          {"device", device},
          {"batch", nullptr},
          {"error", "the ledger did not take the batch's signatures (refused): nothing was written"}},
         "ledger"},
        {{{"gate", false},
          {"device", device},
          {"batch", "0a"},
          {"items", json::array({{{"tag", "MSPES"}, {"status", "rolled back"}}})},
          {"error", "the read-back failed"}},
         "rolled-back"},
        {{{"gate", false},
          {"device", device},
          {"batch", "0a"},
          {"outcome", "unknown"},
          {"error", "no answer; on a new connection the batch 0a is unknown: check the device's items"}},
         "unknown"},
        {{{"gate", false},
          {"device", device},
          {"batch", "0a"},
          {"items", json::array({{{"tag", "SN"}, {"status", "verified"}}})},
          {"error", "the ledger did not take the outcome (refused)"}},
         "ledger"},
        {{{"gate", false},
          {"device", device},
          {"batch", nullptr},
          {"error", "this device checks PKCS#1 v1.5 signatures only (its security service's version is not 2)"}},
         "refused"},
    };
    std::set<std::string> seen;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.doc.dump());
        EXPECT_EQ(facdata::CauseOf(c.doc), c.cause);
        // The passed document has the empty cause, which is no failure and must stay out of the
        // set compared with the listed causes.
        if (*c.cause != '\0') seen.insert(c.cause);
    }
    const std::vector<std::string> &causes = facdata::Causes();
    // Compares both ways: the 15 failed documents above give 11 distinct causes, and Causes() must
    // list exactly these. A cause added to the station therefore needs a document here, and one
    // dropped from the list fails as well.
    EXPECT_EQ(seen, std::set<std::string>(causes.begin(), causes.end()));
}

// Drives a ShiftConsole on an invented clock and collects what it prints. Times are given as
// seconds from a fixed start, so elapsed times and rates in the expected lines come out the same
// however slowly the test runs.
struct Console {
    explicit Console(std::optional<size_t> total, bool terminal) : console(text, total, terminal, start) {}

    // A device that took `seconds`, finished `at` seconds into the shift.
    void Device(size_t position, const nlohmann::json &doc, double at, double seconds = 0.5,
                const std::string &line = "")
    {
        // The cast turns fractional seconds into the clock's own ticks; without it the sum would
        // be a time point in floating seconds, which does not convert implicitly to one counted in
        // whole ticks.
        auto now = start + std::chrono::duration_cast<ShiftClock::duration>(std::chrono::duration<double>(at));
        // The start is worked back from the finish: a device at 5 s that took 0.5 s began at 4.5
        // s, and its line ends with "[0.50 s]".
        auto began = now - std::chrono::duration_cast<ShiftClock::duration>(std::chrono::duration<double>(seconds));
        console.Device({position, position + 1, line, doc, doc.value("gate", false) ? 0 : 1, began},
                       facdata::CauseOf(doc), now);
    }
    void End(double at)
    {
        console.End(start + std::chrono::duration_cast<ShiftClock::duration>(std::chrono::duration<double>(at)));
    }
    std::vector<std::string> Lines() const
    {
        std::vector<std::string> lines;
        std::istringstream in(text.str());
        // Splits at newlines only, so a carriage return would stay inside its line; the newline
        // that ends the text adds no empty line.
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // Declared before the console, as is the text, because members are initialised in this order
    // and the console's constructor is given both.
    ShiftClock::time_point start = ShiftClock::now();
    std::ostringstream text;
    facdata::ShiftConsole console;
};

// One item has a readable value and the other a null value with its bytes in "hex", so a device's
// line must show both forms: "SN=SN00000000000003" and "MACBT=hex:00ff".
nlohmann::json Passed(const std::string &dir)
{
    return {{"gate", true},
            {"target", {{"device", dir}}},
            {"items",
             {{{"tag", "SN"}, {"status", "verified"}, {"value", "SN00000000000003"}},
              {{"tag", "MACBT"}, {"status", "verified"}, {"value", nullptr}, {"hex", "00ff"}}}}};
}

// Off a terminal: one plain line a device, a progress line every tenth of a known queue
// (at least every ten devices), never a carriage return, and the summary.
TEST(ShiftConsole, OffATerminalEveryLineIsPlain)
{
    Console c(25, false);
    const nlohmann::json token = {
        {"gate", false},
        {"target", {{"connect", "ssh root@dut-3 facdata-agent"}}},
        {"error", "cannot open the private key k through m: Failed to enumerate slots\n(tried 8 times)"}};
    const nlohmann::json unread = {{"gate", false}, {"error", "line 9: a device line starts with --device DIR"}};
    for (size_t i = 1; i <= 25; ++i) {
        // Devices 7 and 12 fail on the token and 3, 13 and 23 on their queue line, which leaves 20
        // of 25 passed, the counts the summary is checked for.
        const nlohmann::json &doc = i == 7 || i == 12 ? token
                                    : i % 10 == 3     ? unread
                                                      : Passed("/srv/b" + std::to_string(i));
        // One device finishes every 5 s. The raw queue line shows only for documents without a
        // target, and its escape byte must come out as the four visible characters \x1b, not as a
        // terminal command.
        c.Device(i, doc, 5.0 * static_cast<double>(i), 0.5, "--devic \x1b[2J  /srv/b");
    }
    c.End(125);
    std::vector<std::string> lines = c.Lines();
    EXPECT_EQ(c.text.str().find('\r'), std::string::npos);
    // 25 device lines, the progress lines after devices 10 and 20, and the summary. An ASSERT,
    // since fixed indexes are read below.
    ASSERT_EQ(lines.size(), 25u + 2u + 1u) << c.text.str();
    EXPECT_EQ(lines[0], "[1/25] line 2 --device /srv/b1: passed: SN=SN00000000000003 MACBT=hex:00ff [0.50 s]");
    EXPECT_EQ(lines[2],
              "[3/25] line 4 --devic \\x1b[2J  /srv/b: FAILED (queue-line): line 9: a device line starts "
              "with --device DIR [0.50 s]");
    // The line break inside the error becomes a blank, which keeps the device on one line; the
    // connect command is quoted because it has blanks.
    EXPECT_EQ(lines[6],
              "[7/25] line 8 --connect 'ssh root@dut-3 facdata-agent': FAILED (token): cannot open the "
              "private key k through m: Failed to enumerate slots (tried 8 times) [0.50 s]");
    // Index 10 follows the first ten devices, of which 3 and 7 failed. Ten in 50 s is 12.0 a
    // minute, and the 15 left at 5 s each take 75 s, or 1 min 15 s.
    EXPECT_EQ(lines[10], "station: 10/25 done, 8 passed, 2 failed, 50 s, 12.0 devices/min, about 1 min 15 s left");
    // Twenty device lines and the earlier progress line come before this one, hence index 21.
    EXPECT_EQ(lines[21].rfind("station: 20/25 done, ", 0), 0u) << lines[21];
    EXPECT_EQ(lines.back(),
              "facdata: station: 20 of 25 device(s) passed the gate; failed: 3 queue-line, 2 token; "
              "2 min 5 s, 12.0 devices/min");
}

// On a terminal the progress line follows every device's line and is parked at its start;
// the next line, and the summary, clear it first, so that the screen ends with the
// devices' lines and the summary alone.
TEST(ShiftConsole, OnATerminalTheProgressLineIsRewrittenInPlace)
{
    // With no total known, the lines show "[1]" instead of "[1/25]", and the progress line gives
    // no time left.
    Console c(std::nullopt, true);
    c.Device(1, Passed("b1"), 2);
    EXPECT_EQ(c.text.str(),
              "[1] line 2 --device b1: passed: SN=SN00000000000003 MACBT=hex:00ff [0.50 s]\n"
              "station: 1 done, 1 passed, 0 failed, 2.0 s, 30.0 devices/min\r");
    // The text is emptied between steps, so each check sees only what that step printed, including
    // the bytes that clear the earlier progress line.
    c.text.str("");
    c.Device(2, Passed("b2"), 4);
    EXPECT_EQ(c.text.str().rfind("\r\x1b[K[2] line 3 --device b2: passed", 0), 0u) << c.text.str();
    EXPECT_EQ(c.text.str().substr(c.text.str().find('\n') + 1),
              "station: 2 done, 2 passed, 0 failed, 4.0 s, 30.0 devices/min\r");
    c.text.str("");
    c.End(6);
    // Two devices in 6 s make 20.0 a minute. The summary ends with a newline, not a carriage
    // return, so nothing printed later overwrites it.
    EXPECT_EQ(c.text.str(), "\r\x1b[Kfacdata: station: 2 of 2 device(s) passed the gate; 6.0 s, 20.0 devices/min\n");
}

// A document with `items` verified items under one batch. When the gate is false it fails on the
// ledger after its write, so its signatures still have to be counted. With zero items the "items"
// field is left out, as the first push_back creates it.
nlohmann::json Signed(size_t items, bool gate)
{
    nlohmann::json doc = {{"gate", gate}, {"device", std::string(64, 'a')}, {"batch", "0a"}};
    for (size_t i = 0; i < items; ++i) doc["items"].push_back({{"tag", "SN"}, {"status", "verified"}});
    if (!gate) doc["error"] = "the ledger did not take the outcome (refused)";
    return doc;
}

// The metrics file: there, every count zero, as soon as the station starts; replaced
// whole after each device, nothing left beside it; promtool takes it, a station's name
// with quotes and backslashes included; the histogram's buckets count every device at or
// under their bound.
TEST(StationMetrics, AFileThePrometheusToolsTake)
{
    TempDevice dir;
    const std::string path = dir.Path("station.prom");
    const std::string station = "st \"4\" \\ west";
    facdata::StationMetrics metrics(path, station);
    // Opens the path anew on each call, so it sees the file that is there now and not one replaced
    // since.
    auto read = [&] {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    ProgramRun first = PromtoolCheck(read());
    EXPECT_EQ(first.status, 0) << first.out << first.err << read();
    // The station's name as the exposition format writes it in a label: each quote and backslash
    // of the name gets a backslash before it.
    const std::string label = "station=\"st \\\"4\\\" \\\\ west\"";
    EXPECT_EQ(Samples(read()).at("facdata_station_devices_passed_total{" + label + "}"), 0);

    const nlohmann::json unreached = {{"gate", false}, {"error", "the agent ssh ended without answering identify"}};
    const struct {
        nlohmann::json doc;
        double seconds;
    } devices[] = {{Signed(3, true), 0.1}, {Signed(2, true), 0.3}, {Signed(2, false), 3}, {unreached, 200}};
    // The duration is passed on its own, so the start time in the device's record can stay at its
    // default.
    for (const auto &d : devices) metrics.Device({1, 1, "", d.doc, 0, {}}, facdata::CauseOf(d.doc), d.seconds);
    std::string text = read();
    EXPECT_EQ(text, metrics.Text());
    ProgramRun checked = PromtoolCheck(text);
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err << text;
    std::map<std::string, double> samples = Samples(text);
    // Buckets are cumulative: of 0.1, 0.3, 3 and 200 s, one is within 0.25, two within 0.5 and
    // still two within 2, three within 5 and within 120, and all four within +Inf. Signatures are
    // 3 + 2 + 2 = 7, the unreached device adding none. The pool cause must be present at 0 though
    // no device failed by it.
    const std::map<std::string, double> expected {
        {"facdata_station_devices_passed_total{" + label + "}", 2},
        {"facdata_station_devices_failed_total{" + label + ",cause=\"ledger\"}", 1},
        {"facdata_station_devices_failed_total{" + label + ",cause=\"unreachable\"}", 1},
        {"facdata_station_devices_failed_total{" + label + ",cause=\"pool\"}", 0},
        {"facdata_station_signatures_total{" + label + "}", 7},
        {"facdata_station_device_seconds_bucket{" + label + ",le=\"0.25\"}", 1},
        {"facdata_station_device_seconds_bucket{" + label + ",le=\"0.5\"}", 2},
        {"facdata_station_device_seconds_bucket{" + label + ",le=\"2\"}", 2},
        {"facdata_station_device_seconds_bucket{" + label + ",le=\"5\"}", 3},
        {"facdata_station_device_seconds_bucket{" + label + ",le=\"120\"}", 3},
        {"facdata_station_device_seconds_bucket{" + label + ",le=\"+Inf\"}", 4},
        {"facdata_station_device_seconds_count{" + label + "}", 4},
    };
    for (const auto &[name, value] : expected) {
        ASSERT_TRUE(samples.count(name)) << name << " is not in\n" << text;
        EXPECT_EQ(samples.at(name), value) << name;
    }
    // 0.1 + 0.3 + 3 + 200; compared with a small tolerance, because these fractions are not exact
    // in binary.
    EXPECT_DOUBLE_EQ(samples.at("facdata_station_device_seconds_sum{" + label + "}"), 203.4);
    std::vector<std::string> files;
    for (const auto &entry : fs::directory_iterator(dir.dir())) files.push_back(entry.path().filename().string());
    EXPECT_EQ(files, std::vector<std::string> {"station.prom"});
}

// Devices finishing on several threads at once: every one counted, and every operator's
// line whole.
TEST(StationMetrics, DevicesFromSeveralThreadsAreEachCounted)
{
    TempDevice dir;
    facdata::StationMetrics metrics(dir.Path("m.prom"), "st");
    Console c(std::nullopt, false);
    constexpr int kThreads = 8, kEach = 25;
    std::vector<std::thread> threads;
    const nlohmann::json doc = Signed(2, true);
    for (int t = 0; t < kThreads; ++t) {
        // The threads share the metrics, the console and the document by reference. That holds
        // because all are joined before these leave scope, and the document is only read.
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                metrics.Device({1, 1, "", doc, 0, {}}, "", 0.1);
                // Every call has the same position and times, so all device lines must be
                // identical and a torn or mixed line shows up as a difference.
                c.Device(1, Passed("b"), 1);
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    std::map<std::string, double> samples = Samples(metrics.Text());
    EXPECT_EQ(samples.at("facdata_station_devices_passed_total{station=\"st\"}"), kThreads * kEach);
    EXPECT_EQ(samples.at("facdata_station_signatures_total{station=\"st\"}"), 2 * kThreads * kEach);
    size_t devices = 0;
    for (const std::string &line : c.Lines()) {
        // Progress lines depend on the order in which threads finish, so they are passed over; a
        // device's line starts with "[" and is not caught by this.
        if (line.rfind("station: ", 0) == 0) continue;
        EXPECT_EQ(line, "[1] line 2 --device b: passed: SN=SN00000000000003 MACBT=hex:00ff [0.50 s]");
        ++devices;
    }
    // The comparison above finds damaged lines, and this count finds lost ones: 8 threads of 25
    // devices must leave 200 lines.
    EXPECT_EQ(devices, static_cast<size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace zuvtest
