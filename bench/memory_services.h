// The platform services the library calls, answered from memory in the benchmark process:
// linked with the library's objects instead of the simulated services, so that a
// benchmark sees the library's own work and the one RSA operation with a preloaded key.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "preloaded_key.h"

namespace zuvbench::memory {

using Bytes = std::vector<uint8_t>;

struct Device {
    int32_t version = 1;
    Bytes hun;
    std::map<uint32_t, Bytes> items;
    std::map<std::pair<uint32_t, int32_t>, Bytes> subItems;
    std::map<uint32_t, Bytes> nv;
    std::map<std::string, std::string> parameters;
    std::optional<PreloadedKey> key;
    // Set, the RSA operations answer at once, a decryption with `decrypted`: what is left
    // of a call is the library's own work.
    bool rsaAtOnce = false;
    Bytes decrypted;
};

// The device the services answer from; nothing answers before one is set.
void Use(Device *device);

// Log calls so far. The log service keeps a line by reference (dictionary id and format
// offset) and formats nothing, so a call costs the library's side of it alone.
uint64_t LogLines();

}  // namespace zuvbench::memory
