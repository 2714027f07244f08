// The signed-item catalogue: two tables with the same twenty rows, one for each sign type.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "validators.h"
#include "zuvevuzevirerer_shared.h"

namespace zuv {

inline constexpr char kSignTypePkcs1[] = "RSA2048_SHA256_PKCS1V15";
inline constexpr char kSignTypePss[] = "RSA2048_SHA256_PSS";
inline constexpr uint32_t kCatalogueRows = 20;
// Every row's signature field: the RSA-2048 signature as hex text.
inline constexpr uint32_t kKeySignLen = 512;
// The version of the security service that selects the PSS catalogue.
inline constexpr int32_t kPssServiceVersion = 2;

// What a row says beside its sign type, which is the table's.
struct CatalogueRow {
    const char *funcTag;
    uint32_t tarValueLen;  // 0: the record states the value's length
    uint32_t mainId;
    int32_t subId;  // -1: a plain OEM-info item
    OriginalDataCheckFunc check;
};

inline constexpr int32_t kPlainItem = -1;

// The index of a row is fixed: readers address items by it.
inline constexpr std::array<CatalogueRow, kCatalogueRows> kCatalogue = {{
    {"MACBT", 12, 51, kPlainItem, OriginalDataCheckForWlanBt},
    {"MACWLAN", 12, 52, kPlainItem, OriginalDataCheckForWlanBt},
    {"SN", 16, 15, kPlainItem, nullptr},
    {"UDID", 64, 155, kPlainItem, nullptr},
    {"TMMI", 0, 191, kPlainItem, nullptr},
    {"RUNTEST", 4, 190, kPlainItem, nullptr},
    {"MSPES", 0, 204, 7, nullptr},
    {"BSN", 16, 144, kPlainItem, nullptr},
    {"CAMERA_SPEC", 0, 113, kPlainItem, nullptr},
    {"RUNBTEST", 4, 54, kPlainItem, nullptr},
    {"LANMAC", 12, 58, kPlainItem, OriginalDataCheckForWlanBt},
    {"NAL", 0, 162, kPlainItem, nullptr},
    {"VBOARDID", 5, 204, 38, nullptr},
    {"CMEI", 15, 25, kPlainItem, OriginalDataCheckForCustMei},
    {"CTEI", 15, 25, kPlainItem, OriginalDataCheckForCustMei},
    {"DDC", 16, 21, kPlainItem, OriginalDataCheckForDeviceDigitalCode},
    {"MACWLAN2", 12, 203, 6, OriginalDataCheckForWlanBt},
    {"MACSLE", 12, 216, 0, OriginalDataCheckForSle},
    {"MACBT2", 12, 216, 3, OriginalDataCheckForWlanBt},
    {"MACGT", 12, 216, 4, OriginalDataCheckForWlanBt},
}};

// Indexes of the rows the readers hand out, each held to its row's tag.
inline constexpr uint32_t kIndexMacBt = 0;
inline constexpr uint32_t kIndexMacWlan = 1;
inline constexpr uint32_t kIndexSn = 2;
inline constexpr uint32_t kIndexUdid = 3;
inline constexpr uint32_t kIndexBsn = 7;
inline constexpr uint32_t kIndexLanMac = 10;
inline constexpr uint32_t kIndexNal = 11;
inline constexpr uint32_t kIndexCustMei = 13;
inline constexpr uint32_t kIndexDdc = 15;
inline constexpr uint32_t kIndexMacWlan2 = 16;
inline constexpr uint32_t kIndexMacSle = 17;
inline constexpr uint32_t kIndexMacBt2 = 18;
inline constexpr uint32_t kIndexMacGt = 19;

constexpr bool RowHoldsTag(uint32_t index, std::string_view funcTag)
{
    return index < kCatalogue.size() && kCatalogue[index].funcTag == funcTag;
}

static_assert(RowHoldsTag(kIndexMacBt, "MACBT"));
static_assert(RowHoldsTag(kIndexMacWlan, "MACWLAN"));
static_assert(RowHoldsTag(kIndexSn, "SN"));
static_assert(RowHoldsTag(kIndexUdid, "UDID"));
static_assert(RowHoldsTag(kIndexBsn, "BSN"));
static_assert(RowHoldsTag(kIndexLanMac, "LANMAC"));
static_assert(RowHoldsTag(kIndexNal, "NAL"));
static_assert(RowHoldsTag(kIndexCustMei, "CMEI"));
static_assert(RowHoldsTag(kIndexDdc, "DDC"));
static_assert(RowHoldsTag(kIndexMacWlan2, "MACWLAN2"));
static_assert(RowHoldsTag(kIndexMacSle, "MACSLE"));
static_assert(RowHoldsTag(kIndexMacBt2, "MACBT2"));
static_assert(RowHoldsTag(kIndexMacGt, "MACGT"));

// The fixed value length of the item at `index`.
constexpr uint32_t ItemValueLen(uint32_t index)
{
    return kCatalogue[index].tarValueLen;
}

extern const std::array<FacSignDataItem, kCatalogueRows> g_facSignDataTbl;
extern const std::array<FacSignDataItem, kCatalogueRows> g_facSignDataPSSTbl;

}  // namespace zuv
