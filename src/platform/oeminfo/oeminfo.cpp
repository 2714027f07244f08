// OEM-info store on the simulated device: "oeminfo/<mainId>" holds a plain item and
// "oeminfo/<mainId>.<subId>" a sub-item of a reused item; a file's bytes are the item.
#include <cstring>
#include <string>

#include "oeminfo_shared.h"
#include "zuvsim.h"

namespace {

// Turns each exported call into one file operation on the device. Each call first asks
// zuvsim::Enter, whose forced result ends it before the arguments are checked; then the path is
// built and ItemSize, ReadItem, StatDeviceFile or WriteOrEmpty does the work. No state is kept
// here between calls, so each one sees the file as it is at that moment.
constexpr int32_t kFail = -1;
// OeminfoGetInfo counts a partly filled block as a whole one: 512 bytes make 1 block, 513 make 2
// and 0 make none.
constexpr uint32_t kBlockSize = 512;

using zuvsim::FileState;

std::string ItemPath(uint32_t mainId)
{
    return "oeminfo/" + std::to_string(mainId);
}

// Main id 7 with sub id 2 gives "oeminfo/7.2"; the dot keeps sub-items apart from plain items. A
// negative sub id has no path.
std::optional<std::string> SubItemPath(uint32_t mainId, int32_t subId)
{
    if (subId < 0) return std::nullopt;
    return "oeminfo/" + std::to_string(mainId) + "." + std::to_string(subId);
}

// The item's size from one stat: 0 for an absent item; nothing without a device or for a
// size above 32 bits, which cannot be reported.
std::optional<uint32_t> ItemSize(const std::string &path, FileState *state)
{
    uint64_t size = 0;
    *state = zuvsim::StatDeviceFile(path, &size);
    // Absence is not a failure here, so a caller that must tell an absent item from an empty one
    // looks at *state.
    if (*state == FileState::kNoDevice || *state == FileState::kFailed || size > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(size);
}

// The first `length` bytes, zeros past the item's end.
bool ReadItem(const std::string &path, uint32_t length, uint8_t *buf)
{
    size_t got = 0;
    if (zuvsim::ReadDeviceFile(path, buf, length, &got) != FileState::kFound) return false;
    // A 10-byte item read with length 16 ends in 6 zero bytes, and the result does not tell that
    // the item was shorter.
    std::memset(buf + got, 0, length - got);
    return true;
}

}  // namespace

extern "C" {

int32_t OeminfoGetInfo(uint32_t mainId, uint32_t *totalBlck, uint32_t *totalByte)
{
    int32_t forced = 0;
    if (zuvsim::Enter(ZUV_SIM_OEMINFO_GET_INFO, &forced)) return forced;
    if (totalBlck == nullptr || totalByte == nullptr) return kFail;
    FileState state {};
    auto size = ItemSize(ItemPath(mainId), &state);
    // The outputs are set only after this check, so a failure leaves both as they were.
    if (!size) return kFail;
    *totalByte = *size;
    *totalBlck = *size / kBlockSize + (*size % kBlockSize != 0 ? 1 : 0);
    return 0;
}

int32_t OeminfoRead(uint32_t mainId, uint32_t length, uint8_t *buf)
{
    int32_t forced = 0;
    if (zuvsim::Enter(ZUV_SIM_OEMINFO_READ, &forced)) return forced;
    if (buf == nullptr || length == 0) return kFail;
    if (!ReadItem(ItemPath(mainId), length, buf)) return kFail;
    return 0;
}

int32_t OeminfoGetInfoForReuse(uint32_t mainId, int32_t subId, uint32_t *totalByte)
{
    int32_t forced = 0;
    if (zuvsim::Enter(ZUV_SIM_OEMINFO_GET_INFO_FOR_REUSE, &forced)) return forced;
    if (totalByte == nullptr) return kFail;
    auto path = SubItemPath(mainId, subId);
    if (!path) return kFail;
    FileState state {};
    auto size = ItemSize(*path, &state);
    // Absent and empty sub-items give the same answer, and *totalByte is not written for either.
    if (state == FileState::kAbsent) return OEMINFO_REUSE_NO_DATA;
    if (!size) return kFail;
    if (*size == 0) return OEMINFO_REUSE_NO_DATA;
    *totalByte = *size;
    return 0;
}

int32_t OeminfoReadForReuse(uint32_t mainId, int32_t subId, uint32_t length, uint8_t *buf)
{
    int32_t forced = 0;
    if (zuvsim::Enter(ZUV_SIM_OEMINFO_READ_FOR_REUSE, &forced)) return forced;
    if (buf == nullptr || length == 0) return kFail;
    auto path = SubItemPath(mainId, subId);
    // A sub-item that is absent gives kFail here, not OEMINFO_REUSE_NO_DATA; only
    // OeminfoGetInfoForReuse makes that distinction.
    if (!path || !ReadItem(*path, length, buf)) return kFail;
    return 0;
}

int32_t OeminfoWrite(uint32_t mainId, uint32_t length, const uint8_t *buf)
{
    int32_t forced = 0;
    if (zuvsim::Enter(ZUV_SIM_OEMINFO_WRITE, &forced)) return forced;
    if (buf == nullptr && length != 0) return kFail;
    if (!zuvsim::WriteOrEmpty(ItemPath(mainId), buf, length)) return kFail;
    return 0;
}

int32_t OeminfoWriteForReuse(uint32_t mainId, int32_t subId, uint32_t length, const uint8_t *buf)
{
    int32_t forced = 0;
    if (zuvsim::Enter(ZUV_SIM_OEMINFO_WRITE_FOR_REUSE, &forced)) return forced;
    if ((buf == nullptr && length != 0) || subId < 0) return kFail;
    // The dereference relies on the subId check above, since a negative sub id is the one case in
    // which SubItemPath returns nothing.
    if (!zuvsim::WriteOrEmpty(*SubItemPath(mainId, subId), buf, length)) return kFail;
    return 0;
}

int32_t OeminfoGetAge(uint32_t mainId, uint32_t size, uint32_t *age)
{
    int32_t forced = 0;
    if (zuvsim::Enter(ZUV_SIM_OEMINFO_GET_AGE, &forced)) return forced;
    if (age == nullptr || size != sizeof(uint32_t)) return kFail;
    uint64_t bytes = 0;
    // The age comes from the file's presence alone, so repeated writes do not raise it above 1.
    FileState state = zuvsim::StatDeviceFile(ItemPath(mainId), &bytes);
    if (state == FileState::kNoDevice) return kFail;
    *age = state == FileState::kFound ? 1u : 0u;
    return 0;
}

}  // extern "C"
