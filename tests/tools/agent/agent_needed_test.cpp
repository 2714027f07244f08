// The agent runs on a board: it loads the library, the platform's service libraries and
// the C and C++ runtimes, and nothing else (no simulation, no OpenSSL, nothing of the
// station's), whichever build made it.
#include <algorithm>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "elf_file.h"

namespace zuvtest {
namespace {

// What a sanitizer build adds to every program.
bool SanitizerRuntime(const std::string &name)
{
    for (const char *runtime : {"libasan.so", "libubsan.so", "libtsan.so", "liblsan.so"}) {
        if (name.rfind(runtime, 0) == 0) return true;
    }
    return false;
}

TEST(AgentProgram, NeedsOnlyTheLibraryThePlatformAndTheRuntimes)
{
    const std::set<std::string> allowed = {
        "libzuvevuzevirerer_shared.so.1",
        "liboeminfo_shared.so",
        "libnvme_shared.so",
        "libsecapi_shared.so",
        "libhilog.so",
        "libsec_shared.so",
        "libbegetutil.so",
        "libstdc++.so.6",
        "libm.so.6",
        "libgcc_s.so.1",
        "libc.so.6",
    };
    // What it calls itself: the linker drops the rest of the platform when nothing is used.
    const std::set<std::string> required = {
        "libzuvevuzevirerer_shared.so.1",
        "liboeminfo_shared.so",
        "libnvme_shared.so",
        "libsecapi_shared.so",
        "libc.so.6",
    };
    for (const char *program : {FACDATA_AGENT_PATH, FACDATA_AGENT_TESTHOOKS_PATH}) {
        SCOPED_TRACE(program);
        std::vector<std::string> needed = ElfFile(program).Needed();
        for (const std::string &name : needed) {
            bool sanitizer = FACDATA_SANITIZED && SanitizerRuntime(name);
            EXPECT_TRUE(allowed.count(name) == 1 || sanitizer) << name << " is no library a board's agent loads";
        }
        for (const std::string &name : required) {
            EXPECT_NE(std::find(needed.begin(), needed.end(), name), needed.end()) << name << " is not needed";
        }
    }
}

}  // namespace
}  // namespace zuvtest
