/*
 * Keeps 8-byte fields inside 64-byte records of a reused OEM-info item, where the record is the
 * unit of reading and writing. Loading first asks whether the sub-item holds data, then reads it
 * whole; storing patches one field in the caller's record and writes all 64 bytes. A caller
 * changing one field must therefore fill the record from storage first, or the other fields are
 * overwritten with what its buffer holds.
 */
#include "item210_store.h"

#include <algorithm>

#include "common/log.h"
#include "oeminfo_shared.h"
#include "sec_shared.h"

namespace zuv {

int32_t CheckOeminfoDataIsNull(int32_t subIdx)
{
    if (subIdx <= -2) {
        ZUV_LOGE(kTagChipset, "parameter invalid, mainIdx = %{public}u, subIdx = %{public}d.\n", kItem210, subIdx);
        return -1;
    }
    if (subIdx == -1) {
        uint32_t totalBlck = 0;
        uint32_t totalByte = 0;
        // A failed query counts as no data here, whereas the sub-item branch below accepts just
        // the no-data code as null.
        if (OeminfoGetInfo(kItem210, &totalBlck, &totalByte) != 0 || totalByte == 0) return 0;
        ZUV_LOGE(kTagChipset,
                 "oeminfo is not null, mainIdx = %{public}u, ret = %{public}d, totalBlck = %{public}u,"
                 "             totalByte = %{public}u.\n",
                 kItem210, 0, totalBlck, totalByte);
        return -1;
    }
    uint32_t totalByte = 0;
    int32_t ret = OeminfoGetInfoForReuse(kItem210, subIdx, &totalByte);
    // Any other result, a query error included, ends as -1, so callers go on to a read that
    // reports its own failure.
    if (ret == OEMINFO_REUSE_NO_DATA) {
        ZUV_LOGE(
            kTagChipset,
            "oeminfo is null, mainIdx = %{public}u, subIdx = %{public}d, ret = %{public}d, totalByte = %{public}u.\n",
            kItem210, subIdx, ret, totalByte);
        return 0;
    }
    ZUV_LOGE(
        kTagChipset,
        "oeminfo is not null, mainIdx = %{public}u, subIdx = %{public}d, ret = %{public}d, totalByte = %{public}u.\n",
        kItem210, subIdx, ret, totalByte);
    return -1;
}

int32_t LoadRecord210(const char *caller, int32_t subIdx, Record210 &record)
{
    if (CheckOeminfoDataIsNull(subIdx) == 0) {
        ZUV_LOGE(kTagChipset, "%{public}s: oeminfo data is null.\n", caller);
        return -1;
    }
    // Clears all 65 bytes; the 64-byte read leaves the last one zero, which ends the text.
    record.fill(0);
    int32_t rc = OeminfoReadForReuse(kItem210, subIdx, kRecord210Len, record.data());
    if (rc != 0) {
        ZUV_LOGE(kTagChipset, "%{public}s: reused oeminfo get error, errno = %{public}d,idx = %{public}d\n", caller, rc,
                 subIdx);
        return -1;
    }
    return 0;
}

// `offset` must be at most 56, which the callers ensure: the copy's limit is the field length, not
// the room left in the record.
int32_t StoreField210(const char *caller, int32_t subIdx, Record210 &record, uint32_t offset, const uint8_t *field,
                      uint32_t len)
{
    // Never read past the caller's field: a short one is taken as that many bytes and zeros.
    std::array<uint8_t, kField210Len> padded {};
    // A 3-byte value becomes those bytes and five zeros, so no tail of a longer old value
    // survives; of 12 bytes the first 8 are kept.
    std::copy_n(field, std::min(len, kField210Len), padded.begin());
    int32_t rc = memcpy_s(record.data() + offset, kField210Len, padded.data(), kField210Len);
    if (rc != EOK) {
        ZUV_LOGE(kTagChipset, "%{public}s: memcpy_s data fail, rc = %{public}d\n", caller, rc);
        return -1;
    }
    rc = OeminfoWriteForReuse(kItem210, subIdx, kRecord210Len, record.data());
    if (rc != 0) {
        ZUV_LOGE(kTagChipset, "%{public}s: reused oeminfo set error, rc = %{public}d,idx = %{public}d\n", caller, rc,
                 subIdx);
        return -1;
    }
    return 0;
}

}  // namespace zuv
