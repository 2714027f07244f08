// Raw factory test verdicts, read from NV memory and OEM info without a signature.
#pragma once

#include <array>
#include <cstdint>

namespace zuv {

// Fetches the result of `funcTag` into `buffer`; 0 on success.
using GetRawDataFunc = int32_t (*)(char *buffer, uint32_t len, const char *funcTag, uint32_t oeminfoId,
                                   int32_t subIndex);

struct GetRawDataItem {
    const char *funcTag;
    uint32_t oeminfoId;
    int32_t subIndex;  // -1: a plain OEM-info item; 0 or more: a sub-item
    GetRawDataFunc getRawData;
};

int32_t GetSubTestResult(char *buffer, uint32_t len, const char *funcTag, uint32_t oeminfoId, int32_t subIndex);
int32_t GetOeminfoTestResult(char *buffer, uint32_t len, const char *funcTag, uint32_t oeminfoId, int32_t subIndex);

extern const std::array<GetRawDataItem, 5> g_getRawDataTbl;

}  // namespace zuv
