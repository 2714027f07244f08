// Random bytes from a kernel random device.
#pragma once

#include <cstdint>

namespace zuv {

// Fills `buf` with `len` (1 to 16) bytes read from the device at `path`: 1 when all of
// them were read, 0 otherwise.
int32_t FacGetRandomFrom(const char *path, uint8_t *buf, uint32_t len);

}  // namespace zuv
