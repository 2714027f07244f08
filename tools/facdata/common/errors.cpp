#include "facdata/common/errors.h"

#include <cerrno>
#include <cstring>

#include "facdata/common/bytes.h"

namespace facdata {

std::string SystemReason()
{
    return std::strerror(errno);
}

Bytes BytesOfHex(std::string_view hex)
{
    auto bytes = zuvfactory::DecodeHex(hex);
    if (!bytes) {
        std::string shown(hex.substr(0, 64));
        throw UsageError {(hex.size() % 2 != 0 ? "odd number of hex digits: " : "not hexadecimal: ") + shown};
    }
    return *bytes;
}

}  // namespace facdata
