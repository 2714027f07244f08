// The road from a catalogue index to a verified value, shared by every reader of a
// signed item.
#pragma once

#include <cstdint>

namespace zuv {

// Catalogue indexes of the items that the readers hand out; both catalogues hold the
// same item at the same index.
inline constexpr uint32_t kIndexMacBt = 0;
inline constexpr uint32_t kIndexMacWlan = 1;
inline constexpr uint32_t kIndexSn = 2;
inline constexpr uint32_t kIndexUdid = 3;
inline constexpr uint32_t kIndexBsn = 7;
inline constexpr uint32_t kIndexLanMac = 10;
inline constexpr uint32_t kIndexNal = 11;
inline constexpr uint32_t kIndexDdc = 15;
inline constexpr uint32_t kIndexMacWlan2 = 16;
inline constexpr uint32_t kIndexMacSle = 17;
inline constexpr uint32_t kIndexMacBt2 = 18;
inline constexpr uint32_t kIndexMacGt = 19;

// Reads the item at `indexOfTable` of the active catalogue through the signed-record
// reader into `buf`; 0 when its signature held and the value was copied.
int32_t GetOriginalDataByIndex(char *buf, uint32_t bufLen, uint32_t indexOfTable);

}  // namespace zuv
