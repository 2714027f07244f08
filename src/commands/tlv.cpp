// The command container: head 0xFD, a 16-bit little-endian body length, then exactly three
// elements (type, 16-bit little-endian length, value) of types 1, 2 and 3 in that order.
#include "tlv.h"

#include <cstdint>
#include <cstdlib>
#include <span>

#include "commands/hex.h"
#include "common/byte_reader.h"
#include "common/log.h"
#include "common/ownership.h"
#include "sec_shared.h"
#include "zuvevuzevirerer_shared.h"

namespace zuv {
namespace {

constexpr uint8_t kTlvHeadTag = 0xFD;
constexpr uint32_t kTlvHeadLen = 3;  // tag and body length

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

// Leaves `tlv` at the first element.
int32_t CheckTlvHeadInfo(ByteReader &tlv)
{
    const size_t bufLen = tlv.Remaining();
    uint8_t tag = 0;
    uint16_t bodyLen = 0;
    if (bufLen < kTlvHeadLen || !tlv.TakeByte(&tag) || !tlv.TakeLe16(&bodyLen) || tag != kTlvHeadTag ||
        bodyLen + kTlvHeadLen != bufLen) {
        ZUV_LOGE(kTagChipset, "%{public}s: bufLen = 0x%{public}02x, offset = 0x%{public}02x\n", "CheckTlvHeadInfo",
                 static_cast<uint32_t>(bufLen), kTlvHeadLen);
        return -1;
    }
    return 0;
}

// The head check bounds the container to 0xFFFF + 3 bytes, so offsets fit 32 bits.
uint32_t OffsetOf(const ByteReader &tlv)
{
    return static_cast<uint32_t>(tlv.Offset());
}

uint32_t LengthOf(const ByteReader &tlv)
{
    return static_cast<uint32_t>(tlv.Offset() + tlv.Remaining());
}

// The type byte must have at least one byte behind it.
int32_t ParseTlvInfoForType(ByteReader &tlv, TlvItem &item)
{
    if (tlv.Remaining() <= 1 || !tlv.TakeByte(&item.type)) {
        ZUV_LOGE(kTagChipset, "%{public}s: invalid params, offset = %{public}u, bufLen = %{public}u\n",
                 "ParseTlvInfoForType", OffsetOf(tlv), LengthOf(tlv));
        return -1;
    }
    ZUV_LOGE(kTagChipset, "%{public}s: tlv type = 0x%{public}02x\n", "ParseTlvInfoForType", item.type);
    return 0;
}

// The length field too must have at least one byte behind it.
int32_t ParseTlvInfoForLen(ByteReader &tlv, TlvItem &item)
{
    uint16_t len = 0;
    if (tlv.Remaining() <= 2 || !tlv.TakeLe16(&len)) {
        ZUV_LOGE(kTagChipset, "%{public}s: invalid params, offset = %{public}u, bufLen = %{public}u\n",
                 "ParseTlvInfoForLen", OffsetOf(tlv), LengthOf(tlv));
        return -1;
    }
    item.len = len;
    ZUV_LOGE(kTagChipset, "%{public}s: tlv len = 0x%{public}02x\n", "ParseTlvInfoForLen", item.len);
    return 0;
}

int32_t ParseTlvInfoForInfo(ByteReader &tlv, TlvItem &item)
{
    uint16_t len = item.len;
    std::span<const uint8_t> value;
    if (len > tlv.Remaining() || !tlv.Take(len, &value)) {
        ZUV_LOGE(kTagChipset, "%{public}s: invalid params, offset = %{public}u, bufLen = %{public}u\n",
                 "ParseTlvInfoForInfo", OffsetOf(tlv), LengthOf(tlv));
        return -1;
    }
    MallocPtr<uint8_t> copy(static_cast<uint8_t *>(std::malloc(len)));
    if (copy == nullptr) {
        ZUV_LOGE(kTagChipset, "%{public}s: malloc buff error\n", "ParseTlvInfoForInfo");
        return -1;
    }
    // A zero-length value is refused here: the copy routine takes no empty destination.
    int rc = memcpy_s(copy.get(), len, value.data(), len);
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

// `tlv` is at the first element.
int32_t ParseEachTlvType(ByteReader &tlv, TlvItem *tlvArray)
{
    for (uint32_t index = 0; index < kTlvElements; ++index) {
        TlvItem &item = tlvArray[index];
        if (ParseTlvInfoForType(tlv, item) != 0 || ParseTlvInfoForLen(tlv, item) != 0) return -1;
        // The value is copied before its type is judged.
        if (ParseTlvInfoForInfo(tlv, item) != 0 || CheckTlvTypeValid(item, index) != 0) return -1;
    }
    if (tlv.Remaining() != 0) {
        ZUV_LOGE(kTagChipset, "%{public}s: offset = 0x%{public}02x\n", "ParseEachTlvType", OffsetOf(tlv));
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
    if (ParseTlvInfoParamsCheck(tlvInfo, tlvArray, tlvSize) != 0) return -1;
    ByteReader tlv(tlvInfo->buf, tlvInfo->bufLen);
    if (CheckTlvHeadInfo(tlv) != 0) return -1;
    if (ParseEachTlvType(tlv, tlvArray) != 0) {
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
