// The command container: head 0xFD, a 16-bit little-endian body length, then exactly three
// elements (type, 16-bit little-endian length, value) of types 1, 2 and 3 in that order.
#include <cstdint>
#include <cstdlib>

#include "commands/hex.h"
#include "common/ownership.h"
#include "common/log.h"
#include "sec_shared.h"
#include "zuvevuzevirerer_shared.h"

namespace zuv {
namespace {

constexpr uint8_t kTlvHeadTag = 0xFD;
constexpr uint32_t kTlvHeadLen = 3;      // tag and body length
constexpr uint32_t kTlvElementHead = 3;  // type and value length
constexpr uint32_t kTlvElements = 3;

uint16_t ReadLe16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

int32_t ParseTlvInfoParamsCheck(const DataBuff *tlvInfo, const TlvItem *tlvArray, uint32_t tlvSize)
{
    if (tlvInfo == nullptr || tlvInfo->buf == nullptr || tlvInfo->bufLen == 0) {
        ZUV_LOGE(kTagChipset, "%{public}s: invalid tlvInfo\n", "ParseTlvInfoParamsCheck");
        return -1;
    }
    if (tlvArray == nullptr || tlvSize != kTlvElements) {
        ZUV_LOGE(kTagChipset, "%{public}s: invalid tlvArray, tlvSize = 0x%{public}02x\n", "ParseTlvInfoParamsCheck",
                 tlvSize);
        return -1;
    }
    return 0;
}

int32_t CheckTlvHeadInfo(const DataBuff &tlv)
{
    if (tlv.bufLen < kTlvHeadLen || tlv.buf[0] != kTlvHeadTag || ReadLe16(tlv.buf + 1) + kTlvHeadLen != tlv.bufLen) {
        ZUV_LOGE(kTagChipset, "%{public}s: bufLen = 0x%{public}02x, offset = 0x%{public}02x\n", "CheckTlvHeadInfo",
                 tlv.bufLen, kTlvHeadLen);
        return -1;
    }
    return 0;
}

// From here on bufLen is at most 0xFFFF + 3 and offset never passes it, so offset
// arithmetic cannot wrap.
int32_t ParseTlvInfoForType(const DataBuff &tlv, uint32_t offset, TlvItem &item)
{
    if (offset + 1 >= tlv.bufLen) {
        ZUV_LOGE(kTagChipset, "%{public}s: invalid params, offset = %{public}u, bufLen = %{public}u\n",
                 "ParseTlvInfoForType", offset, tlv.bufLen);
        return -1;
    }
    item.type = tlv.buf[offset];
    ZUV_LOGE(kTagChipset, "%{public}s: tlv type = 0x%{public}02x\n", "ParseTlvInfoForType", item.type);
    return 0;
}

int32_t ParseTlvInfoForLen(const DataBuff &tlv, uint32_t offset, TlvItem &item)
{
    if (offset + 3 >= tlv.bufLen) {
        ZUV_LOGE(kTagChipset, "%{public}s: invalid params, offset = %{public}u, bufLen = %{public}u\n",
                 "ParseTlvInfoForLen", offset + 1, tlv.bufLen);
        return -1;
    }
    item.len = ReadLe16(tlv.buf + offset + 1);
    ZUV_LOGE(kTagChipset, "%{public}s: tlv len = 0x%{public}02x\n", "ParseTlvInfoForLen", item.len);
    return 0;
}

// `offset` is that of the value.
int32_t ParseTlvInfoForInfo(const DataBuff &tlv, uint32_t offset, TlvItem &item)
{
    uint16_t len = item.len;
    if (offset + len > tlv.bufLen) {
        ZUV_LOGE(kTagChipset, "%{public}s: invalid params, offset = %{public}u, bufLen = %{public}u\n",
                 "ParseTlvInfoForInfo", offset, tlv.bufLen);
        return -1;
    }
    MallocPtr<uint8_t> copy(static_cast<uint8_t *>(std::malloc(len)));
    if (copy == nullptr) {
        ZUV_LOGE(kTagChipset, "%{public}s: malloc buff error\n", "ParseTlvInfoForInfo");
        return -1;
    }
    // A zero-length value is refused here: the copy routine takes no empty destination.
    int rc = memcpy_s(copy.get(), len, tlv.buf + offset, len);
    if (rc != EOK) {
        ZUV_LOGE(kTagChipset, "%{public}s: memcpy info error, rc = %{public}d\n", "ParseTlvInfoForInfo", rc);
        return -1;
    }
    item.info = copy.release();
    return 0;
}

int32_t CheckTlvTypeValid(const TlvItem &item, uint32_t index)
{
    if (item.type != index + 1) {
        ZUV_LOGE(kTagChipset, "%{public}s: check type failed, index = %{public}u\n", "CheckTlvTypeValid", index);
        return -1;
    }
    return 0;
}

int32_t ParseEachTlvType(const DataBuff &tlv, TlvItem *tlvArray)
{
    uint32_t offset = kTlvHeadLen;
    for (uint32_t index = 0; index < kTlvElements; ++index) {
        TlvItem &item = tlvArray[index];
        if (ParseTlvInfoForType(tlv, offset, item) != 0 || ParseTlvInfoForLen(tlv, offset, item) != 0) return -1;
        offset += kTlvElementHead;
        // The value is copied before its type is judged.
        if (ParseTlvInfoForInfo(tlv, offset, item) != 0 || CheckTlvTypeValid(item, index) != 0) return -1;
        offset += item.len;
    }
    if (offset != tlv.bufLen) {
        ZUV_LOGE(kTagChipset, "%{public}s: offset = 0x%{public}02x\n", "ParseEachTlvType", offset);
        return -1;
    }
    return 0;
}

}  // namespace
}  // namespace zuv

