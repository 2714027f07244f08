// Plain-value validators named by the catalogue's rows. The library itself never calls
// them: a value is handed out on the strength of its signature alone.
#pragma once

#include <cstdint>

namespace zuv {

int32_t OriginalDataCheckForWlanBt(const char *value, uint32_t len);
int32_t OriginalDataCheckForSle(const char *value, uint32_t len);
int32_t OriginalDataCheckForCustMei(const char *value, uint32_t len);
int32_t OriginalDataCheckForDeviceDigitalCode(const char *value, uint32_t len);

}  // namespace zuv
