// A SoftHSM2 token's signatures: made in this process straight through its module and
// through a p11-kit server's socket, and 8 stations' facdata runs sharing that socket.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench.h"
#include "catalogue_values.h"
#include "facdata/errors.h"
#include "facdata/signers.h"
#include "p11kit_server.h"
#include "temp_device.h"
#include "tool_runs.h"

namespace zuvbench {
namespace {

constexpr const char *kPin = "4321";
constexpr int kStations = 8;
const std::string kUri = "pkcs11:token=factory;object=fackey";

// The token, its server, and a device for each station; `missing` says what is not
// installed, `failed` what went wrong.
struct SharedToken {
    zuvtest::TempDir dir {"zuvbenchtoken"};
    std::string missing = zuvtest::MissingForSharedToken();
    std::string failed;
    std::optional<zuvtest::P11KitServer> server;
    std::string list = dir.Path("items.txt");

    SharedToken()
    {
        if (!missing.empty()) return;
        failed = zuvtest::MakeSoftHsmToken(dir.path(), kPin);
        if (!failed.empty()) return;
        // The signers made here and the stations' runs take both from the environment.
        ::setenv("SOFTHSM2_CONF", dir.Path("softhsm2.conf").c_str(), 1);
        server.emplace(dir.Path("token.sock"), dir.Path("softhsm2.conf"), zuvtest::SoftHsmModule(),
                       dir.Path("server.log"));
        if (!server->Start()) {
            failed = "p11-kit server did not start";
            return;
        }
        ::setenv("P11_KIT_SERVER_ADDRESS", server->Address().c_str(), 1);
        zuvtest::WriteText(dir.Path("pin"), std::string(kPin) + "\n", 0600);
        std::string text;
        for (const auto &[tag, value] : zuvtest::kItems) text += tag + " = " + value + "\n";
        zuvtest::WriteText(list, text);
        if (RunProgram(FACDATA_PATH, {"getpub", "--key", kUri, "--pkcs11-module", zuvtest::kClientModule, "--out",
                                      dir.Path("pub.pem")}) != 0) {
            failed = "getpub through the socket failed";
            return;
        }
        for (int i = 0; i < kStations; ++i) {
            if (RunProgram(FACDATA_PATH, {"init", "--device", Device(i), "--pubkey", dir.Path("pub.pem"),
                                          "--service-version", "2"}) != 0) {
                failed = "init failed";
                return;
            }
        }
    }

    std::string Device(int station) const { return dir.Path("device" + std::to_string(station)); }

    // Why the benchmark cannot run, or false.
    bool Unready(benchmark::State &state) const
    {
        if (!missing.empty()) {
            state.SkipWithError(("skipped: needs the packages" + missing).c_str());
        } else if (!failed.empty()) {
            state.SkipWithError(failed.c_str());
        }
        return !missing.empty() || !failed.empty();
    }
};

SharedToken &Token()
{
    static SharedToken token;
    return token;
}

const zuvfactory::Bytes kMessage(64, 0x5a);

// One PSS signature a iteration, with a signer opened on `module` for the whole run.
void Signatures(benchmark::State &state, const char *module)
{
    if (Token().Unready(state)) return;
    std::unique_ptr<zuvfactory::Signer> signer;
    try {
        signer = facdata::OpenTokenSigner({kUri, kPin, module}, facdata::KeyUse::kSign);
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

// 8 stations at once, each a facdata provision of every catalogue item through the
// socket (the key check and a signature an item); the time given is a signature's
// share of the whole, so that it compares with one signature through the socket.
void Stations(benchmark::State &state)
{
    SharedToken &token = Token();
    if (token.Unready(state)) return;
    const double signatures = kStations * (static_cast<double>(zuvtest::kItems.size()) + 1);
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        std::vector<pid_t> runs;
        for (int i = 0; i < kStations; ++i) {
            runs.push_back(SpawnProgram(FACDATA_PATH, {"provision", "--replace", "--device", token.Device(i), "--key",
                                                       kUri, "--pkcs11-module", zuvtest::kClientModule, "--pin-file",
                                                       token.dir.Path("pin"), "--from", token.list}));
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
BENCHMARK(Stations)
    ->Name("Token/signature/8-stations-on-the-socket")
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zuvbench
