// The signed factory commands by name, as the station and the agent check them.
#pragma once

#include <string>

namespace facdata {

// Throws UsageError for a name that is none of the three commands.
void CheckCommandName(const std::string &name);
// "^MMIAUTOV1, ^MMIAUTORUN or ^UTAPKAUTORUN": the names of the commands, for help and errors.
std::string CommandNames(const char *last = " or ");

}  // namespace facdata
