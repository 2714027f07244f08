#include "cached_readers.h"

#include <string_view>

#include "common/log.h"
#include "original_data.h"
#include "sec_shared.h"
#include "zuvevuzevirerer_shared.h"

namespace zuv {

constinit SignedValueCache g_udidCache {ItemValueLen(kIndexUdid)};
constinit SignedValueCache g_bsnCache {ItemValueLen(kIndexBsn)};
constinit SignedValueCache g_snCache {ItemValueLen(kIndexSn)};
constinit SignedValueCache g_macWlanCache {ItemValueLen(kIndexMacWlan)};
constinit SignedValueCache g_macBtCache {ItemValueLen(kIndexMacBt)};

namespace {

// Selectors of ReadSignedValueNvmeOeminfo that are not a cache of their own.
constexpr int32_t kSelectBsn = 1;
constexpr int32_t kSelectLanMac = 195;
constexpr int32_t kNoSelector = 0;

using LogCode = void (*)(int32_t code);

// One cached item: its cache, the row it is read from, the routine whose name its lines
// carry, and its lines, whose formats name the item.
struct CachedItem {
    SignedValueCache *cache;
    uint32_t index;
    const char *funcTag;
    const char *routine;
    LogCode logServeFail;
    LogCode logFillFail;
    int32_t selector;   // of ReadSignedValueNvmeOeminfo, or kNoSelector
    LogCode logBadLen;  // that selector's short-buffer line
};

// The tag is a literal, so that each format is whole at compile time: the formats live in
// the section of formats and are checked against their arguments like every other. The
// formatter would split the initialisers' braces over lines of their own.
// clang-format off
#define ZUV_CACHED_ITEM_LINES(routine, tag)                                                                \
    [](int32_t secRet) {                                                                                   \
        ZUV_LOGE(kTagRead, "%{public}s: memcpy_s " tag " from static buf fail, secRet %{public}d\n", routine, \
                 secRet);                                                                                  \
    },                                                                                                     \
    [](int32_t secRet) {                                                                                   \
        ZUV_LOGE(kTagRead, "%{public}s: memcpy_s " tag " fail, secRet %{public}d\n", routine, secRet);     \
    }

#define ZUV_CACHED_ITEM(cache, index, routine, tag) \
    CachedItem {&cache, index, tag, routine, ZUV_CACHED_ITEM_LINES(routine, tag), kNoSelector, nullptr}

#define ZUV_SELECTED_ITEM(selector, cache, index, routine, tag)                                               \
    CachedItem {&cache, index, tag, routine, ZUV_CACHED_ITEM_LINES(routine, tag), selector, [](int32_t bufLen) { \
        ZUV_LOGE(kTagRead, "%{public}s: bad " tag " bufLen %{public}d\n", "ReadSignedValueNvmeOeminfo", bufLen);  \
    }}
// clang-format on

constexpr CachedItem kCachedItems[] = {
    ZUV_CACHED_ITEM(g_udidCache, kIndexUdid, "ReadUdidNumber", "UDID"),
    ZUV_CACHED_ITEM(g_bsnCache, kIndexBsn, "ReadBsnNumber", "BSN"),
    ZUV_SELECTED_ITEM(2, g_snCache, kIndexSn, "ReadSnNumberCached", "SN"),
    ZUV_SELECTED_ITEM(193, g_macWlanCache, kIndexMacWlan, "ReadWifiAddressCached", "MACWLAN"),
    ZUV_SELECTED_ITEM(194, g_macBtCache, kIndexMacBt, "ReadBtAddressCached", "MACBT"),
};

#undef ZUV_SELECTED_ITEM
#undef ZUV_CACHED_ITEM
#undef ZUV_CACHED_ITEM_LINES

// The rows of the two exported readers.
constexpr size_t kCachedUdid = 0;
constexpr size_t kCachedBsn = 1;

constexpr bool ItemsNameTheirRows()
{
    for (const CachedItem &item : kCachedItems) {
        if (!RowHoldsTag(item.index, item.funcTag)) return false;
    }
    return std::string_view(kCachedItems[kCachedUdid].routine) == "ReadUdidNumber" &&
           std::string_view(kCachedItems[kCachedBsn].routine) == "ReadBsnNumber";
}
static_assert(ItemsNameTheirRows());

// Reads the item and fills its cache; apart from the filled path, so that a filled read
// sets up no room for a value of its own.
__attribute__((noinline)) int32_t ReadAndFill(const CachedItem &item, char *buf, uint32_t bufLen)
{
    SignedValueCache &cache = *item.cache;
    const uint32_t len = cache.Length();
    if (GetOriginalDataByIndex(buf, bufLen, item.index) != 0) return -1;
    uint8_t value[kCachedValueCapacity];
    int secRet = memcpy_s(value, len, buf, len);
    if (secRet != EOK) {
        item.logFillFail(secRet);
        return -1;
    }
    // A racing read that filled it first leaves the same value there.
    (void)cache.Publish(value);
    return 0;
}

// Serves `buf` from the item's cache when it is filled, else reads the item and fills
// the cache.
int32_t ReadCached(const CachedItem &item, char *buf, uint32_t bufLen)
{
    SignedValueCache &cache = *item.cache;
    SignedValueCache::Snapshot snapshot;
    if (cache.Take(&snapshot)) {
        int secRet = memcpy_s(buf, bufLen, snapshot.bytes(), cache.Length());
        if (secRet == EOK) return 0;
        item.logServeFail(secRet);
        cache.Empty(snapshot);
    }
    return ReadAndFill(item, buf, bufLen);
}

int32_t ReadExported(const CachedItem &item, char *buf, uint32_t bufLen)
{
    if (buf == nullptr || bufLen < item.cache->Length()) {
        ZUV_LOGE(kTagRead, "%{public}s: parameter invalid, bufLen %{public}u\n", item.routine, bufLen);
        return -1;
    }
    return ReadCached(item, buf, bufLen);
}

}  // namespace
}  // namespace zuv

using namespace zuv;

extern "C" {

int32_t ReadUdidNumber(char *buf, uint32_t bufLen)
{
    return ReadExported(kCachedItems[kCachedUdid], buf, bufLen);
}

int32_t ReadBsnNumber(char *buf, uint32_t bufLen)
{
    return ReadExported(kCachedItems[kCachedBsn], buf, bufLen);
}

int32_t ReadSignedValueNvmeOeminfo(int32_t idx, char *buf, int32_t bufLen)
{
    if (idx < 0 || buf == nullptr || bufLen <= 0) {
        ZUV_LOGE(kTagRead, "%{public}s: parameter invalid, bufLen %{public}d, idx %{public}d\n",
                 "ReadSignedValueNvmeOeminfo", bufLen, idx);
        return -1;
    }
    auto len = static_cast<uint32_t>(bufLen);
    if (idx == kSelectBsn) return ReadBsnNumber(buf, len);
    if (idx == kSelectLanMac) return GetOriginalDataByIndex(buf, len, kIndexLanMac) == 0 ? 0 : -1;
    for (const CachedItem &item : kCachedItems) {
        if (item.selector == kNoSelector || item.selector != idx) continue;
        if (len < item.cache->Length()) {
            item.logBadLen(bufLen);
            return -1;
        }
        return ReadCached(item, buf, len);
    }
    ZUV_LOGE(kTagRead, "%{public}s: bad idx %{public}d\n", "ReadSignedValueNvmeOeminfo", idx);
    return -1;
}

}  // extern "C"
