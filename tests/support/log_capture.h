// Captures the log service's calls while it lives.
#pragma once

#include <string>
#include <vector>

#include "zuvsim_control.h"

namespace zuvtest {

class LogCapture {
public:
    LogCapture() { zuvsim::CaptureLogs(true); }
    ~LogCapture() { zuvsim::CaptureLogs(false); }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // The calls made since the last Take, oldest first.
    std::vector<zuvsim::LogRecord> Take() { return zuvsim::TakeLogs(); }
    // The same as "<L> <tag>: <message>" lines, L being E for errors and I for info.
    std::vector<std::string> Lines()
    {
        std::vector<std::string> lines;
        for (const auto &record : Take()) {
            char letter = record.level == 6 ? 'E' : record.level == 4 ? 'I' : '?';
            lines.push_back(std::string(1, letter) + " " + record.tag + ": " + record.message);
        }
        return lines;
    }
};

}  // namespace zuvtest
