// Where a subcommand's device is reached: the command of --connect, or the agent's own
// session in this process for a device folder.
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <sstream>

#include "facdata/station/in_process_agent.h"
#include "facdata/station/agent_link.h"
#include "facdata/common/device_lock.h"
#include "facdata/common/errors.h"
#include "facdata/devicefolder/library_log.h"

namespace facdata {
namespace {

// facdata-agent beside this program, of the same build: "facdata_testhooks" is served by
// "facdata-agent_testhooks".
std::string AgentBeside()
{
    char self[PATH_MAX + 1] = {};
    ssize_t n = ::readlink("/proc/self/exe", self, PATH_MAX);
    if (n <= 0) throw Failure {"cannot find this program, to start facdata-agent beside it: " + SystemReason()};
    std::filesystem::path program(std::string(self, static_cast<size_t>(n)));
    std::string name = program.filename().string();
    std::string suffix = name.rfind("facdata", 0) == 0 ? name.substr(7) : "";
    std::filesystem::path agent = program.parent_path() / ("facdata-agent" + suffix);
    if (::access(agent.c_str(), X_OK) != 0) {
        throw UsageError {
            "a device folder is served by facdata-agent when devices are in flight, and there is none at " +
            agent.string() + ": " + SystemReason()};
    }
    return agent.string();
}

}  // namespace

std::unique_ptr<AgentLink> Connect(const DeviceTarget &target)
{
    if (!target.connect.empty()) return std::make_unique<AgentLink>(StartAgent(SplitCommand(target.connect)));
    if (target.dir.empty()) throw UsageError {"no device: give --device DIR (or set ZUV_DEVICE_DIR) or --connect"};
    if (target.ownAgent) {
        std::ostringstream wait;
        wait << LockWait();
        return std::make_unique<AgentLink>(StartAgent({AgentBeside(), "--device", target.dir, "--wait", wait.str()}));
    }
    // What the library logs while the agent in this process starts is the agent's, not a
    // line of the station's operation.
    LibraryLog agents;
    return std::make_unique<AgentLink>(agent::InProcessAgent({target.dir, "", LockWait()}));
}

}  // namespace facdata
