/*
 * Rebuilds the byte string that a signature covers and has the security service check the
 * signature over it. VerifyCheckSignedData checks the lengths, lets GetOriginalInfoToBeSigned fill
 * the caller's buffer, finds the check for the sign type in g_facSignVerifyTypeTbl and runs it,
 * with the PKCS#1 check as a second try. The length checks have to come first, because the service
 * call narrows lengths to 16 bits. The caller's buffer is overwritten along the way.
 */
#include "verifier.h"

#include <cstring>
#include <limits>

#include "catalogue.h"
#include "common/log.h"
#include "sec_shared.h"
#include "secapi_shared.h"

namespace zuv {
namespace {

// The security service takes lengths as 16-bit numbers.
constexpr uint32_t kMaxServiceLen = std::numeric_limits<uint16_t>::max();

using ServiceCheck = int32_t (*)(const LsaDataItem *dataSet, uint32_t keyId, uint32_t itemCount);

// The service's own result: 0 when the signature holds.
int32_t CheckBySecurityService(ServiceCheck check, const DataBuff &originalInfo, const DataBuff &keySign)
{
    // The casts keep the value only for lengths up to 65535; 65537 would become 1.
    // VerifyCheckSignedData refuses longer ones before it gets here, and a direct caller of the
    // two public checks has to do the same.
    const LsaDataItem dataSet[LSA_DATA_SET_ITEMS] = {
        {originalInfo.buf, static_cast<uint16_t>(originalInfo.bufLen), 0, 0},
        {keySign.buf, static_cast<uint16_t>(keySign.bufLen), 0, 0},
    };
    return check(dataSet, LSA_KEY_DEVICE, LSA_DATA_SET_ITEMS);
}

// Appends `len` bytes at `*offset`, within the room left in `out`.
int32_t Append(const DataBuff &out, uint32_t *offset, const void *src, uint32_t len)
{
    // The subtraction cannot wrap, because the offset grows only after a copy that fitted into the
    // remaining room.
    int ret = memcpy_s(out.buf + *offset, out.bufLen - *offset, src, len);
    if (ret == EOK) *offset += len;
    return ret;
}

// Writes command, value, hun, function tag and the optional random bytes back to back. The order
// is part of what was signed, so moving a part would make existing signatures fail. On failure the
// parts already copied stay in `out`.
int32_t GetOriginalInfoToBeSigned(const FacSignVerifyInfo &info, const DataBuff &out)
{
    // The hun value comes from the device rather than from `info`, which ties the signature to
    // this device. It is fetched before the first copy, so a failure here leaves `out` untouched.
    uint8_t hunValue[kHunValueLen] = {};
    int32_t retHun = LsaGetHunByLength(hunValue, sizeof(hunValue), kHunValueLen);
    if (retHun != 0) {
        ZUV_LOGE(kTagCommon, "%{public}s: get hun fail, retHun %{public}d\n", "GetOriginalInfoToBeSigned", retHun);
        return -1;
    }
    uint32_t offset = 0;
    int ret = Append(out, &offset, info.cmdPtr, info.cmdLen);
    if (ret != EOK) {
        ZUV_LOGE(kTagCommon, "%{public}s: memcpy_s cmdPtr fail, ret %{public}d\n", "GetOriginalInfoToBeSigned", ret);
        return -1;
    }
    ret = Append(out, &offset, info.tarPtr, info.tarValueLen);
    if (ret != EOK) {
        ZUV_LOGE(kTagCommon, "%{public}s: memcpy_s tarPtr fail, ret %{public}d\n", "GetOriginalInfoToBeSigned", ret);
        return -1;
    }
    ret = Append(out, &offset, hunValue, kHunValueLen);
    if (ret != EOK) {
        ZUV_LOGE(kTagCommon, "%{public}s: memcpy_s hunValue fail, ret %{public}d\n", "GetOriginalInfoToBeSigned", ret);
        return -1;
    }
    ret = Append(out, &offset, info.funcTagPtr, info.funcTagLen);
    if (ret != EOK) {
        ZUV_LOGE(kTagCommon, "%{public}s: failed to memcpy_s fun tag and ret: %{public}d\n",
                 "GetOriginalInfoToBeSigned", ret);
        return -1;
    }
    // Only the value 1 adds the random part. OriginalInfoLen tests the same condition, and the two
    // must agree or the length check would not match what is written.
    if (info.hasRandom == 1) {
        ret = Append(out, &offset, info.randomPtr, info.randomLen);
        if (ret != EOK) {
            ZUV_LOGE(kTagCommon, "%{public}s: memcpy_s randomPtr fail, ret %{public}d\n", "GetOriginalInfoToBeSigned",
                     ret);
            return -1;
        }
    }
    return 0;
}

// Returns a pointer into the static table, so nothing is to be freed, or null when no row has this
// sign type.
const FacSignVerifyTypeItem *GetFacSignVerifyTypeTblIndex(const char *signType)
{
    for (const FacSignVerifyTypeItem &row : g_facSignVerifyTypeTbl) {
        if (std::strcmp(row.signType, signType) == 0) return &row;
    }
    ZUV_LOGE(kTagCommon, "%{public}s: unsupported signType %{public}s\n", "GetFacSignVerifyTypeTblIndex", signType);
    return nullptr;
}

}  // namespace

// With the 11-byte command, a 12-byte value, the 32-byte hun and a 7-byte tag the sum is 62; 16
// random bytes make it 78.
uint32_t OriginalInfoLen(const FacSignVerifyInfo &info)
{
    uint32_t len = info.cmdLen + info.tarValueLen + kHunValueLen + info.funcTagLen;
    if (info.hasRandom == 1) len += info.randomLen;
    return len;
}

int32_t VerifyCheckForRsa2048Sha256(const DataBuff *originalInfo, const DataBuff *keySign)
{
    int32_t secRet = CheckBySecurityService(LsaDataSetSHA256RSACheck, *originalInfo, *keySign);
    if (secRet != 0) {
        ZUV_LOGE(kTagCommon, "%{public}s: rsa check fail, secRet %{public}d\n", "VerifyCheckForRsa2048Sha256", secRet);
        return -1;
    }
    return 0;
}

int32_t VerifyCheckForRsa2048Sha256PSS(const DataBuff *originalInfo, const DataBuff *keySign)
{
    int32_t secRet = CheckBySecurityService(LsaDataSetSHA256RSACheckPSS, *originalInfo, *keySign);
    if (secRet != 0) {
        ZUV_LOGE(kTagCommon, "%{public}s: rsa check fail, secRet %{public}d\n", "VefhtnYpirkWotSyz5689Ika948PTB",
                 secRet);
        return -1;
    }
    return 0;
}

// Declared in the header, so the lookup above can use it before this definition. Being constexpr,
// it is ready before any run-time initialisation.
constexpr std::array<FacSignVerifyTypeItem, 2> g_facSignVerifyTypeTbl = {{
    {kSignTypePkcs1, VerifyCheckForRsa2048Sha256},
    {kSignTypePss, VerifyCheckForRsa2048Sha256PSS},
}};

}  // namespace zuv

