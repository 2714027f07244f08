// The one OEM-info item whose verified value the record reader copies into an NV item, so
// that the kernel reads the Wi-Fi address without the security service. The factory tool
// takes the same constants, so that its batches cover the NV copy a read-back makes.
#pragma once

#include <cstdint>

namespace zuv {

inline constexpr uint32_t kNvMirroredMainId = 52;  // MACWLAN's item
inline constexpr uint32_t kNvMirrorNumber = 193;
inline constexpr uint32_t kNvMirrorLen = 12;  // the address's 12 hex digits
inline constexpr char kNvMirrorName[] = "MACWLAN";

}  // namespace zuv
