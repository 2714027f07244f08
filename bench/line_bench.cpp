// The factory line as it runs: facdata station processes serving queues of devices.
// Eight stations at once, each device reached through its agent over a pipe, signing
// through one p11-kit server's socket in front of a SoftHSM2 token, with every signature
// entered in one PostgreSQL ledger and the identities drawn from its pools, against the
// token's own rate through that socket (and the same stations without the ledger, for
// what it adds); and one station with a PEM key serving many
// devices, a device's share of the run against that device's signatures alone.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench.h"
#include "catalogue_values.h"
#include "facdata/common/parallel.h"
#include "facdata/wire/key_check.h"
#include "postgres_cluster.h"
#include "shared_token.h"
#include "tool_runs.h"

namespace zuvbench {
namespace {

using Clock = std::chrono::steady_clock;

// Every catalogue item but CTEI and the key check's challenge: the signatures of a device.
const double kSignaturesPerDevice = static_cast<double>(zuvtest::kItems.size()) + 1;

// The device line of a station's queue: the catalogue's items given, but those of
// `allocate`, which the pools hand out.
std::string DeviceLine(const std::string &target, const std::vector<std::string> &allocate)
{
    std::string line = target;
    for (const auto &[tag, value] : zuvtest::kItems) {
        bool drawn = false;
        for (const std::string &pooled : allocate) drawn = drawn || pooled == tag;
        if (!drawn) line += " " + tag + " " + value;
    }
    if (!allocate.empty()) line += " --allocate";
    for (const std::string &tag : allocate) line += " " + tag;
    return line + "\n";
}

// The device line of device `d` with identity items (the MAC tags, SN, BSN, UDID, CMEI,
// DDC) of its own, which a ledger takes only once each, but those of `allocate`, which
// the pools hand out.
std::string OwnLine(const std::string &target, int d, const std::vector<std::string> &allocate = {})
{
    std::string line = target;
    int mac = 0;
    for (const auto &[tag, value] : zuvtest::kItems) {
        bool drawn = false;
        for (const std::string &pooled : allocate) drawn = drawn || pooled == tag;
        std::string own = value;
        auto digits = [&](size_t keep, int width) {
            std::string n = std::to_string(d + 1);
            own = value.substr(0, keep) + std::string(width - n.size(), '0') + n;
        };
        if (tag.rfind("MAC", 0) == 0 || tag == "LANMAC") {
            char text[32];
            std::snprintf(text, sizeof text, "%02X%010X", (0x10 + mac++) & 0xff, static_cast<unsigned>(d + 1) & 0xffff);
            own = text;
        } else if (tag == "SN" || tag == "BSN" || tag == "UDID" || tag == "CMEI" || tag == "DDC") {
            digits(value.size() - 6, 6);
        }
        if (!drawn) line += " " + tag + " " + own;
    }
    if (!allocate.empty()) line += " --allocate";
    for (const std::string &tag : allocate) line += " " + tag;
    return line + "\n";
}

// Runs each of `runs` at once and waits for all; the wall time, or a negative one when
// any failed.
double RunAtOnce(const std::vector<std::vector<std::string>> &runs)
{
    Clock::time_point start = Clock::now();
    std::vector<pid_t> pids;
    for (const std::vector<std::string> &args : runs) pids.push_back(SpawnProgram(FACDATA_PATH, args));
    bool ok = true;
    for (pid_t pid : pids) ok = WaitProgram(pid) == 0 && ok;
    std::chrono::duration<double> took = Clock::now() - start;
    return ok ? took.count() : -1;
}

constexpr int kLineStations = 8;
constexpr int kDevicesPerStation = 4;

// The pools of the line's ledger: tags a board draws rather than is given.
struct PoolRange {
    const char *tag;
    const char *range;
};
constexpr PoolRange kPools[] = {
    {"MACBT", "001122000000-00112200FFFF"},
    {"MACWLAN", "001123000000-00112300FFFF"},
    {"SN", "SN00000000000001-SN00000000099999"},
};

// The line: for each station a queue of devices laid out for the token's key, each
// reached through facdata-agent, and with `withLedger` a ledger database of the
// benchmark's cluster with its pools, which the stations enter their signatures in and
// draw identities from; without, every item is given.
struct Line {
    bool withLedger;
    std::string missing = withLedger ? zuvtest::PostgresCluster::Missing() : "";
    std::string failed;
    std::string ledger;
    std::vector<std::vector<std::string>> stations;

