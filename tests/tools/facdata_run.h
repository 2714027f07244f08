// Runs the built facdata program with no shell in between, for the end-to-end tests.
#pragma once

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

// Runs facdata with `args`; the device, log file and pass phrase come only from `options`.
inline ToolRun Facdata(const std::vector<std::string> &args, const RunOptions &options = {})
{
    std::vector<std::string> argv {FACDATA_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return {RunProgram(argv, options.env, options.input, {"ZUV_LOG_FILE", "ZUV_DEVICE_DIR", "FACDATA_PASSPHRASE"})};
}

}  // namespace zuvtest
