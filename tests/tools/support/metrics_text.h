// A station's metrics file as the line's monitoring reads it: checked by promtool
// (Debian's prometheus), and its samples by name and labels.
#pragma once

#include <map>
#include <sstream>
#include <string>

#include "program_run.h"

namespace zuvtest {

// promtool's check of `text`: exit 0 when the format is right and its lint finds nothing.
inline ProgramRun PromtoolCheck(const std::string &text)
{
    return RunProgram({"promtool", "check", "metrics"}, {}, text);
}

// Each sample's value by its name and labels as written ("name{a=\"b\"}").
inline std::map<std::string, double> Samples(const std::string &text)
{
    std::map<std::string, double> samples;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        size_t space = line.rfind(' ');
        samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
    return samples;
}

}  // namespace zuvtest
