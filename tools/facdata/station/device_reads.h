// The station's reads of a device through its agent, each answer checked (bounded, typed,
// the right tag) before it is believed: the stored records, the factory records, the NAL
// number, the platform answers of identify and the library's check of a command.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "facdata/station/agent_link.h"

namespace facdata {

// An item's raw stored record: nothing when the item is absent; `size` is the item's
// whole size, of which the agent sends at most its first 4096 bytes.
struct StoredItem {
    const FacSignDataItem *row = nullptr;
    std::optional<Bytes> bytes;
    size_t size = 0;
};
std::vector<StoredItem> ReadStoredRecords(AgentLink &link, const Rows &rows);

// An item-210 field by name, or the pre-test flag at an offset (0 to 56); nothing when
// its record is not stored. Failure with the library's reason when it refused.
std::optional<Bytes> ReadField(AgentLink &link, const std::string &name);
std::optional<Bytes> ReadPreTestFlag(AgentLink &link, uint32_t offset);
std::optional<Bytes> ReadTestResult(AgentLink &link, const std::string &tag);
std::optional<std::string> ReadNal(AgentLink &link);

struct PlatformAnswer {
    const char *name;
    bool yes;
};
// The five platform answers, in the order the tool prints them.
std::vector<PlatformAnswer> PlatformAnswers(const AgentLink &link);
bool QcomPlatform(const AgentLink &link);

struct CommandVerdict {
    bool valid = false;
    std::vector<std::string> log;  // the library's lines of the check
};
CommandVerdict CheckCommandOnDevice(AgentLink &link, const std::string &name, const std::string &hex,
                                    const Bytes &decode);

}  // namespace facdata
