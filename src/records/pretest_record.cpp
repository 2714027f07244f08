// Pre-test verdicts: 8-byte flags at byte offsets of the record in sub-item 11 of item 210.
#include "common/log.h"
#include "records/item210_store.h"
#include "oeminfo_shared.h"
#include "sec_shared.h"
#include "zuvevuzevirerer_shared.h"

using namespace zuv;

namespace {

constexpr int32_t kPreTestSubIdx = 11;

}  // namespace

extern "C" {

// A full 8-character flag needs a `bufLen` of 9 for the terminator, and strncpy_s fails with less;
// a flag of "OK" fits in 3.
int32_t GetPreTestResultInfo(uint32_t offset, char *buf, uint32_t bufLen)
{
    // Offsets count bytes and need not be multiples of 8, so flags at 4 and 8 would share bytes 8
    // to 11. The limit of 56 keeps the last flag within bytes 56 to 63.
    if (buf == nullptr || bufLen == 0 || offset > kLastField210Offset) {
        ZUV_LOGE(kTagChipset, "%{public}s: parameter is invalid\n", "GetPreTestResultInfo");
        return -1;
    }
    Record210 record {};
    if (LoadRecord210("GetPreTestResultInfo", kPreTestSubIdx, record) != 0) return -1;
    // The flag as text: up to 8 characters, ending early at a zero byte, then a terminator.
    int32_t rc = strncpy_s(buf, bufLen, Record210Text(record, offset), kField210Len);
    if (rc != EOK) {
        ZUV_LOGE(kTagChipset, "%{public}s: strncpy_s fail, errno = %{public}d \n", "GetPreTestResultInfo", rc);
        return -1;
    }
    ZUV_LOGI(kTagChipset, "%{public}s: get pretest result succeed!flag is:%{public}s\n", "GetPreTestResultInfo",
             Record210Text(record, offset));
    return 0;
}

int32_t SetPreTestResultInfo(uint32_t offset, const char *flag, uint32_t flagLen)
{
    if (flag == nullptr || flagLen == 0 || offset > kLastField210Offset) {
        ZUV_LOGE(kTagChipset, "%{public}s: invaild parameter\n", "SetPreTestResultInfo");
        return -1;
    }
    Record210 record {};
    // Existing data is read first so that the bytes outside this flag survive the whole-record
    // write. With no data yet, the zeroed record becomes the first content.
    if (CheckOeminfoDataIsNull(kPreTestSubIdx) != 0) {
        int32_t rc = OeminfoReadForReuse(kItem210, kPreTestSubIdx, kRecord210Len, record.data());
        if (rc != 0) {
            ZUV_LOGE(kTagChipset, "%{public}s: reused oeminfo get error, rc = %{public}d,idx = %{public}d\n",
                     "SetPreTestResultInfo", rc, kPreTestSubIdx);
            return -1;
        }
    }
    if (StoreField210("SetPreTestResultInfo", kPreTestSubIdx, record, offset, reinterpret_cast<const uint8_t *>(flag),
                      flagLen) != 0) {
        return -1;
    }
    // The logged text runs to the next zero byte: a 4-character flag ends at its padding, while a
    // full 8-character one continues into the bytes stored after it.
    ZUV_LOGI(kTagChipset, "%{public}s: set pretest result succeed!flag is:%{public}s\n", "SetPreTestResultInfo",
             Record210Text(record, offset));
    return 0;
}

}  // extern "C"
