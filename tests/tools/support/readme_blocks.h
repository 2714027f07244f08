// The manual's commands as the tests run them: a block of the README between its
// markers "<!-- NAME: begin ... -->" and "<!-- NAME: end -->", the lines of its fences.
#pragma once

#include <sstream>
#include <string>

#include "token_files.h"

namespace zuvtest {

// The fenced lines of block NAME of the README at `path`; empty when there is none.
inline std::string ReadmeBlock(const std::string &path, const std::string &name)
{
    std::istringstream in(ReadText(path));
    std::string block;
    bool inside = false;
    bool fenced = false;
    for (std::string line; std::getline(in, line);) {
        if (!inside) {
            inside = line.rfind("<!-- " + name + ": begin", 0) == 0;
            continue;
        }
        if (line.rfind("<!-- " + name + ": end", 0) == 0) return block;
        if (line.rfind("```", 0) == 0) {
            fenced = !fenced;
        } else if (fenced) {
            block += line + "\n";
        }
    }
    return "";
}

}  // namespace zuvtest
