// Platform and run-mode questions, with the sources they read named by path so that they
// can be pointed elsewhere.
#pragma once

#include <cstdint>

namespace zuv {

// 0 when system parameter `name` was read and equals `expected` exactly; -1 otherwise.
int32_t CheckPropValue(const char *name, const char *expected);

// 1 when the updater at `path` exists and the caller may execute it.
int32_t IsUpdaterModeAt(const char *path);
// 1 when the device-tree property at `path` reads exactly "1".
int32_t IsWiFiOnlyProductAt(const char *path);
// 1 when the device-tree property at `path` reads exactly "ap_pad" or "pc".
int32_t IsPgSocModemRemoveAt(const char *path);

}  // namespace zuv