    explicit Line(bool ledgered) : withLedger(ledgered)
    {
        SharedToken &token = Token();
        if (!missing.empty() || !token.missing.empty() || !token.failed.empty()) return;
        std::vector<std::string> allocate;
        if (withLedger) Open(allocate);
        if (!failed.empty()) return;
        std::string name = withLedger ? "line-" : "unledgered-";
        for (int s = 0; s < kLineStations; ++s) {
            std::string queue;
            for (int d = 0; d < kDevicesPerStation; ++d) {
                std::string device = token.dir.Path(name + std::to_string(s) + "-" + std::to_string(d));
                if (!InitDevice(device, token.publicPem)) {
                    failed = "init of a line's device failed";
                    return;
                }
                // The agent's words are split by the station without a shell: the
                // temporary folder's path has no blank.
                queue += OwnLine("--connect '" + std::string(FACDATA_AGENT_PATH) + " --device " + device + "'",
                                 s * kDevicesPerStation + d, allocate);
            }
            std::string file = token.dir.Path(name + "queue-" + std::to_string(s));
            zuvtest::WriteText(file, queue);
            std::vector<std::string> args {"station", "--replace",    "--queue",
                                           file,      "--station-id", "st-" + std::to_string(s)};
            if (withLedger) args.insert(args.end(), {"--ledger", ledger});
            for (const std::string &option : token.KeyOptions()) args.push_back(option);
            stations.push_back(std::move(args));
        }
    }

    // A new database of the cluster with the pools of `kPools`, whose tags go to `allocate`.
    void Open(std::vector<std::string> &allocate)
    {
        try {
            ledger = zuvtest::PostgresCluster::Durable().NewDatabase();
        } catch (const std::runtime_error &e) {
            failed = e.what();
            return;
        }
        if (RunProgram(FACDATA_PATH, {"ledger", "init", ledger, "--line", "bench"}) != 0) {
            failed = "facdata ledger init failed";
            return;
        }
        for (const PoolRange &pool : kPools) {
            allocate.push_back(pool.tag);
            if (RunProgram(FACDATA_PATH, {"pool", "add", pool.tag, pool.range, "--ledger", ledger}) != 0) {
                failed = std::string("facdata pool add ") + pool.tag + " failed";
                return;
            }
        }
    }

    bool Unready(benchmark::State &state) const
    {
        if (Token().Unready(state)) return true;
        if (!missing.empty()) {
            state.SkipWithError(("skipped: " + missing).c_str());
        } else if (!failed.empty()) {
            state.SkipWithError(failed.c_str());
        }
        return !missing.empty() || !failed.empty();
    }
};

// The time given is a signature's share of the whole run of the eight stations, so that it
// compares with one signature through the socket: at most 1.25 of it is at least 0.8 of
// the socket's rate.
void Stations(benchmark::State &state, Line &line)
{
    if (line.Unready(state)) return;
    const double signatures = kLineStations * kDevicesPerStation * kSignaturesPerDevice;
    for (auto _ : state) {
        double took = RunAtOnce(line.stations);
        if (took < 0) {
            state.SkipWithError("a station's run failed");
            break;
        }
        state.SetIterationTime(took / signatures);
    }
}

void LineOfStations(benchmark::State &state)
{
    static Line line(true);
    Stations(state, line);
}

// The same stations and devices with every item given and no ledger: what the ledger and
// the pools add to the line.
void UnledgeredStations(benchmark::State &state)
{
    static Line line(false);
    Stations(state, line);
}

// Enough devices that what a station pays once (its start, the key's parse, the catalogue,
// its threads) is a small share of a device's time.
constexpr int kQueueDevices = 40;

// One station with a PEM key and a queue of devices on local folders (the agent's session
// in the station's process), every one of them provisioned once before any run is timed,
// so that each timed run replaces the same verified items.
struct Station {
    ToolDevice tool;
    std::vector<std::string> args {"station", "--replace", "--key", tool.privateKey, "--queue", tool.dir.Path("queue")};
    bool ready = false;

