// A SoftHSM2 token's signatures: made in this process straight through its module and
// through a p11-kit server's socket, and 8 stations' facdata runs sharing that socket.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench.h"
#include "catalogue_values.h"
#include "facdata/common/errors.h"
#include "facdata/common/parallel.h"
#include "facdata/signers/signers.h"
#include "shared_token.h"
#include "tool_runs.h"

namespace zuvbench {
namespace {

constexpr int kStations = 8;

// A device for each station, laid out for the token's key.
struct StationDevices {
    std::vector<std::string> devices;
    bool ready = false;

    StationDevices()
    {
        SharedToken &token = Token();
        if (!token.missing.empty() || !token.failed.empty()) return;
        for (int i = 0; i < kStations; ++i) {
            devices.push_back(token.dir.Path("device" + std::to_string(i)));
            if (!InitDevice(devices.back(), token.publicPem)) return;
        }
        ready = true;
    }
};

const zuvfactory::Bytes kMessage(64, 0x5a);

// One PSS signature a iteration, with a signer opened on `module` for the whole run.
void Signatures(benchmark::State &state, const char *module)
{
    if (Token().Unready(state)) return;
    std::unique_ptr<zuvfactory::Signer> signer;
    try {
        signer = facdata::OpenTokenSigner(
            {kTokenKeyUri, kTokenPin, module, facdata::kDefaultTokenTimeout, FACDATA_PATH}, facdata::KeyUse::kSign);
        for (auto _ : state) benchmark::DoNotOptimize(signer->Sign(kMessage, zuvfactory::Padding::kPss));
    } catch (const facdata::Failure &e) {
        state.SkipWithError(e.message.c_str());
    }
}

void Direct(benchmark::State &state)
{
    Signatures(state, zuvtest::SoftHsmModule().c_str());
}

void Socket(benchmark::State &state)
{
    Signatures(state, zuvtest::kClientModule);
}

// A batch of 19 signatures through the socket with one signer, side by side on a station's
// signing threads, as a station signs a device's items; the time given is a signature's
// share of the batch, so that it compares with one signature alone.
void Batch(benchmark::State &state)
{
    if (Token().Unready(state)) return;
    constexpr size_t kBatch = 19;
    try {
        auto signer = facdata::OpenTokenSigner(
            {kTokenKeyUri, kTokenPin, zuvtest::kClientModule, facdata::kDefaultTokenTimeout, FACDATA_PATH},
            facdata::KeyUse::kSign);
        facdata::WorkerPool threads;
        for (auto _ : state) {
            auto start = std::chrono::steady_clock::now();
            threads.Run(kBatch,
                        [&](size_t) { benchmark::DoNotOptimize(signer->Sign(kMessage, zuvfactory::Padding::kPss)); });
            std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            state.SetIterationTime(took.count() / kBatch);
        }
    } catch (const facdata::Failure &e) {
        state.SkipWithError(e.message.c_str());
    }
}

// 8 clients of the socket at once, each a signer of its own (a connection, served by a
// server process of its own), signing side by side; the time given is a signature's
// share of the wall time: the socket's capacity.
void EightClients(benchmark::State &state)
{
    if (Token().Unready(state)) return;
    constexpr size_t kEach = 10;
    try {
        std::vector<std::unique_ptr<zuvfactory::Signer>> signers;
        for (int i = 0; i < kStations; ++i) {
            signers.push_back(facdata::OpenTokenSigner(
                {kTokenKeyUri, kTokenPin, zuvtest::kClientModule, facdata::kDefaultTokenTimeout, FACDATA_PATH},
                facdata::KeyUse::kSign));
        }
        for (auto _ : state) {
            auto start = std::chrono::steady_clock::now();
            facdata::InParallel(
                signers.size(),
                [&](size_t i) {
                    for (size_t n = 0; n < kEach; ++n)
                        benchmark::DoNotOptimize(signers[i]->Sign(kMessage, zuvfactory::Padding::kPss));
                },
                kStations, true);
            std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            state.SetIterationTime(took.count() / static_cast<double>(kStations * kEach));
        }
    } catch (const facdata::Failure &e) {
        state.SkipWithError(e.message.c_str());
    }
}

// 8 stations at once, each a facdata provision of every catalogue item through the
// socket (the key check and a signature an item); the time given is a signature's
// share of the whole, so that it compares with one signature through the socket.
void Stations(benchmark::State &state)
{
    SharedToken &token = Token();
    if (token.Unready(state)) return;
    static StationDevices stations;
    if (!stations.ready) {
        state.SkipWithError("init of the stations' devices failed");
        return;
    }
    const double signatures = kStations * (static_cast<double>(zuvtest::kItems.size()) + 1);
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        std::vector<pid_t> runs;
        for (int i = 0; i < kStations; ++i) {
            std::vector<std::string> args {"provision",         "--replace", "--device",
                                           stations.devices[i], "--from",    token.list};
            for (const std::string &option : token.KeyOptions()) args.push_back(option);
            runs.push_back(SpawnProgram(FACDATA_PATH, args));
        }
        bool ok = true;
        for (pid_t run : runs) ok = WaitProgram(run) == 0 && ok;
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (!ok) {
            state.SkipWithError("a station's provision failed");
            break;
        }
        state.SetIterationTime(took.count() / signatures);
    }
}

BENCHMARK(Direct)->Name("Token/signature/direct")->Unit(benchmark::kMicrosecond);
BENCHMARK(Socket)->Name("Token/signature/p11-kit-socket")->Unit(benchmark::kMicrosecond);
BENCHMARK(Batch)
    ->Name("Token/signature/batch-of-19-on-the-socket")
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(EightClients)
    ->Name("Token/signature/8-clients-on-the-socket")
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(Stations)
    ->Name("Token/signature/8-stations-on-the-socket")
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zuvbench
