#include "crypto.h"

namespace facdata {

Bytes BytesOfHex(std::string_view hex)
{
    if (hex.size() % 2 != 0) throw UsageError {"odd number of hex digits: " + std::string(hex)};
    auto bytes = zuvfactory::DecodeHex(hex);
    if (!bytes) throw UsageError {"not hexadecimal: " + std::string(hex)};
    return *bytes;
}

}  // namespace facdata
