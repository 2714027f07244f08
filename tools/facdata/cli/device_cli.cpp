// init and platform: their options, bound to the arguments of RunInit and RunPlatform.
#include <memory>

#include "facdata/cli/cli.h"
#include "facdata/commands/runs.h"

namespace facdata {

void AddDeviceCommands(CLI::App &app, Commands &commands)
{
    auto init = std::make_shared<InitArgs>();
    auto *initApp = app.add_subcommand("init", "lay out a new simulated device");
    initApp->add_option("--device", init->options.dir, "the device directory to create")->required();
    initApp
        ->add_option("--pubkey", init->options.publicKeyPath,
                     "the device's RSA-2048 public key (PEM; facdata getpub writes one)")
        ->required();
    AddServiceVersionOption(initApp, init->options.version,
                            "the security service's version (2: PSS catalogue; default 1)");
    initApp->add_option("--hun", init->hun, "the hun in hex, at least 32 bytes (default: 32 random bytes)");
    initApp->add_option("--hun-length", init->options.hunLength,
                        "the hun length commands are checked with, 1 to 8 (default 4)");
    initApp->add_option("--param", init->options.parameters, "a system parameter name=value (repeatable)");
    initApp->add_flag("--force", init->options.force, "lay out an existing device anew, removing every stored item");
    commands.push_back({initApp, [init](Output &out) { return RunInit(*init, out); }});

    auto platform = std::make_shared<PlatformArgs>();
    auto *platformApp = app.add_subcommand("platform", "print the platform and run-mode answers");
    AddDeviceOption(platformApp, platform->device);
    commands.push_back({platformApp, [platform](Output &out) { return RunPlatform(*platform, out); }});
}

}  // namespace facdata
