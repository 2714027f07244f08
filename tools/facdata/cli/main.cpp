// facdata: provision, read, sign and check factory data on a simulated device.
// Exit status: 0 success, 1 refused or failed, 2 bad usage.
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "facdata/cli/cli.h"
#include "facdata/devicefolder/device.h"
#include "facdata/common/errors.h"
#include "facdata/common/library_version.h"
#ifdef FACDATA_LEDGER
#include "facdata/commands/ledger_runs.h"
#endif
#include "facdata/devicefolder/library_log.h"
#include "facdata/common/output.h"
#include "facdata/signers/token_child.h"
#include "zuvevuzevirerer_shared.h"

namespace facdata {
namespace {

struct OutputFlags {
    bool json = false;
    bool verbose = false;
};

void AddOutputFlags(CLI::App &app, OutputFlags &flags)
{
    app.add_flag("--json", flags.json, "print one JSON document on standard output, on success and on failure");
    app.add_flag("-v,--verbose", flags.verbose,
                 "show the library's log lines of every operation, not only of failed ones");
}

// --json and -v stand anywhere on the line; a first pass that knows only them sets the
// Output up before anything is printed, a usage error that the full parse finds included.
OutputFlags ParseOutputFlags(int argc, char **argv)
{
    OutputFlags flags;
    CLI::App first;
    first.set_help_flag();
    first.allow_extras();
    AddOutputFlags(first, flags);
    try {
        first.parse(argc, argv);
    } catch (const CLI::ParseError &) {
        // A value these flags do not take (--json=x) lands here; the full parse reports it.
    }
    return flags;
}

// The first argument that is not an option: the subcommand's name.
const char *FirstWord(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] != '-') return argv[i];
    }
    return nullptr;
}

std::string SubcommandNames(const CLI::App &app)
{
    std::string names;
    for (const CLI::App *sub : app.get_subcommands([](const CLI::App *) { return true; })) {
        names += (names.empty() ? "" : ", ") + sub->get_name();
    }
    return names;
}

// The subcommands named, outermost first ("command sign"); empty when none was.
std::string CommandPath(const CLI::App &app)
{
    std::string path;
    for (const CLI::App *at = &app;;) {
        std::vector<CLI::App *> named = at->get_subcommands();
        if (named.empty()) return path;
        at = named.front();
        path += (path.empty() ? "" : " ") + at->get_name();
    }
}

int Run(int argc, char **argv, Output &out)
{
    CLI::App app {"facdata: provision, read, sign and check factory data on a simulated device", "facdata"};
    app.require_subcommand(0, 1);
    app.fallthrough();
    OutputFlags flags;  // read already, by ParseOutputFlags
    AddOutputFlags(app, flags);
    bool version = false;
    app.add_flag_function(
           "--version",
           [&app, &version](int64_t) {
               // Through fallthrough a subcommand would pass it here; after one it is a usage error.
               if (!app.get_subcommands().empty()) {
                   throw CLI::ValidationError("--version", "goes before any subcommand: facdata --version");
               }
               version = true;
           },
           "print the tool's and the library's versions")
        ->trigger_on_parse();
    double wait = 5;
    app.add_option("--wait", wait, "seconds to wait for another run's lock on the device (default 5)");
    double timeout = 60;
    app.add_option("--timeout", timeout, "seconds to wait for any answer of the device's agent (default 60)");
    Commands commands;
    AddKeyCommands(app, commands);
    AddDeviceCommands(app, commands);
    AddProvisionCommand(app, commands);
    AddReadCommands(app, commands);
    AddSignedCommands(app, commands);
    AddRecordCommands(app, commands);
    AddInspectCommands(app, commands);
#ifdef FACDATA_LEDGER
    AddLedgerCommands(app, commands);
#endif

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &) {
        // The help of the deepest subcommand named, its usage line under the program's name.
        CLI::App *asked = &app;
        for (CLI::App *at = &app; at != nullptr;) {
            asked = at;
            std::vector<CLI::App *> named = at->get_subcommands();
            at = named.empty() ? nullptr : named.front();
        }
        std::string prefix;
        for (CLI::App *at = asked->get_parent(); at != nullptr; at = at->get_parent()) {
            prefix = at->get_name() + (prefix.empty() ? "" : " " + prefix);
        }
        std::string help = asked->help(prefix);
        out.Doc()["help"] = help;
        if (!out.Json()) std::cout << help;
        return out.Finish(0);
    } catch (const CLI::CallForAllHelp &) {
        std::string help = app.help("", CLI::AppFormatMode::All);
        out.Doc()["help"] = help;
        if (!out.Json()) std::cout << help;
        return out.Finish(0);
    } catch (const CLI::ParseError &e) {
        if (e.get_exit_code() == 0) return out.Finish(0);
        out.SetCommand(CommandPath(app));
        const char *first = FirstWord(argc, argv);
        if (app.get_subcommands().empty() && first != nullptr) {
            return out.Fail(std::string("unknown subcommand \"") + first + "\"; the subcommands are " +
                                SubcommandNames(app),
                            kExitUsage);
        }
        return out.Fail(e.what(), kExitUsage);
    }

    if (version) {
        out.Doc()["facdata"] = FACDATA_VERSION;
        out.Doc()["library"] = LibraryVersion();
        out.Line(std::string("facdata ") + FACDATA_VERSION + ", library " + LibraryVersion());
        return out.Finish(0);
    }
    const Command *chosen = nullptr;
    for (const Command &command : commands) {
        if (command.app->parsed()) chosen = &command;
    }
    out.SetCommand(CommandPath(app));
    if (chosen == nullptr) return out.Fail("a subcommand is required: " + SubcommandNames(app), kExitUsage);

    // Said first: an interrupted batch of an earlier run, finished or rolled back.
    OnRecovery([&out](const Recovery &recovery) {
        out.Doc()["recovery"] = RecoveryJson(recovery);
        out.Note("recovered " + recovery.device + ": " + RecoveryText(recovery));
    });
    OnDeviceRecovery([&out](const nlohmann::json &recovery, const std::string &text) {
        out.Doc()["recovery"] = recovery;
        out.Note(text);
    });
    LibraryLog log;
    try {
        SetLockWait(wait);
        SetAgentTimeout(timeout);
        return chosen->run(out);
    } catch (const UsageError &e) {
        // Bad usage is not a failed operation: what the library said is shown with --verbose only.
        std::vector<std::string> lines = log.Take();
        return out.Fail(e, kExitUsage, out.Verbose() ? lines : std::vector<std::string> {});
    } catch (const Failure &e) {
        return out.Fail(e, kExitRefused, log.Take());
    } catch (const std::exception &e) {
        return out.Fail(e.what(), kExitRefused, log.Take());
    }
}

}  // namespace
}  // namespace facdata

int main(int argc, char **argv)
{
    // A token's signer, started by this program for its key (signers/token_child.h).
    if (argc == 2 && argv[1] == facdata::kTokenSignerMode) facdata::ServeTokenSigner();
    facdata::QuietLibraryLog();
    facdata::OutputFlags flags = facdata::ParseOutputFlags(argc, argv);
    facdata::Output out(flags.json, flags.verbose);
    return facdata::Run(argc, argv, out);
}
