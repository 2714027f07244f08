#include "facdata/agent/device_services.h"

#include <algorithm>
#include <array>

#include "facdata/common/errors.h"
#include "factory/record_format.h"
#include "nvme_shared.h"
#include "oeminfo_shared.h"
#include "secapi_shared.h"
#include "zuvevuzevirerer_shared.h"

namespace facdata {
namespace {

using zuvfactory::kRecordHunLen;
// FacGetRandom hands out 1 to 16 bytes a call.
constexpr size_t kMaxRandomCall = 16;

// The NV items of the platform's contracts, at the lengths the library reads them.
constexpr std::array<NvItem, 3> kNvItems = {{{193, "MACWLAN", 12}, {192, "TMMI", 4}, {304, "RUNTEST", 4}}};

// The hun a HunOnce keeps on this thread. Initial-exec: the agent's code is linked into
// programs only, whose own thread data needs no call into the dynamic loader.
thread_local std::optional<Bytes> *t_hun __attribute__((tls_model("initial-exec"))) = nullptr;

}  // namespace

HunOnce::HunOnce() : own_(t_hun == nullptr)
{
    if (own_) t_hun = &hun_;
}

HunOnce::~HunOnce()
{
    if (own_) t_hun = nullptr;
}

const NvItem *NvItemOf(uint32_t number)
{
    for (const NvItem &item : kNvItems) {
        if (item.number == number) return &item;
    }
    return nullptr;
}

std::string RelativePath(const StoreKey &key)
{
    if (key.kind == StoreKey::Kind::kNv) return "nv/" + std::to_string(key.id);
    if (key.subId >= 0) return "oeminfo/" + std::to_string(key.id) + "." + std::to_string(key.subId);
    return "oeminfo/" + std::to_string(key.id);
}

std::string ItemName(const StoreKey &key)
{
    if (key.kind == StoreKey::Kind::kNv) return "NV item " + std::to_string(key.id);
    if (key.subId >= 0) return "OEM-info item " + std::to_string(key.id) + "." + std::to_string(key.subId);
    return "OEM-info item " + std::to_string(key.id);
}

std::optional<Bytes> ReadStored(const StoreKey &key)
{
    if (key.kind == StoreKey::Kind::kNv) {
        // The NV store reads an item at the length asked for; one that cannot be read at its
        // own length holds nothing the library could use.
        const NvItem *item = NvItemOf(key.id);
        if (item == nullptr) throw Failure {"the agent reads no " + ItemName(key)};
        Bytes bytes(item->length);
        if (plixOperaNVWR(NV_OPERATION_READ, item->number, item->name, item->length, bytes.data()) != 0)
            return std::nullopt;
        return bytes;
    }
    uint32_t blocks = 0;
    uint32_t size = 0;
    int32_t ret =
        key.subId >= 0 ? OeminfoGetInfoForReuse(key.id, key.subId, &size) : OeminfoGetInfo(key.id, &blocks, &size);
    if (ret == OEMINFO_REUSE_NO_DATA && key.subId >= 0) return std::nullopt;
    if (ret != 0) throw Failure {"cannot read " + ItemName(key) + " (result " + std::to_string(ret) + ")"};
    if (size == 0) return std::nullopt;
    Bytes bytes(size);
    ret = key.subId >= 0 ? OeminfoReadForReuse(key.id, key.subId, size, bytes.data())
                         : OeminfoRead(key.id, size, bytes.data());
    if (ret != 0) throw Failure {"cannot read " + ItemName(key) + " (result " + std::to_string(ret) + ")"};
    return bytes;
}

Bytes DeviceHun32()
{
    if (t_hun != nullptr && *t_hun) return **t_hun;
    Bytes hun(kRecordHunLen);
    int32_t ret = LsaGetHunByLength(hun.data(), kRecordHunLen, kRecordHunLen);
    if (ret != 0) throw Failure {"the security service has no 32-byte hun (result " + std::to_string(ret) + ")"};
    if (t_hun != nullptr) *t_hun = hun;
    return hun;
}

Bytes DeviceCommandHun()
{
    uint32_t length = LsaGetHunLength();
    if (length == 0) throw Failure {"the security service has no hun for commands"};
    Bytes hun(length);
    int32_t ret = LsaGetHunByLength(hun.data(), length, length);
    if (ret != 0) throw Failure {"the security service refused the hun (result " + std::to_string(ret) + ")"};
    return hun;
}

Bytes AgentRandom(size_t count)
{
    Bytes bytes(count);
    for (size_t at = 0; at < count; at += kMaxRandomCall) {
        auto len = static_cast<uint32_t>(std::min(kMaxRandomCall, count - at));
        if (FacGetRandom(bytes.data() + at, len) != 1) throw Failure {"the library gave no random bytes"};
    }
    return bytes;
}

}  // namespace facdata
