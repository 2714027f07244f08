// init and platform: laying out a simulated device, and its platform answers.
#include "facdata/devicefolder/device.h"
#include "facdata/station/agent_client.h"
#include "facdata/commands/runs.h"

namespace facdata {

int RunInit(const InitArgs &args, Output &out)
{
    InitOptions options = args.options;
    if (args.hun) options.hun = BytesOfHex(*args.hun);
    InitResult result = InitDevice(options);
    out.Doc()["device"] = options.dir;
    out.Doc()["fingerprint"] = result.fingerprint;
    out.Doc()["version"] = options.version;
    out.Doc()["removedItems"] = result.removedItems;
    out.Line("laid out " + options.dir + " (security service version " + std::to_string(options.version) +
             ", public key " + result.fingerprint + ")");
    if (options.force) out.Line("removed " + std::to_string(result.removedItems) + " stored item(s)");
    return out.Finish(0);
}

int RunPlatform(const PlatformArgs &args, Output &out)
{
    std::unique_ptr<AgentLink> device = Connect(args.device);
    for (const client::PlatformAnswer &answer : client::PlatformAnswers(*device)) {
        out.Doc()[answer.name] = answer.yes;
        out.Line(Padded(answer.name, 17) + (answer.yes ? "yes" : "no"));
    }
    return out.Finish(0);
}

}  // namespace facdata
