// facdata provision of every catalogue item through facdata-agent over a pipe
// (--connect), against the same run on a local folder (--device), where the agent's
// session serves the folder in the tool's own process: what the agent's process and its
// pipe add to a whole provision.
#include <string>
#include <vector>

#include "bench.h"
#include "tool_runs.h"

namespace zuvbench {
namespace {

// One device for both rows, provisioned once before any is timed, so that every timed
// run replaces the same 19 verified items.
struct AgentDevice {
    ToolDevice tool;
    bool ready = tool.ready && RunProgram(FACDATA_PATH, Provision({"--device", tool.device})) == 0;

    std::vector<std::string> Provision(std::vector<std::string> target) const
    {
        std::vector<std::string> args {"provision"};
        args.insert(args.end(), target.begin(), target.end());
        args.insert(args.end(), {"--replace", "--key", tool.privateKey, "--from", tool.list});
        return args;
    }
};

AgentDevice &Device()
{
    static AgentDevice device;
    return device;
}

void Provision(benchmark::State &state, std::vector<std::string> target)
{
    AgentDevice &device = Device();
    if (!device.ready) {
        state.SkipWithError("no provisioned device for the tool");
        return;
    }
    const std::vector<std::string> args = device.Provision(std::move(target));
    for (auto _ : state) {
        if (RunProgram(FACDATA_PATH, args) != 0) {
            state.SkipWithError("facdata provision failed");
            break;
        }
    }
}

void OverAPipe(benchmark::State &state)
{
    // The agent's words are split by the tool without a shell: the temporary folder's
    // path has no blank.
    Provision(state, {"--connect", std::string(FACDATA_AGENT_PATH) + " --device " + Device().tool.device});
}

void OnALocalFolder(benchmark::State &state)
{
    Provision(state, {"--device", Device().tool.device});
}

BENCHMARK(OverAPipe)->Name("Agent/provision-connect/19-items")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(OnALocalFolder)->Name("Agent/provision-device/19-items")->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zuvbench
