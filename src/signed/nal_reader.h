// The NAL number: signed text of hex digit pairs in OEM info, decoded through g_srcTable.
#pragma once

#include <cstdint>

#include "value_cache.h"

namespace zuv {

// The text buffer's size, and the cache's: the decoded characters, then zeros to 129.
inline constexpr uint32_t kNalTextLen = 128;
inline constexpr uint32_t kNalCacheLen = kNalTextLen + 1;

extern ValueCache<kNalCacheLen> g_nalCache;

// Reads the signed NAL text and decodes it into buf; *decoded receives the number of
// characters written.
int32_t GetNalFromOeminfo(char *buf, uint32_t bufLen, uint32_t *decoded);

// Decodes the pairs of hex digits of src (strLen bytes, ending early at a zero) into num
// through g_srcTable, case ignored, writing at most numLen bytes and their count to
// *decoded. A pair that names no row, or several, fails.
int32_t ConvertAllStringToBin(const char *src, uint32_t strLen, char *num, uint32_t numLen, uint32_t *decoded);

}  // namespace zuv