    Station()
    {
        if (!tool.ready) return;
        std::string queue;
        for (int d = 0; d < kQueueDevices; ++d) {
            std::string device = tool.dir.Path("station-device-" + std::to_string(d));
            if (!InitDevice(device, tool.dir.Path("public.pem"))) return;
            queue += DeviceLine("--device " + device, {});
        }
        zuvtest::WriteText(tool.dir.Path("queue"), queue);
        ready = RunProgram(FACDATA_PATH, args) == 0;
    }
};

Station &OneStation()
{
    static Station station;
    return station;
}

// A device's share of one station's run over its queue.
void StationPerDevice(benchmark::State &state)
{
    Station &station = OneStation();
    if (!station.ready) {
        state.SkipWithError("no provisioned queue for the station");
        return;
    }
    for (auto _ : state) {
        double took = RunAtOnce({station.args});
        if (took < 0) {
            state.SkipWithError("facdata station failed");
            break;
        }
        state.SetIterationTime(took / kQueueDevices);
    }
}

// The same queue's 40 devices with identity values of each device's own, so that a ledger
// takes them, served by one station with --parallel 8: a signature's share of the run. Each kind is run once before any
// run is timed, so that each timed run replaces the same verified items.
constexpr int kInFlight = 8;

enum class Ledgered { kNone, kSqlite, kPostgres };

struct InFlightStation {
    std::string missing;
    std::string failed;
    std::vector<std::string> args;
    bool ready = false;

