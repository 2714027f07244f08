// init and platform: laying out a simulated device, and its platform answers.
#include <memory>

#include "cli.h"
#include "device.h"
#include "zuvevuzevirerer_shared.h"

namespace facdata {

void AddDeviceCommands(CLI::App &app, Commands &commands)
{
    struct Init {
        InitOptions options;
        std::string hunHex;
        uint32_t hunLength = 0;
    };
    auto init = std::make_shared<Init>();
    auto *initApp = app.add_subcommand("init", "lay out a new simulated device");
    initApp->add_option("--device", init->options.dir, "the device directory to create")->required();
    initApp->add_option("--pubkey", init->options.publicKeyPath, "the device's RSA-2048 public key (PEM; facdata getpub writes one)")
        ->required();
    AddServiceVersionOption(initApp, init->options.version, "the security service's version (2: PSS catalogue; default 1)");
    auto *hunOpt = initApp->add_option("--hun", init->hunHex, "the hun in hex, at least 32 bytes (default: 32 random bytes)");
    auto *hunLenOpt = initApp->add_option("--hun-length", init->hunLength, "the hun length commands are checked with, 1 to 8 (default 4)");
    initApp->add_option("--param", init->options.parameters, "a system parameter name=value (repeatable)");
    initApp->add_flag("--force", init->options.force, "lay out an existing device anew, removing every stored item");
    commands.push_back({initApp, [init, hunOpt, hunLenOpt](Output &out) {
        if (hunOpt->count() > 0) init->options.hun = BytesOfHex(init->hunHex);
        if (hunLenOpt->count() > 0) init->options.hunLength = init->hunLength;
        InitResult result = InitDevice(init->options);
        out.Doc()["device"] = init->options.dir;
        out.Doc()["fingerprint"] = result.fingerprint;
        out.Doc()["version"] = init->options.version;
        out.Doc()["removedItems"] = result.removedItems;
        out.Line("laid out " + init->options.dir + " (security service version " + std::to_string(init->options.version) +
                 ", public key " + result.fingerprint + ")");
        if (init->options.force) out.Line("removed " + std::to_string(result.removedItems) + " stored item(s)");
        return out.Finish(0);
    }});

    auto device = std::make_shared<std::string>();
    auto *platformApp = app.add_subcommand("platform", "print the platform and run-mode answers");
    AddDeviceOption(platformApp, *device);
    commands.push_back({platformApp, [device](Output &out) {
        UseDevice(*device);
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
    }});
}

}  // namespace facdata
