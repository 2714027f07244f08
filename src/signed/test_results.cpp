/*
 * Looks a test tag up in a fixed table and runs the reader named in its row, which copies the raw
 * result into the caller's buffer. Control enters at GetTestResult, which hands the row's ids to
 * GetSubTestResult for NV items or to GetOeminfoTestResult for OEM-info items. The readers share
 * one signature, so a new tag needs a table row, plus a branch in GetSubTestResultForZemb when its
 * value lives in NV memory. The buffer's bufLen is left as the caller set it, so the size of the
 * result is not reported back.
 */
#include "test_results.h"

#include <cstring>

#include "common/log.h"
#include "nvme_shared.h"
#include "oeminfo_shared.h"
#include "zuvevuzevirerer_shared.h"

namespace zuv {
namespace {

constexpr uint32_t kMaxOeminfoId = 354;
constexpr uint32_t kNvResultLen = 4;
// One byte more than the result: the spare byte is never written.
constexpr uint32_t kMinNvResultBufLen = kNvResultLen + 1;

constexpr uint32_t kNvTmmi = 192;
constexpr uint32_t kNvRunTest = 304;

// Picks the NV item by tag and asks for exactly kNvResultLen bytes. `buffer` must have room for
// them, which GetSubTestResult checks before calling.
int32_t GetSubTestResultForZemb(char *buffer, const char *funcTag)
{
    auto *out = reinterpret_cast<uint8_t *>(buffer);
    if (std::strcmp(funcTag, "TMMI") == 0) {
        int32_t retNv = plixOperaNVWR(NV_OPERATION_READ, kNvTmmi, "TMMI", kNvResultLen, out);
        if (retNv != 0) {
            ZUV_LOGE(kTagRead, "%{public}s: read nvme TMMI result fail, retNv %{public}d\n", "GetSubTestResultForZemb",
                     retNv);
            return -1;
        }
        return 0;
    }
    if (std::strcmp(funcTag, "RUNTEST") == 0) {
        int32_t retNv = plixOperaNVWR(NV_OPERATION_READ, kNvRunTest, "RUNTEST", kNvResultLen, out);
        if (retNv != 0) {
            ZUV_LOGE(kTagRead, "%{public}s: read nvme RUNTEST result fail, retNv %{public}d\n",
                     "GetSubTestResultForZemb", retNv);
            return -1;
        }
        return 0;
    }
    ZUV_LOGE(kTagRead, "%{public}s: funcTag %{public}s is invalid\n", "GetSubTestResultForZemb", funcTag);
    return -1;
}

}  // namespace

// `oeminfoId` and `subIndex` are range-checked but do not choose what is read: for TMMI the row's
// id 191 passes the limit of 354, and the read then goes to NV item 192. A `len` of 4 is refused,
// 5 is enough.
int32_t GetSubTestResult(char *buffer, uint32_t len, const char *funcTag, uint32_t oeminfoId, int32_t subIndex)
{
    if (funcTag == nullptr || oeminfoId > kMaxOeminfoId || len < kMinNvResultBufLen || subIndex < -1) {
        ZUV_LOGE(kTagRead, "%{public}s: parameter invalid, len %{public}u, oeminfoId %{public}d, subIndex %{public}d\n",
                 "GetSubTestResult", len, oeminfoId, subIndex);
        return -1;
    }
    return GetSubTestResultForZemb(buffer, funcTag);
}

int32_t GetOeminfoTestResult(char *buffer, uint32_t len, const char *funcTag, uint32_t oeminfoId, int32_t subIndex)
{
    if (funcTag == nullptr || subIndex < -1) {
        ZUV_LOGE(kTagRead, "%{public}s: parameter invalid, oeminfoId %{public}d, subIndex %{public}d.\n",
                 "GetOeminfoTestResult", oeminfoId, subIndex);
        return -1;
    }
    auto *out = reinterpret_cast<uint8_t *>(buffer);
    uint32_t totalBlck = 0;
    uint32_t totalByte = 0;
    // The item must leave at least one byte of the buffer spare; an empty item is no
    // result, even where the store grants a read of 0 bytes.
    if (subIndex == -1) {
        // The size is fetched first because the read below is given exactly totalByte. With len
        // 16, an item of 15 bytes is read and one of 16 is refused.
        if (OeminfoGetInfo(oeminfoId, &totalBlck, &totalByte) != 0 || totalByte == 0 || totalByte >= len) {
            ZUV_LOGE(kTagRead, "%{public}s: get oeminfo fail, len %{public}u, totalByte %{public}u\n",
                     "GetOeminfoTestResult", len, totalByte);
            return -1;
        }
        return OeminfoRead(oeminfoId, totalByte, out);
    }
    // Here the sub-index selects the part to read: MSPES and VBOARDID share id 204 and differ only
    // in sub-index, 7 and 38.
    if (OeminfoGetInfoForReuse(oeminfoId, subIndex, &totalByte) != 0 || totalByte == 0 || totalByte >= len) {
        ZUV_LOGE(kTagRead, "%{public}s: get reused oeminfo fail, len %{public}u, totalByte %{public}u\n",
                 "GetOeminfoTestResult", len, totalByte);
        return -1;
    }
    return OeminfoReadForReuse(oeminfoId, subIndex, totalByte, out);
}

// The header's extern declaration gives this constexpr table external linkage. Its element count
// is written both there and here, so a new row has to change both.
constexpr std::array<GetRawDataItem, 5> g_getRawDataTbl = {{
    {"TMMI", 191, -1, GetSubTestResult},
    {"RUNTEST", 190, -1, GetSubTestResult},
    {"MSPES", 204, 7, GetOeminfoTestResult},
    {"RUNBTEST", 54, -1, GetOeminfoTestResult},
    {"VBOARDID", 204, 38, GetOeminfoTestResult},
}};

}  // namespace zuv

using namespace zuv;

extern "C" int32_t GetTestResult(const char *funcTag, DataBuff *buffer)
{
    if (funcTag == nullptr || buffer == nullptr) {
        ZUV_LOGE(kTagRead, "%{public}s: parameter invalid\n", "GetTestResult");
        return -1;
    }
    if (buffer->buf == nullptr || buffer->bufLen == 0) {
        ZUV_LOGE(kTagRead, "%{public}s: parameter invalid, bufLen %{public}u\n", "GetTestResult", buffer->bufLen);
        return -1;
    }
    for (const GetRawDataItem &row : g_getRawDataTbl) {
        if (std::strcmp(row.funcTag, funcTag) != 0) continue;
        int32_t ret =
            row.getRawData(reinterpret_cast<char *>(buffer->buf), buffer->bufLen, funcTag, row.oeminfoId, row.subIndex);
        // Every non-zero reader result becomes -1, which keeps the 1 below for a tag that has no
        // row.
        return ret == 0 ? 0 : -1;
    }
    return 1;
}
