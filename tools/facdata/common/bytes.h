// Bytes and their hex text, as every layer of the tool passes them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "factory/hex_text.h"

namespace facdata {

using Bytes = std::vector<uint8_t>;

inline std::string HexOf(const Bytes &bytes)
{
    return zuvfactory::HexOf(bytes);
}

// Two hex digits a byte, either case; throws UsageError on anything else.
Bytes BytesOfHex(std::string_view hex);

}  // namespace facdata
