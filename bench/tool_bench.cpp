// facdata provision --from of every catalogue item, a whole run of the tool, against the
// signatures of its records made one after another in this process.
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "bench.h"
#include "catalogue_values.h"
#include "temp_device.h"
#include "tool_run.h"
#include "factory/pem_signer.h"

namespace zuvbench {
namespace {

struct ToolDevice {
    zuvtest::TempDir dir {"zuvbenchtool"};
    zuvfactory::PemSigner key = zuvfactory::PemSigner::Generate();
    std::string device = dir.path() + "/device";
    std::string list = dir.path() + "/items.txt";
    bool ready = false;

    ToolDevice()
    {
        key.Save(dir.path());
        std::ofstream out(list);
        for (const auto &[tag, value] : zuvtest::kItems) out << tag << " = " << value << "\n";
        out.close();
        ready = out.good() && RunTool({"init", "--device", device, "--pubkey", dir.path() + "/public.pem",
                                       "--service-version", "2"}) == 0;
    }
};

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
    const std::vector<std::string> args {"provision", "--replace", "--device",
                                         tool.device, "--key",     tool.dir.path() + "/private.pem",
                                         "--from",    tool.list};
    for (auto _ : state) {
        if (RunTool(args) != 0) {
            state.SkipWithError("facdata provision failed");
            break;
        }
    }
}

// What the records' signatures cost alone: PSS signatures of messages of their size.
void SignaturesAlone(benchmark::State &state)
{
    ToolDevice &tool = Tool();
    std::vector<zuvfactory::Bytes> messages;
    for (const auto &[tag, value] : zuvtest::kItems) {
        std::string text = tag + value + std::string(32 + 16, 'h');
        messages.emplace_back(text.begin(), text.end());
    }
    for (auto _ : state) {
        for (const zuvfactory::Bytes &message : messages) {
            benchmark::DoNotOptimize(tool.key.Sign(message, zuvfactory::Padding::kPss));
        }
    }
}

BENCHMARK(ProvisionFrom)->Name("Tool/facdata-provision-from/19-items")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(SignaturesAlone)->Name("Tool/signatures-alone/19-items")->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zuvbench
