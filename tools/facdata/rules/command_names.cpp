#include "facdata/rules/command_names.h"

#include "facdata/common/errors.h"
#include "factory/command_proofs.h"

namespace facdata {

std::string CommandNames(const char *last)
{
    std::string names;
    for (size_t i = 0; i < zuvfactory::kCommands.size(); ++i) {
        names += (i == 0                                  ? ""
                  : i + 1 == zuvfactory::kCommands.size() ? last
                                                          : ", ") +
                 std::string(zuvfactory::kCommands[i].name);
    }
    return names;
}

void CheckCommandName(const std::string &name)
{
    if (zuvfactory::FindCommand(name) == nullptr) {
        throw UsageError {"unknown command " + name + "; the commands are " + CommandNames(" and ")};
    }
}

}  // namespace facdata
