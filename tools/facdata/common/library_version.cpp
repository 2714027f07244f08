/*
 * Asks the loader which file holds ReadBtAddress and takes what follows the last ".so." in its
 * resolved path.
 */
#include "facdata/common/library_version.h"

#include <cstdlib>

#include <dlfcn.h>

#include "zuvevuzevirerer_shared.h"

namespace facdata {

std::string LibraryVersion()
{
    Dl_info info {};
    if (::dladdr(reinterpret_cast<void *>(&ReadBtAddress), &info) == 0 || info.dli_fname == nullptr) return "unknown";
    // realpath allocates its result, hence the free; if it fails, the loader's path serves.
    char *real = ::realpath(info.dli_fname, nullptr);
    std::string path = real != nullptr ? real : info.dli_fname;
    std::free(real);
    size_t at = path.rfind(".so.");
    return at == std::string::npos ? "unknown (" + path + ")" : path.substr(at + 4);
}

}  // namespace facdata
