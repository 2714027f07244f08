// Internal side of the hex conversions.
#pragma once

#include <cstdint>

namespace zuv {

// The length rule of ConvertStringToBin, with its line: 0 when `numLen` bytes can be
// converted from `strLen` characters. Callers that allocate `numLen` bytes ask first, so
// that a length alone never makes them ask for a block the conversion would refuse.
int32_t CheckStringToBinLen(uint32_t strLen, uint32_t numLen);

}  // namespace zuv
