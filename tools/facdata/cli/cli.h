// The subcommand families: each registers its subcommands and their options on the
// application and hands back the action that runs each one.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "facdata/station/agent_link.h"
#include "facdata/common/output.h"
#include "facdata/signers/signers.h"

namespace facdata {

using Action = std::function<int(Output &)>;

struct Command {
    CLI::App *app;
    Action run;
};

using Commands = std::vector<Command>;

// --device DIR, which falls back to ZUV_DEVICE_DIR, and --connect 'PROGRAM ARG...', which
// reaches a device's agent in its place; hands back --device.
CLI::Option *AddDeviceOption(CLI::App *sub, DeviceTarget &target);
// --passphrase-file FILE for an encrypted private key (else FACDATA_PASSPHRASE).
CLI::Option *AddPassphraseOption(CLI::App *sub, std::string &file);
// --key (a PEM file or a pkcs11: URI) with its pass phrase, PIN and module options, and
// --signing-helper; hands back --key.
CLI::Option *AddKeyOptions(CLI::App *sub, KeyOptions &options, const std::string &keyHelp);

// --version on a subcommand, refused with a hint at --service-version: only the tool's
// own --version, before any subcommand, prints versions.
void RefuseVersionOption(CLI::App *sub);
// --service-version N, the security service's version, bound to `version`.
template <typename Version>
CLI::Option *AddServiceVersionOption(CLI::App *sub, Version &version, const std::string &help)
{
    RefuseVersionOption(sub);
    return sub->add_option("--service-version", version, help);
}

void AddKeyCommands(CLI::App &app, Commands &commands);       // keygen, getpub
void AddDeviceCommands(CLI::App &app, Commands &commands);    // init, platform
void AddProvisionCommand(CLI::App &app, Commands &commands);  // provision
void AddReadCommands(CLI::App &app, Commands &commands);      // read, catalogue
void AddSignedCommands(CLI::App &app, Commands &commands);    // command sign, command check
void AddRecordCommands(CLI::App &app, Commands &commands);    // record, test-result, nal
void AddInspectCommands(CLI::App &app, Commands &commands);   // inspect, verify
void AddLedgerCommands(CLI::App &app, Commands &commands);    // ledger verify/show/export, pool add/status

}  // namespace facdata