using namespace zuv;

extern "C" {

int32_t ConvertTlvStrToBin(const char *tlvStr, uint32_t tlvStrLen, DataBuff *tlvInfo)
{
    if (tlvInfo == nullptr) {
        ZUV_LOGE(kTagChipset, "%{public}s: invalid tlvInfo\n", "ConvertTlvStrToBin");
        return -1;
    }
    // The length is set first and stays set on failure; a trailing odd digit is ignored.
    tlvInfo->bufLen = tlvStrLen / 2;
    if (tlvStrLen < 2) {
        ZUV_LOGE(kTagChipset, "%{public}s: tlvInfo->bufLen is invalid zero\n", "ConvertTlvStrToBin");
        return -1;
    }
    // The length is refused before a block of that size is asked for; the record then
    // names no block, as after any failed conversion.
    if (CheckStringToBinLen(tlvStrLen, tlvInfo->bufLen) != 0) {
        tlvInfo->buf = nullptr;
        return -1;
    }
    auto *block = static_cast<uint8_t *>(std::calloc(tlvInfo->bufLen, 1));
    if (block == nullptr) {
        ZUV_LOGE(kTagChipset, "%{public}s: malloc buf fail, bufLen = %{public}u\n", "ConvertTlvStrToBin",
                 tlvInfo->bufLen);
        // Nothing was handed out, so the record names nothing either.
        tlvInfo->buf = nullptr;
        tlvInfo->bufLen = 0;
        return -1;
    }
    tlvInfo->buf = block;
    if (ConvertStringToBin(tlvStr, tlvStrLen, block, tlvInfo->bufLen) != 0) {
        std::free(block);
        tlvInfo->buf = nullptr;
        return -1;
    }
    return 0;
}

int32_t ParseTlvInfoToArray(const DataBuff *tlvInfo, TlvItem *tlvArray, uint32_t tlvSize)
{
    if (ParseTlvInfoParamsCheck(tlvInfo, tlvArray, tlvSize) != 0 || CheckTlvHeadInfo(*tlvInfo) != 0) return -1;
    if (ParseEachTlvType(*tlvInfo, tlvArray) != 0) {
        FreeBuffForTlvInfo(tlvArray, kTlvElements);
        return -1;
    }
    return 0;
}

void FreeBuffForTlvInfo(TlvItem *tlvArray, uint32_t tlvSize)
{
    if (tlvArray == nullptr) return;
    for (uint32_t i = 0; i < tlvSize; ++i) {
        std::free(tlvArray[i].info);
        tlvArray[i].info = nullptr;
    }
}

}  // extern "C"
