// The eight named 8-byte factory fields of item 210, kept in sub-items 14 and 32.
#include <array>

#include "common/log.h"
#include "records/item210_store.h"
#include "oeminfo_shared.h"
#include "sec_shared.h"
#include "zuvevuzevirerer_shared.h"

using namespace zuv;

namespace {

// Row position is storage layout: the row number times 8 is the byte offset inside the sub-item,
// so inserting or reordering rows would make the accessors look for stored values in the wrong
// place. QC_RESULT, row 7, therefore sits at bytes 56 to 63 of sub-item 32, not at its start.
struct HandleOeminfo210Item {
    const char *name;
    uint32_t subIdx;
};

// A field's index is its row; its offset in the sub-item's record is always index * 8.
constexpr std::array<HandleOeminfo210Item, 8> g_handleOeminfo210Tbl = {{
    {"BTLV", 14},
    {"MCFLAG", 14},
    {"BOOT_SPEED_OPT", 14},
    {"PM_ST", 14},
    {"NC_BTLV_TH", 14},
    {"RTSA_TIMES", 14},
    {"RTSA_RESULT", 14},
    {"QC_RESULT", 32},
}};

// Does no range check; both exported functions reject an index of 8 or more before calling it.
int32_t SubIdxOf(uint32_t index)
{
    return static_cast<int32_t>(g_handleOeminfo210Tbl[index].subIdx);
}

// Index 5 gives offset 40, and index 7 gives 56, the last offset at which 8 bytes still fit in the
// 64-byte record.
uint32_t OffsetOf(uint32_t index)
{
    return index * kField210Len;
}

}  // namespace

extern "C" {

// A `bufLen` of 1 to 7 passes the first check but fails later in memcpy_s, since 8 bytes are
// copied whatever the field holds.
int32_t GetMultipleOeminfoID210(uint32_t index, uint8_t *buf, uint32_t bufLen)
{
    if (index >= g_handleOeminfo210Tbl.size() || buf == nullptr || bufLen == 0) {
        ZUV_LOGE(kTagChipset, "%{public}s: parameter is invalid\n", "GetMultipleOeminfoID210");
        return -1;
    }
    Record210 record {};
    if (LoadRecord210("GetMultipleOeminfoID210", SubIdxOf(index), record) != 0) return -1;
    // Raw bytes: no terminator, zero bytes copied like any other.
    int32_t rc = memcpy_s(buf, bufLen, record.data() + OffsetOf(index), kField210Len);
    if (rc != EOK) {
        ZUV_LOGE(kTagChipset, "%{public}s: memcpy_s fail, errno = %{public}d \n", "GetMultipleOeminfoID210", rc);
        return -1;
    }
    ZUV_LOGI(kTagChipset, "%{public}s: get oeminfo210 result succeed! index is %{public}d; flag is:%{public}s\n",
             "GetMultipleOeminfoID210", index, Record210Text(record, OffsetOf(index)));
    return 0;
}

int32_t SetMultipleOeminfoID210(uint32_t index, const uint8_t *value, uint32_t valueLen)
{
    if (index >= g_handleOeminfo210Tbl.size() || value == nullptr || valueLen == 0) {
        ZUV_LOGE(kTagChipset, "%{public}s: invaild parameter\n", "SetMultipleOeminfoID210");
        return -1;
    }
    int32_t subIdx = SubIdxOf(index);
    Record210 record {};
    // Nonzero covers a failed size query as well as present data, so the read decides. Its failure
    // must end the call: going on with a zeroed record would wipe the neighbouring fields when the
    // record is written back.
    if (CheckOeminfoDataIsNull(subIdx) != 0) {
        int32_t rc = OeminfoReadForReuse(kItem210, subIdx, kRecord210Len, record.data());
        if (rc != 0) {
            ZUV_LOGE(kTagChipset, "%{public}s: reused oeminfo get error, rc = %{public}d, idx = %{public}d\n",
                     "SetMultipleOeminfoID210", rc, subIdx);
            return -1;
        }
    }
    if (StoreField210("SetMultipleOeminfoID210", subIdx, record, OffsetOf(index), value, valueLen) != 0) return -1;
    ZUV_LOGI(kTagChipset, "%{public}s: set oeminfo210 result succeed! index is %{public}d; flag is:%{public}s\n",
             "SetMultipleOeminfoID210", index, Record210Text(record, OffsetOf(index)));
    return 0;
}

}  // extern "C"
