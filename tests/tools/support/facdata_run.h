// Runs the built facdata program with no shell in between, for the end-to-end tests.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "program_run.h"

namespace zuvtest {

struct ToolRun : ProgramRun {
    // The JSON document on standard output; null when it is not exactly one document.
    nlohmann::json Json() const { return nlohmann::json::parse(out, nullptr, false); }
};

struct RunOptions {
    std::vector<std::string> env;  // NAME=VALUE, set in the child
    std::string input;             // its standard input
};

// The environment that preloads the tests' I/O shim (tests/tools/io_shim.c) into a run: its
// syncs, renames and unlinks are logged to `log`; `rename`, when given, is MODE:SUFFIX, a
// rename the shim makes go wrong.
inline std::vector<std::string> ShimEnv(const std::string &log, const std::string &rename = "")
{
    std::vector<std::string> env {std::string("LD_PRELOAD=") + FACDATA_IO_SHIM, "FACDATA_SHIM_LOG=" + log};
    if (!rename.empty()) env.push_back("FACDATA_SHIM_RENAME=" + rename);
#if FACDATA_SANITIZED
    // The sanitizer runtime asks to be the first library loaded; the shim needs none of it.
    const char *options = std::getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=") + (options != nullptr ? std::string(options) + ":" : "") +
                  "verify_asan_link_order=0");
#endif
    return env;
}

// Runs facdata with `args`; the device, log file and pass phrase come only from `options`.
inline ToolRun Facdata(const std::vector<std::string> &args, const RunOptions &options = {})
{
    std::vector<std::string> argv {FACDATA_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return {RunProgram(argv, options.env, options.input, {"ZUV_LOG_FILE", "ZUV_DEVICE_DIR", "FACDATA_PASSPHRASE"})};
}

}  // namespace zuvtest
