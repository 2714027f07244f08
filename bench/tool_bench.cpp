// facdata provision --from of every catalogue item, a whole run of the tool, against the
// signatures of its records made one after another in this process; and the tool's start
// (facdata --version) against a minimal OpenSSL program's.
#include <string>
#include <vector>

#include "bench.h"
#include "tool_runs.h"

namespace zuvbench {
namespace {

ToolDevice &Tool()
{
    static ToolDevice tool;
    return tool;
}

void ProvisionFrom(benchmark::State &state)
{
    ToolDevice &tool = Tool();
    if (!tool.ready) {
        state.SkipWithError("no device for the tool");
        return;
    }
    const std::vector<std::string> args {"provision", "--replace",     "--device", tool.device,
                                         "--key",     tool.privateKey, "--from",   tool.list};
    for (auto _ : state) {
        if (RunProgram(FACDATA_PATH, args) != 0) {
            state.SkipWithError("facdata provision failed");
            break;
        }
    }
}

// What the records' signatures cost alone: PSS signatures of messages of their size.
void SignaturesAlone(benchmark::State &state)
{
    ToolDevice &tool = Tool();
    const std::vector<zuvfactory::Bytes> messages = RecordMessages();
    for (auto _ : state) {
        for (const zuvfactory::Bytes &message : messages) {
            benchmark::DoNotOptimize(tool.key.Sign(message, zuvfactory::Padding::kPss));
        }
    }
}

// A whole run of `program` with `args`, each iteration.
void Start(benchmark::State &state, const char *program, std::vector<std::string> args)
{
    for (auto _ : state) {
        if (RunProgram(program, args) != 0) {
            state.SkipWithError((std::string(program) + " failed").c_str());
            break;
        }
    }
}

BENCHMARK_CAPTURE(Start, facdata, FACDATA_PATH, std::vector<std::string> {"--version"})
    ->Name("Tool/start/facdata-version")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Start, openssl, OPENSSL_START_PATH, std::vector<std::string> {})
    ->Name("Tool/start/minimal-openssl-program")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(ProvisionFrom)->Name("Tool/facdata-provision-from/19-items")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(SignaturesAlone)->Name("Tool/signatures-alone/19-items")->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zuvbench