    // Over the 40 devices laid out for `publicPem` in `dir`, signing with `keyOptions`.
    InFlightStation(const zuvtest::TempDir &dir, const std::string &name, const std::string &publicPem,
                    const std::vector<std::string> &keyOptions, Ledgered ledger)
    {
        std::string queue;
        for (int d = 0; d < kQueueDevices; ++d) {
            std::string device = dir.Path(name + "-device-" + std::to_string(d));
            if (!std::filesystem::exists(device) && !InitDevice(device, publicPem)) {
                failed = "init of a device failed";
                return;
            }
            queue += OwnLine("--device " + device, d);
        }
        std::string file = dir.Path(name + "-queue");
        zuvtest::WriteText(file, queue);
        args = {"station", "--replace", "--queue", file, "--parallel", std::to_string(kInFlight)};
        for (const std::string &option : keyOptions) args.push_back(option);
        if (ledger != Ledgered::kNone) {
            std::string where = dir.Path(name + ".ledger");
            if (ledger == Ledgered::kPostgres) {
                missing = zuvtest::PostgresCluster::Missing();
                if (!missing.empty()) return;
                try {
                    where = zuvtest::PostgresCluster::Durable().NewDatabase();
                } catch (const std::runtime_error &e) {
                    failed = e.what();
                    return;
                }
            }
            if (RunProgram(FACDATA_PATH, {"ledger", "init", where, "--line", "bench"}) != 0) {
                failed = "facdata ledger init failed";
                return;
            }
            args.insert(args.end(), {"--ledger", where});
        }
        ready = RunProgram(FACDATA_PATH, args) == 0;
        if (!ready) failed = "facdata station --parallel failed";
    }
};

// A signature's share of one run of `station`.
void InFlightRun(benchmark::State &state, const InFlightStation &station)
{
    if (!station.missing.empty()) {
        state.SkipWithError(("skipped: " + station.missing).c_str());
        return;
    }
    if (!station.ready) {
        state.SkipWithError(station.failed.c_str());
        return;
    }
    for (auto _ : state) {
        double took = RunAtOnce({station.args});
        if (took < 0) {
            state.SkipWithError("facdata station --parallel failed");
            break;
        }
        state.SetIterationTime(took / (kQueueDevices * kSignaturesPerDevice));
    }
}

InFlightStation &PemInFlight(Ledgered ledger)
{
    Station &station = OneStation();
    std::vector<std::string> key {"--key", station.tool.privateKey};
    static InFlightStation none(station.tool.dir, "pem", station.tool.dir.Path("public.pem"), key, Ledgered::kNone);
    static InFlightStation sqlite(station.tool.dir, "pem", station.tool.dir.Path("public.pem"), key, Ledgered::kSqlite);
    static InFlightStation postgres(station.tool.dir, "pem", station.tool.dir.Path("public.pem"), key,
                                    Ledgered::kPostgres);
    return ledger == Ledgered::kNone ? none : ledger == Ledgered::kSqlite ? sqlite : postgres;
}

void PemStationInFlight(benchmark::State &state)
{
    InFlightRun(state, PemInFlight(Ledgered::kNone));
}

void PemStationInFlightSqlite(benchmark::State &state)
{
    InFlightRun(state, PemInFlight(Ledgered::kSqlite));
}

void PemStationInFlightPostgres(benchmark::State &state)
{
    InFlightRun(state, PemInFlight(Ledgered::kPostgres));
}

void TokenStationInFlight(benchmark::State &state)
{
    SharedToken &token = Token();
    if (token.Unready(state)) return;
    static InFlightStation station(token.dir, "token", token.publicPem, token.KeyOptions(), Ledgered::kNone);
    InFlightRun(state, station);
}

// The key's rate on 8 threads: PSS signatures of the records' messages side by side, a
// signature's share of the wall time.
void KeyOnEightThreads(benchmark::State &state)
{
    Station &station = OneStation();
    std::vector<zuvfactory::Bytes> messages = RecordMessages();
    const size_t count = 40 * messages.size();
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        facdata::InParallel(
            count,
            [&](size_t i) {
                benchmark::DoNotOptimize(
                    station.tool.key.Sign(messages[i % messages.size()], zuvfactory::Padding::kPss));
            },
            kInFlight);
        std::chrono::duration<double> took = Clock::now() - start;
        state.SetIterationTime(took.count() / static_cast<double>(count));
    }
}

// What a device's signatures cost alone with the same key: the key check's challenge and a
// PSS signature of a message of each record's size.
void DeviceSignaturesAlone(benchmark::State &state)
{
    Station &station = OneStation();
    std::vector<zuvfactory::Bytes> messages = RecordMessages();
    messages.emplace_back(facdata::kChallengeLen, 'c');
    for (auto _ : state) {
        for (const zuvfactory::Bytes &message : messages) {
            benchmark::DoNotOptimize(station.tool.key.Sign(message, zuvfactory::Padding::kPss));
        }
    }
}

BENCHMARK(LineOfStations)
    ->Name("Line/signature/8-stations-ledger-pools-agents")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(UnledgeredStations)
    ->Name("Line/signature/8-stations-agents")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(StationPerDevice)
    ->Name("Line/station-per-device/40-devices")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(DeviceSignaturesAlone)->Name("Line/signatures-alone/20")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(PemStationInFlight)
    ->Name("Line/station-parallel-8/40-devices/pem")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(PemStationInFlightSqlite)
    ->Name("Line/station-parallel-8/40-devices/pem-sqlite")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(PemStationInFlightPostgres)
    ->Name("Line/station-parallel-8/40-devices/pem-postgresql-fsync")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(TokenStationInFlight)
    ->Name("Line/station-parallel-8/40-devices/token")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(KeyOnEightThreads)
    ->Name("Line/signatures-8-threads")
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zuvbench
