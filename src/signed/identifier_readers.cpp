/*
 * Turns fixed catalogue indexes into requests to the signed-record reader and offers one C entry
 * point for each identifier. An entry point checks the caller's buffer, then the item's row
 * supplies the tag and sign type of the request, and the verified value lands directly in that
 * buffer. Values arrive without a terminator, so a caller that wants a C string must supply the
 * zero itself.
 */
#include <cstring>

#include "common/log.h"
#include "original_data.h"
#include "sec_shared.h"
#include "zuvevuzevirerer_shared.h"

namespace zuv {
namespace {

// The one check the readers make themselves: the value's length is the copy's business.
bool IsCallerBufferValid(const char *name, const char *buf, uint32_t bufLen)
{
    if (buf == nullptr || bufLen == 0) {
        ZUV_LOGE(kTagRead, "%{public}s: parameter invalid, bufLen %{public}u\n", name, bufLen);
        return false;
    }
    return true;
}

int32_t ReadSignedItem(const char *name, char *buf, uint32_t bufLen, uint32_t index)
{
    if (!IsCallerBufferValid(name, buf, bufLen)) return -1;
    return GetOriginalDataByIndex(buf, bufLen, index) == 0 ? 0 : -1;
}

}  // namespace

// The index is used only to fetch the row's texts; the record reader finds the row again by tag
// and sign type, in the table that is active at that moment.
int32_t GetOriginalDataByIndex(char *buf, uint32_t bufLen, uint32_t indexOfTable)
{
    FacSignDataTblInfo tblInfo {};
    if (GetFacSignDataTblInfo(&tblInfo) != 0) return -1;
    // With twenty rows, 19 is the last index that passes.
    if (indexOfTable >= tblInfo.tblLen) {
        ZUV_LOGE(kTagRead, "%{public}s: bad indexOfTable %{public}u, tblLen %{public}u\n", "GetOriginalDataByIndex",
                 indexOfTable, tblInfo.tblLen);
        return -1;
    }
    FacSignDataReqInfo request {};
    const FacSignDataItem &row = tblInfo.tblPtr[indexOfTable];
    // These lengths leave out the terminator, and the record reader passes them on as the lengths
    // of the signed texts.
    request.signTypeLen = static_cast<uint32_t>(std::strlen(row.signType));
    request.funcTagLen = static_cast<uint32_t>(std::strlen(row.funcTag));
    // No terminator is copied: the zeroed fields end texts shorter than them.
    int secRet = memcpy_s(request.signType, sizeof(request.signType), row.signType, request.signTypeLen);
    if (secRet != EOK) {
        ZUV_LOGE(kTagRead, "%{public}s: memcpy_s signTypePtr fail, secRet %{public}d\n", "GetOriginalDataByIndex",
                 secRet);
        return -1;
    }
    secRet = memcpy_s(request.funcTag, sizeof(request.funcTag), row.funcTag, request.funcTagLen);
    if (secRet != EOK) {
        ZUV_LOGE(kTagRead, "%{public}s: memcpy_s funcTagPtr fail, secRet %{public}d\n", "GetOriginalDataByIndex",
                 secRet);
        return -1;
    }
    // Borrows the caller's buffer and does not own it. The buffer's content counts only when the
    // result is 0, because the Wi-Fi item can still fail after its value was copied.
    DataBuff out {reinterpret_cast<uint8_t *>(buf), bufLen};
    // The record reader's -2 for an unknown row becomes -1 here.
    return GetOriginalDataByFunTagAndSignType(&request, &out, nullptr, nullptr) == 0 ? 0 : -1;
}

}  // namespace zuv

using namespace zuv;

extern "C" {

int32_t ReadBtAddress(char *buf, uint32_t bufLen)
{
    return ReadSignedItem("ReadBtAddress", buf, bufLen, kIndexMacBt);
}

int32_t ReadBt2Address(char *buf, uint32_t bufLen)
{
    // MACBT2, MACGT and MACSLE share main id 216 and differ by sub id: 3, 4 and 0.
    return ReadSignedItem("ReadBt2Address", buf, bufLen, kIndexMacBt2);
}

int32_t ReadGTAddress(char *buf, uint32_t bufLen)
{
    return ReadSignedItem("ReadGTAddress", buf, bufLen, kIndexMacGt);
}

int32_t ReadSleAddress(char *buf, uint32_t bufLen)
{
    return ReadSignedItem("ReadSleAddress", buf, bufLen, kIndexMacSle);
}

int32_t ReadWifiAddress(char *buf, uint32_t bufLen)
{
    // This item has the main id that is mirrored to NV, so a read can also cause an NV write.
    return ReadSignedItem("ReadWifiAddress", buf, bufLen, kIndexMacWlan);
}

int32_t ReadWifi2Address(char *buf, uint32_t bufLen)
{
    if (!IsCallerBufferValid("ReadWifi2Address", buf, bufLen)) return -1;
    // Calls the index reader directly so that a failure gets its own log line.
    if (GetOriginalDataByIndex(buf, bufLen, kIndexMacWlan2) == 0) return 0;
    ZUV_LOGE(kTagRead, "%{public}s: get The Second Wifi Address from oeminfo failed! please check\n",
             "ReadWifi2Address");
    return -1;
}

int32_t ReadLanMacAddress(char *buf, uint32_t bufLen)
{
    return ReadSignedItem("ReadLanMacAddress", buf, bufLen, kIndexLanMac);
}

int32_t ReadSnNumber(char *buf, uint32_t bufLen)
{
    // The value is 16 bytes, so a buffer of 15 fails at the final copy.
    return ReadSignedItem("ReadSnNumber", buf, bufLen, kIndexSn);
}

int32_t ReadDdcNumber(char *buf, uint32_t bufLen)
{
    if (!IsCallerBufferValid("ReadDdcNumber", buf, bufLen)) return -1;
    if (GetOriginalDataByIndex(buf, bufLen, kIndexDdc) == 0) return 0;
    ZUV_LOGE(kTagRead, "%{public}s: get DDC from oeminfo failed! please check\n", "ReadDdcNumber");
    return -1;
}

}  // extern "C"
