// OEM-info store on the simulated device: "oeminfo/<mainId>" holds a plain item and
// "oeminfo/<mainId>.<subId>" a sub-item of a reused item; a file's bytes are the item.
#include <string>

#include "oeminfo_shared.h"
#include "zuvsim.h"

namespace {

constexpr int32_t kFail = -1;
constexpr uint32_t kBlockSize = 512;

std::optional<std::string> ItemPath(uint32_t mainId)
{
    return zuvsim::DevicePath("oeminfo/" + std::to_string(mainId));
}

std::optional<std::string> SubItemPath(uint32_t mainId, int32_t subId)
{
    if (subId < 0) return std::nullopt;
    return zuvsim::DevicePath("oeminfo/" + std::to_string(mainId) + "." + std::to_string(subId));
}

// Sizes above 32 bits cannot be reported; such a file is taken as unreadable.
std::optional<uint32_t> ItemSize(const std::string &path)
{
    auto size = zuvsim::FileSize(path);
    if (!size || *size > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(*size);
}

}  // namespace

extern "C" {

int32_t OeminfoGetInfo(uint32_t mainId, uint32_t *totalBlck, uint32_t *totalByte)
{
    int32_t forced = 0;
    if (zuvsim::Enter(ZUV_SIM_OEMINFO_GET_INFO, &forced)) return forced;
    if (totalBlck == nullptr || totalByte == nullptr) return kFail;
    auto path = ItemPath(mainId);
    if (!path) return kFail;
    uint32_t size = 0;
    if (zuvsim::FileSize(*path)) {
        auto known = ItemSize(*path);
        if (!known) return kFail;
        size = *known;
    }
    *totalByte = size;
    *totalBlck = size / kBlockSize + (size % kBlockSize != 0 ? 1 : 0);
    return 0;
}

int32_t OeminfoRead(uint32_t mainId, uint32_t length, uint8_t *buf)
{
    int32_t forced = 0;
    if (zuvsim::Enter(ZUV_SIM_OEMINFO_READ, &forced)) return forced;
    if (buf == nullptr || length == 0) return kFail;
    auto path = ItemPath(mainId);
    if (!path || !zuvsim::ReadFileInto(*path, buf, length)) return kFail;
    return 0;
}

int32_t OeminfoGetInfoForReuse(uint32_t mainId, int32_t subId, uint32_t *totalByte)
{
    int32_t forced = 0;
    if (zuvsim::Enter(ZUV_SIM_OEMINFO_GET_INFO_FOR_REUSE, &forced)) return forced;
    if (totalByte == nullptr) return kFail;
    auto path = SubItemPath(mainId, subId);
    if (!path) return kFail;
    if (!zuvsim::FileSize(*path)) return OEMINFO_REUSE_NO_DATA;
    auto size = ItemSize(*path);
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
    if (!path || !zuvsim::ReadFileInto(*path, buf, length)) return kFail;
    return 0;
}

int32_t OeminfoWriteForReuse(uint32_t mainId, int32_t subId, uint32_t length, const uint8_t *buf)
{
    int32_t forced = 0;
    if (zuvsim::Enter(ZUV_SIM_OEMINFO_WRITE_FOR_REUSE, &forced)) return forced;
    if (buf == nullptr || length == 0) return kFail;
    auto path = SubItemPath(mainId, subId);
    if (!path || !zuvsim::WriteFileAtomic(*path, buf, length)) return kFail;
    return 0;
}

int32_t OeminfoGetAge(uint32_t mainId, uint32_t size, uint32_t *age)
{
    int32_t forced = 0;
    if (zuvsim::Enter(ZUV_SIM_OEMINFO_GET_AGE, &forced)) return forced;
    if (age == nullptr || size != sizeof(uint32_t)) return kFail;
    auto path = ItemPath(mainId);
    if (!path) return kFail;
    *age = zuvsim::FileSize(*path) ? 1u : 0u;
    return 0;
}

}  // extern "C"
