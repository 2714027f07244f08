#include "cached_readers.h"

#include "common/log.h"
#include "original_data.h"
#include "sec_shared.h"
#include "zuvevuzevirerer_shared.h"

namespace zuv {

constinit ValueCache<kUdidLen> g_udidCache;
constinit ValueCache<kBsnLen> g_bsnCache;
constinit ValueCache<kSnLen> g_snCache;
constinit ValueCache<kMacLen> g_macWlanCache;
constinit ValueCache<kMacLen> g_macBtCache;

namespace {

// Selectors of ReadSignedValueNvmeOeminfo.
constexpr int32_t kSelectBsn = 1;
constexpr int32_t kSelectSn = 2;
constexpr int32_t kSelectMacWlan = 193;
constexpr int32_t kSelectMacBt = 194;
constexpr int32_t kSelectLanMac = 195;

// Serves `buf` from the cache when it is filled, else reads the item and fills the
// cache. `logServeFail` and `logFillFail` log a failed copy out of and into the cache.
template <size_t N, typename LogServeFail, typename LogFillFail>
int32_t ReadCached(ValueCache<N> &cache, uint32_t index, char *buf, uint32_t bufLen, LogServeFail logServeFail,
                   LogFillFail logFillFail)
{
    return cache.With([&](typename ValueCache<N>::Slot &slot) -> int32_t {
        if (slot.filled == 1) {
            int secRet = memcpy_s(buf, bufLen, slot.value, N);
            if (secRet == EOK) return 0;
            logServeFail(secRet);
            slot.Empty();
        }
        if (GetOriginalDataByIndex(buf, bufLen, index) != 0) return -1;
        int secRet = memcpy_s(slot.value, N, buf, N);
        if (secRet != EOK) {
            logFillFail(secRet);
            return -1;
        }
        slot.filled = 1;
        return 0;
    });
}

int32_t ReadSnNumberCached(char *buf, uint32_t bufLen)
{
    return ReadCached(
        g_snCache, kIndexSn, buf, bufLen,
        [](int secRet) {
            ZUV_LOGE(kTagRead, "%{public}s: memcpy_s SN from static buf fail, secRet %{public}d\n",
                     "ReadSnNumberCached", secRet);
        },
        [](int secRet) {
            ZUV_LOGE(kTagRead, "%{public}s: memcpy_s SN fail, secRet %{public}d\n", "ReadSnNumberCached", secRet);
        });
}

int32_t ReadWifiAddressCached(char *buf, uint32_t bufLen)
{
    return ReadCached(
        g_macWlanCache, kIndexMacWlan, buf, bufLen,
        [](int secRet) {
            ZUV_LOGE(kTagRead, "%{public}s: memcpy_s MACWLAN from static buf fail, secRet %{public}d\n",
                     "ReadWifiAddressCached", secRet);
        },
        [](int secRet) {
            ZUV_LOGE(kTagRead, "%{public}s: memcpy_s MACWLAN fail, secRet %{public}d\n", "ReadWifiAddressCached",
                     secRet);
        });
}

int32_t ReadBtAddressCached(char *buf, uint32_t bufLen)
{
    return ReadCached(
        g_macBtCache, kIndexMacBt, buf, bufLen,
        [](int secRet) {
            ZUV_LOGE(kTagRead, "%{public}s: memcpy_s MACBT from static buf fail, secRet %{public}d\n",
                     "ReadBtAddressCached", secRet);
        },
        [](int secRet) {
            ZUV_LOGE(kTagRead, "%{public}s: memcpy_s MACBT fail, secRet %{public}d\n", "ReadBtAddressCached", secRet);
        });
}

}  // namespace
}  // namespace zuv

using namespace zuv;

extern "C" {

int32_t ReadUdidNumber(char *buf, uint32_t bufLen)
{
    if (buf == nullptr || bufLen < kUdidLen) {
        ZUV_LOGE(kTagRead, "%{public}s: parameter invalid, bufLen %{public}u\n", "ReadUdidNumber", bufLen);
        return -1;
    }
    return ReadCached(
        g_udidCache, kIndexUdid, buf, bufLen,
        [](int secRet) {
            ZUV_LOGE(kTagRead, "%{public}s: memcpy_s UDID from static buf fail, secRet %{public}d\n", "ReadUdidNumber",
                     secRet);
        },
        [](int secRet) {
            ZUV_LOGE(kTagRead, "%{public}s: memcpy_s UDID fail, secRet %{public}d\n", "ReadUdidNumber", secRet);
        });
}

int32_t ReadBsnNumber(char *buf, uint32_t bufLen)
{
    if (buf == nullptr || bufLen < kBsnLen) {
        ZUV_LOGE(kTagRead, "%{public}s: parameter invalid, bufLen %{public}u\n", "ReadBsnNumber", bufLen);
        return -1;
    }
    return ReadCached(
        g_bsnCache, kIndexBsn, buf, bufLen,
        [](int secRet) {
            ZUV_LOGE(kTagRead, "%{public}s: memcpy_s BSN from static buf fail, secRet %{public}d\n", "ReadBsnNumber",
                     secRet);
        },
        [](int secRet) {
            ZUV_LOGE(kTagRead, "%{public}s: memcpy_s BSN fail, secRet %{public}d\n", "ReadBsnNumber", secRet);
        });
}

int32_t ReadSignedValueNvmeOeminfo(int32_t idx, char *buf, int32_t bufLen)
{
    if (idx < 0 || buf == nullptr || bufLen <= 0) {
        ZUV_LOGE(kTagRead, "%{public}s: parameter invalid, bufLen %{public}d, idx %{public}d\n",
                 "ReadSignedValueNvmeOeminfo", bufLen, idx);
        return -1;
    }
    auto len = static_cast<uint32_t>(bufLen);
    switch (idx) {
        case kSelectBsn:
            return ReadBsnNumber(buf, len);
        case kSelectSn:
            if (len < kSnLen) {
                ZUV_LOGE(kTagRead, "%{public}s: bad SN bufLen %{public}d\n", "ReadSignedValueNvmeOeminfo", bufLen);
                return -1;
            }
            return ReadSnNumberCached(buf, len);
        case kSelectMacWlan:
            if (len < kMacLen) {
                ZUV_LOGE(kTagRead, "%{public}s: bad MACWLAN bufLen %{public}d\n", "ReadSignedValueNvmeOeminfo",
                         bufLen);
                return -1;
            }
            return ReadWifiAddressCached(buf, len);
        case kSelectMacBt:
            if (len < kMacLen) {
                ZUV_LOGE(kTagRead, "%{public}s: bad MACBT bufLen %{public}d\n", "ReadSignedValueNvmeOeminfo", bufLen);
                return -1;
            }
            return ReadBtAddressCached(buf, len);
        case kSelectLanMac:
            return GetOriginalDataByIndex(buf, len, kIndexLanMac) == 0 ? 0 : -1;
        default:
            ZUV_LOGE(kTagRead, "%{public}s: bad idx %{public}d\n", "ReadSignedValueNvmeOeminfo", idx);
            return -1;
    }
}

}  // extern "C"
