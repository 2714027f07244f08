// The backends in the tool's module, loaded once, when the first ledger is opened. The
// module lies where the installation puts it, FACDATA_MODULE_DIR relative to the
// program's own folder (../lib/facdata), or in the program's folder itself (the build
// tree); it is looked for nowhere else, so that no search path or working folder chooses
// the code that checks the ledger.
#include <dlfcn.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "facdata/common/errors.h"
#include "facdata/ledger/backends.h"

#ifndef FACDATA_MODULE_DIR
#define FACDATA_MODULE_DIR "../lib/facdata"
#endif

namespace facdata::ledger {
namespace {

// The places the module may lie, the installed one first.
std::vector<std::filesystem::path> Places()
{
    std::error_code error;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) throw Failure {"facdata cannot find its own program file to load its ledger module: " + error.message()};
    std::filesystem::path folder = self.parent_path();
    return {(folder / FACDATA_MODULE_DIR / kBackendsModule).lexically_normal(), folder / kBackendsModule};
}

const Backends &Load()
{
    static std::mutex mutex;
    static const Backends *loaded = nullptr;
    std::lock_guard<std::mutex> lock(mutex);
    if (loaded != nullptr) return *loaded;
    std::vector<std::filesystem::path> places = Places();
    std::string tried;
    for (const std::filesystem::path &place : places) {
        std::error_code error;
        if (!std::filesystem::exists(place, error)) {
            tried += (tried.empty() ? "" : ", ") + place.string();
            continue;
        }
        // Kept for the rest of the process: its databases live as long as their users.
        void *module = ::dlopen(place.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) {
            const char *why = ::dlerror();
            throw Failure {"facdata's ledger module " + place.string() +
                           " cannot be loaded: " + (why != nullptr ? why : "no reason given")};
        }
        auto entry = reinterpret_cast<BackendsEntry>(::dlsym(module, kBackendsEntry));
        const Backends *backends = entry != nullptr ? entry() : nullptr;
        if (backends == nullptr) throw Failure {"facdata's ledger module " + place.string() + " is no ledger module"};
        if (std::string(backends->version) != FACDATA_VERSION) {
            throw Failure {"facdata's ledger module " + place.string() + " is of facdata " + backends->version +
                           ", this facdata is " + FACDATA_VERSION + ": install them together"};
        }
        loaded = backends;
        return *loaded;
    }
    throw Failure {"facdata's ledger module " + std::string(kBackendsModule) + " is not installed (looked for at " +
                   tried + "): a ledger needs it"};
}

}  // namespace

std::unique_ptr<Database> OpenSqlite(const std::string &path, bool make)
{
    return Load().openSqlite(path, make);
}

std::unique_ptr<Database> OpenPostgres(const std::string &uri)
{
    return Load().openPostgres(uri, HeldLedgerPassword());
}

}  // namespace facdata::ledger
