// read and catalogue: their options, bound to the arguments of RunRead and RunCatalogue.
#include <memory>

#include "facdata/cli/cli.h"
#include "facdata/commands/runs.h"

namespace facdata {

void AddReadCommands(CLI::App &app, Commands &commands)
{
    auto read = std::make_shared<ReadArgs>();
    auto *readApp =
        app.add_subcommand("read",
                           "read items through the library: verified, absent or refused, and the value; exit 1 "
                           "when one is refused or a named item is absent");
    AddDeviceOption(readApp, read->device);
    readApp->add_option("tags", read->tags, "the items' tags");
    readApp->add_flag("--all", read->all, "every catalogue item");
    readApp->add_flag(
        "--require-all", read->requireAll,
        "with --all: exit 1 unless every item is verified (CTEI or CMEI counts when the other verifies in "
        "their shared item)");
    commands.push_back({readApp, [read](Output &out) { return RunRead(*read, out); }});

    auto catalogue = std::make_shared<CatalogueArgs>();
    auto *catalogueApp = app.add_subcommand(
        "catalogue", "list the active catalogue's items: tag, sign type, item, length, form, layout");
    AddDeviceOption(catalogueApp, catalogue->device)
        ->description("the device whose catalogue is active (default: $ZUV_DEVICE_DIR; without one, version 1's)");
    commands.push_back({catalogueApp, [catalogue](Output &out) { return RunCatalogue(*catalogue, out); }});
}

}  // namespace facdata