using namespace zuv;

extern "C" int32_t VerifyCheckSignedData(const FacSignVerifyInfo *info, DataBuff *originalInfo)
{
    if (info == nullptr || originalInfo == nullptr) {
        ZUV_LOGE(kTagCommon, "%{public}s: parameter invalid\n", "VerifyCheckSignedData");
        return -1;
    }
    if (info->signTypePtr == nullptr) {
        ZUV_LOGE(kTagCommon, "%{public}s: signTypePtr invalid\n", "VerifyCheckSignedData");
        return -1;
    }
    // The whole buffer is checked, and the service sees its length in 16 bits: a longer
    // buffer would be checked over a prefix only.
    uint32_t minBufLen = OriginalInfoLen(*info);
    // The signed view rejects 0 and sums of 2^31 or more. A buffer longer than the sum is
    // accepted: its remaining bytes keep the caller's content and are covered by the check too.
    if (static_cast<int32_t>(minBufLen) < 1 || minBufLen > originalInfo->bufLen) {
        ZUV_LOGE(kTagCommon, "%{public}s: bad bufLen %{public}u, minBufLen %{public}d\n", "VerifyCheckSignedData",
                 originalInfo->bufLen, static_cast<int32_t>(minBufLen));
        return -1;
    }
    if (originalInfo->bufLen > kMaxServiceLen) {
        ZUV_LOGE(kTagCommon, "%{public}s: bufLen %{public}u too long, max %{public}u\n", "VerifyCheckSignedData",
                 originalInfo->bufLen, kMaxServiceLen);
        return -1;
    }
    // Likewise a longer signature would be checked over its first bytes only.
    if (info->keySignLen > kMaxServiceLen) {
        ZUV_LOGE(kTagCommon, "%{public}s: bad keySignLen %{public}u\n", "VerifyCheckSignedData", info->keySignLen);
        return -1;
    }
    // Must run before the check below, which reads the string from the same buffer.
    if (GetOriginalInfoToBeSigned(*info, *originalInfo) != 0) return -1;
    const FacSignVerifyTypeItem *row = GetFacSignVerifyTypeTblIndex(info->signTypePtr);
    if (row == nullptr) return -1;

    // The service only reads the signature; DataBuff has no const view.
    const DataBuff keySign {const_cast<uint8_t *>(info->keySignPtr), info->keySignLen};
    // A failure is not final yet, as the PKCS#1 check follows. When the row is already the PKCS#1
    // one, that same check runs again and a bad signature is logged twice.
    if (row->verify(originalInfo, &keySign) == 0) return 0;
    // Items signed with PKCS#1 v1.5 padding stay valid whatever the item's sign type.
    return VerifyCheckForRsa2048Sha256(originalInfo, &keySign) == 0 ? 0 : -1;
}
