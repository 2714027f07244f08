// init and platform: laying out a simulated device, and its platform answers.
#include <utility>

#include "device.h"
#include "runs.h"
#include "zuvevuzevirerer_shared.h"

namespace facdata {

int RunInit(const InitArgs &args, Output &out)
{
    InitOptions options = args.options;
    // A hun given as hex replaces the one in the options, on a copy because args is const.
    if (args.hun) options.hun = BytesOfHex(*args.hun);
    InitResult result = InitDevice(options);
    out.Doc()["device"] = options.dir;
    out.Doc()["fingerprint"] = result.fingerprint;
    out.Doc()["version"] = options.version;
    out.Doc()["removedItems"] = result.removedItems;
    out.Line("laid out " + options.dir + " (security service version " + std::to_string(options.version) +
             ", public key " + result.fingerprint + ")");
    // The document carries removedItems on every successful run, while this line is printed only
    // for a forced one.
    if (options.force) out.Line("removed " + std::to_string(result.removedItems) + " stored item(s)");
    return out.Finish(0);
}

int RunPlatform(const PlatformArgs &args, Output &out)
{
    UseDevice(args.device.dir);
    const std::pair<const char *, int> answers[] = {
        {"qcomPlatform", GetCurrentPlatformInfo()}, {"factoryRunMode", IsFactoryRunningMode()},
        {"updaterMode", IsUpdaterMode()},           {"wifiOnlyProduct", IsWiFiOnlyProduct()},
        {"socModemRemoved", IsPgSocModemRemove()},
    };
    for (const auto &[name, answer] : answers) {
        out.Doc()[name] = answer == 1;
        out.Line(Padded(name, 17) + (answer == 1 ? "yes" : "no"));
    }
    return out.Finish(0);
}

}  // namespace facdata
