// The command container's shape, shared by its parser and its check.
#pragma once

#include <cstdint>

namespace zuv {

// A container holds exactly this many elements: command word, plaintext, signature.
inline constexpr uint32_t kTlvElements = 3;

}  // namespace zuv
