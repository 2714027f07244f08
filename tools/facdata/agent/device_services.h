// The device as its platform services show it to the agent: stored items read through the
// OEM-info and NV stores, the hun from the security service, random bytes from the
// library. Nothing here knows where a service keeps its data, so that it reads the same on
// a board and on the simulated services.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "facdata/common/bytes.h"

namespace facdata {

// One OEM-info item (a sub-item when subId >= 0) or NV item, and its stored bytes.
struct StoreKey {
    enum class Kind { kOeminfo, kNv } kind;
    uint32_t id;
    int32_t subId;
};

// The NV items the agent reads and writes, by number: the name and the length the NV store
// is given for each.
struct NvItem {
    uint32_t number;
    const char *name;
    uint32_t length;
};
const NvItem *NvItemOf(uint32_t number);

// The stored bytes; nothing when the item is absent or empty (an NV item: when it cannot
// be read at its length). Throws Failure when an OEM-info store refuses.
std::optional<Bytes> ReadStored(const StoreKey &key);
// The item's name in a journal ("oeminfo/51", "oeminfo/210.14", "nv/192").
std::string RelativePath(const StoreKey &key);
// "OEM-info item 210.14", "NV item 193".
std::string ItemName(const StoreKey &key);

// The first 32 bytes of the device's hun, as its security service hands them out.
Bytes DeviceHun32();

// While one lives on this thread, DeviceHun32 asks the security service once and gives the
// same bytes after: one request of a session reads one device, whose hun does not change
// meanwhile, and every record check of an item would otherwise ask again. A refusal is not
// kept: the next call asks again.
class HunOnce {
public:
    HunOnce();
    ~HunOnce();
    HunOnce(const HunOnce &) = delete;
    HunOnce &operator=(const HunOnce &) = delete;

private:
    std::optional<Bytes> hun_;
    bool own_;  // false inside another: the outer one keeps the hun
};
// The hun value that commands are checked against: LsaGetHunLength() bytes.
Bytes DeviceCommandHun();

// `count` random bytes from the library's own source (the system's random device).
// Throws Failure when it gives none.
Bytes AgentRandom(size_t count);

}  // namespace facdata
