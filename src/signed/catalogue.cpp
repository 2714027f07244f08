#include "catalogue.h"

#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "secapi_shared.h"

namespace zuv {
namespace {

// The record reader looks for a random field only when this is exactly 1.
constexpr uint32_t kHasRandom = 1;

constexpr std::array<FacSignDataItem, kCatalogueRows> MakeCatalogue(const char *signType)
{
    std::array<FacSignDataItem, kCatalogueRows> table {};
    for (size_t i = 0; i < kCatalogue.size(); ++i) {
        const CatalogueRow &row = kCatalogue[i];
        // Row 2, for example, becomes {"SN", signType, 512, 16, 1, 15, -1, nullptr}.
        table[i] = FacSignDataItem {row.funcTag, signType,   kKeySignLen, row.tarValueLen,
                                    kHasRandom,  row.mainId, row.subId,   row.check};
    }
    return table;
}

}  // namespace

constexpr std::array<FacSignDataItem, kCatalogueRows> g_facSignDataTbl = MakeCatalogue(kSignTypePkcs1);
constexpr std::array<FacSignDataItem, kCatalogueRows> g_facSignDataPSSTbl = MakeCatalogue(kSignTypePss);

}  // namespace zuv

using namespace zuv;

extern "C" {

int32_t GetFacSignDataTblInfo(FacSignDataTblInfo *info)
{
    if (info == nullptr) {
        ZUV_LOGE(kTagCommon, "%{public}s: parameter invalid\n", "GetFacSignDataTblInfo");
        return -1;
    }
    // Both tables keep the same row order, so an index means the same item whichever is chosen.
    // The pointer handed out is to static storage and must not be freed.
    const auto &table = LsaIsVersion() == kPssServiceVersion ? g_facSignDataPSSTbl : g_facSignDataTbl;
    info->tblPtr = table.data();
    info->tblLen = static_cast<uint32_t>(table.size());
    return 0;
}

int32_t GetFacSignDataTblIndex(const FacSignDataTblInfo *info, const char *funcTag, const char *signType)
{
    if (info == nullptr || funcTag == nullptr || signType == nullptr) {
        ZUV_LOGE(kTagCommon, "%{public}s: parameter invalid\n", "GetFacSignDataTblIndex");
        return -1;
    }
    // The count is read as signed: zero or below tries no row.
    auto rows = static_cast<int32_t>(info->tblLen);
    for (int32_t i = 0; i < rows && info->tblPtr != nullptr; ++i) {
        const FacSignDataItem &row = info->tblPtr[i];
        // Both texts must match: under service version 2, "SN" with the PKCS1 sign type finds no
        // row.
        if (std::strcmp(row.funcTag, funcTag) == 0 && std::strcmp(row.signType, signType) == 0) return i;
    }
    ZUV_LOGE(kTagCommon, "%{public}s: unsupported signTypePtr %{public}s or funTagPtr %{public}s\n",
             "GetFacSignDataTblIndex", signType, funcTag);
    return -1;
}

int32_t MallocSpaceForData(DataBuff *buf, uint32_t mallocLen)
{
    if (buf == nullptr || mallocLen == 0) {
        ZUV_LOGE(kTagCommon, "%{public}s: parameter invalid, MallocLen %{public}u\n", "MallocSpaceForData", mallocLen);
        return -1;
    }
    auto *block = static_cast<uint8_t *>(std::malloc(mallocLen));
    if (block == nullptr) {
        ZUV_LOGE(kTagCommon, "%{public}s: malloc fail, MallocLen %{public}u\n", "MallocSpaceForData", mallocLen);
        return -1;
    }
    std::memset(block, 0, mallocLen);
    // The old pointer is overwritten, not freed, so buf must not own a block on entry. On failure
    // buf is left as it was.
    buf->buf = block;
    buf->bufLen = mallocLen;
    return 0;
}

}  // extern "C"
