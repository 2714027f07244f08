#include "facdata/devicefolder/library_log.h"

#include <cstdio>

#include "zuvsim_control.h"

namespace facdata {
namespace {

char LevelLetter(uint32_t level)
{
    // The log service's levels: 3 debug to 7 fatal.
    constexpr char kLetters[] = "DIWEF";
    return level >= 3 && level <= 7 ? kLetters[level - 3] : '?';
}

}  // namespace

void QuietLibraryLog()
{
    zuvsim::EchoLogs(false);
    // facdata names a device it lacks itself ("no device: give --device DIR ..."), and the
    // ledger's and pools' commands and --connect need none of its own: the services'
    // notice of an unset ZUV_DEVICE_DIR would be noise.
    zuvsim::SayMissingDevice(false);
}

namespace {
// Collections nest: an operation's own collection takes the lines of its steps.
int g_depth = 0;
}  // namespace

LibraryLog::LibraryLog()
{
    if (g_depth++ == 0) zuvsim::CaptureLogs(true);
    zuvsim::TakeLogs();
}

LibraryLog::~LibraryLog()
{
    zuvsim::TakeLogs();
    if (--g_depth == 0) zuvsim::CaptureLogs(false);
}

std::vector<std::string> LibraryLog::Take()
{
    std::vector<std::string> lines;
    for (const zuvsim::LogRecord &record : zuvsim::TakeLogs()) {
        char head[32];
        std::snprintf(head, sizeof(head), "%c %X/", LevelLetter(record.level), record.domain);
        lines.push_back(head + record.tag + ": " + record.message);
    }
    return lines;
}

namespace {

// Capture stays on for the life of the source.
class CapturedLines : public LibraryLines {
public:
    void Skip() override { (void)log_.Take(); }
    std::vector<std::string> Take() override { return log_.Take(); }

private:
    LibraryLog log_;
};

}  // namespace

std::shared_ptr<LibraryLines> CapturedLibraryLines()
{
    return std::make_shared<CapturedLines>();
}

}  // namespace facdata
