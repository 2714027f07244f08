// The factory line as it runs: facdata station processes serving queues of devices.
// Eight stations at once, each device reached through its agent over a pipe, signing
// through one p11-kit server's socket in front of a SoftHSM2 token, with every signature
// entered in one PostgreSQL ledger and the identities drawn from its pools, against the
// token's own rate through that socket (and the same stations without the ledger, for
// what it adds); and one station with a PEM key serving many
// devices, a device's share of the run against that device's signatures alone.
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench.h"
#include "catalogue_values.h"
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
                queue +=
                    DeviceLine("--connect '" + std::string(FACDATA_AGENT_PATH) + " --device " + device + "'", allocate);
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
            ledger = zuvtest::PostgresCluster::Shared().NewDatabase();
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

}  // namespace
}  // namespace zuvbench
