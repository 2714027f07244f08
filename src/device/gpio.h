// GPIO levels through the kernel's sysfs interface, driven by shell commands.
#pragma once

#include <cstdint>

namespace zuv {

inline constexpr char kGpioRoot[] = "/sys/class/gpio";

// GetPinValFunc on the GPIO tree at `gpioRoot`. The root enters the shell commands as
// it is, so only a plain path is taken (letters, digits, '/', '.', '_', '-'); another
// one gives -1 before any command runs.
int32_t GetPinValUnder(const char *gpioRoot, int32_t pin);

}  // namespace zuv
