/*
 * Serves the decoded NAL number from a process-wide cache, or reads the signed text, decodes it
 * and fills the cache. Decoding writes straight into the caller's buffer, and the cache then gets
 * a zero-padded copy of just the decoded characters. A cache hit copies the whole padded value,
 * while a fresh read writes only the decoded characters and adds no terminator.
 */
#include "nal_reader.h"

#include <strings.h>

#include <algorithm>
#include <cstdint>

#include "common/log.h"
#include "original_data.h"
#include "sec_shared.h"
#include "zuvevuzevirerer_shared.h"

namespace zuv {

// Constant initialization makes the cache usable before any dynamic initializer runs.
constinit ValueCache<kNalCacheLen> g_nalCache;

namespace {

constexpr size_t kSrcRows = sizeof(g_srcTable) / sizeof(g_srcTable[0]);

}  // namespace

int32_t ConvertAllStringToBin(const char *src, uint32_t strLen, char *num, uint32_t numLen, uint32_t *decoded)
{
    // Widened to 64 bits so that doubling cannot wrap. For the 128-byte text, numLen must be at
    // least 64, however short the stored text is.
    if (static_cast<uint64_t>(numLen) * 2 < strLen) {
        ZUV_LOGE(kTagRead, "%{public}s: parameter invalid, numLen %{public}u, strLen %{public}u\n",
                 "ConvertAllStringToBin", numLen, strLen);
        return -1;
    }
    uint32_t k = 0;
    *decoded = 0;
    // The index counts source characters, two for each output byte, so 64 characters give 32
    // bytes. Stopping at numLen loses nothing for GetNalFromOeminfo, which reads at most bufLen
    // characters of text.
    for (uint64_t i = 0; i < numLen && i < strLen; i += 2) {
        if (src[i] == '\0') {
            ZUV_LOGI(kTagRead, "%{public}s:index = %{public}d\n", "ConvertAllStringToBin", k);
            return 0;
        }
        // An odd last character is paired with a zero and matches only a row whose text is that
        // one character.
        const char pair[3] = {src[i], i + 1 < strLen ? src[i + 1] : '\0', '\0'};
        // The table is writable: a pair must name exactly one row, so that each pair
        // writes one byte and the output stays below numLen.
        size_t matches = 0;
        char character = 0;
        for (size_t row = 0; row < kSrcRows; ++row) {
            const char *str = g_srcTable[row].str;
            if (str != nullptr && strncasecmp(pair, str, 2) == 0) {
                ++matches;
                character = static_cast<char>(g_srcTable[row].value & 0xFF);
            }
        }
        if (matches == 0) {
            ZUV_LOGE(kTagRead, "%{public}s: src(%{public}s) not match", "ConvertAllStringToBin", pair);
            return -1;
        }
        if (matches > 1) {
            ZUV_LOGE(kTagRead, "%{public}s: src(%{public}s) matches more than one row\n", "ConvertAllStringToBin",
                     pair);
            return -1;
        }
        num[k++] = character;
        *decoded = k;
    }
    return 0;
}

int32_t GetNalFromOeminfo(char *buf, uint32_t bufLen, uint32_t *decoded)
{
    char text[kNalTextLen] = {};
    // The zeroed array ends a short text, since the value is copied without a terminator; a text
    // of all 128 bytes is ended by strLen. A text longer than bufLen fails here.
    if (GetOriginalDataByIndex(text, std::min(bufLen, kNalTextLen), kIndexNal) != 0) return -1;
    if (ConvertAllStringToBin(text, kNalTextLen, buf, bufLen, decoded) != 0) {
        ZUV_LOGE(kTagRead, "%{public}s:failed to ConvertAllStringToBin\n", "GetNalFromOeminfo");
        return -1;
    }
    return 0;
}

}  // namespace zuv

using namespace zuv;

extern "C" {

int32_t ReadNalNumber(char *buf, uint32_t bufLen)
{
    if (buf == nullptr || bufLen == 0) {
        ZUV_LOGE(kTagRead, "%{public}s: bad parameters\n", "ReadNalNumber");
        return -1;
    }
    ZUV_LOGI(kTagRead, "%{public}s: bufLen:%{public}u\n", "ReadNalNumber", bufLen);
    ValueCache<kNalCacheLen>::Snapshot snapshot;
    if (g_nalCache.Take(&snapshot)) {
        int rc = memcpy_s(buf, bufLen, snapshot.bytes(), kNalCacheLen);
        if (rc == EOK) return 0;
        // Served only to buffers that take all 129 bytes: read afresh.
        g_nalCache.Empty(snapshot);
        ZUV_LOGE(kTagRead, "failed to copy nal from static buf and sec_ret:%{public}d\n", rc);
    }
    uint32_t decoded = 0;
    // A failed decode may leave the characters decoded so far in the caller's buffer.
    if (GetNalFromOeminfo(buf, bufLen, &decoded) != 0) {
        ZUV_LOGE(kTagRead, "%{public}s: failed to get nal\n", "ReadNalNumber");
        return -1;
    }
    // Only the decoded characters: what the caller's buffer held after them is not part of
    // the number.
    uint8_t value[kNalCacheLen] = {};
    int rc = memcpy_s(value, kNalCacheLen, buf, decoded);
    if (rc != EOK) {
        ZUV_LOGE(kTagRead, "%{public}s: failed to copy the result from buf:%{public}d\n", "ReadNalNumber", rc);
        return -1;
    }
    (void)g_nalCache.Publish(value);
    return 0;
}

}  // extern "C"
