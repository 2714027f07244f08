// Where a subcommand's device is reached: the command of --connect, or the agent's own
// session in this process for a device folder.
#include "facdata/station/in_process_agent.h"
#include "facdata/station/agent_link.h"
#include "facdata/common/device_lock.h"
#include "facdata/common/errors.h"
#include "facdata/devicefolder/library_log.h"

namespace facdata {

std::unique_ptr<AgentLink> Connect(const DeviceTarget &target)
{
    if (!target.connect.empty()) return std::make_unique<AgentLink>(StartAgent(SplitCommand(target.connect)));
    if (target.dir.empty()) throw UsageError {"no device: give --device DIR (or set ZUV_DEVICE_DIR) or --connect"};
    // What the library logs while the agent in this process starts is the agent's, not a
    // line of the station's operation.
    LibraryLog agents;
    return std::make_unique<AgentLink>(agent::InProcessAgent({target.dir, "", LockWait()}));
}

}  // namespace facdata
