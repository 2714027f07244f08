// NV store on the simulated device: "nv/<number>" holds NV item <number>.
#include <string>

#include "nvme_shared.h"
#include "zuvsim.h"

namespace {

constexpr int32_t kNoDevice = -1;
constexpr int32_t kBadArgument = -2;
constexpr int32_t kAbsent = -3;
constexpr int32_t kTooShort = -4;
constexpr int32_t kIoError = -5;

int32_t ReadItem(const std::string &path, uint32_t length, uint8_t *buf)
{
    auto size = zuvsim::FileSize(path);
    if (!size) return kAbsent;
    if (*size < length) return kTooShort;
    return zuvsim::ReadFileInto(path, buf, length) ? 0 : kIoError;
}

}  // namespace

extern "C" int32_t plixOperaNVWR(uint32_t operation, uint32_t nvNumber, const char *nvName, uint32_t length,
                                 uint8_t *buf)
{
    bool read = operation == NV_OPERATION_READ;
    if (!read && operation != NV_OPERATION_WRITE) return kBadArgument;
    int32_t forced = 0;
    if (zuvsim::Enter(read ? ZUV_SIM_NV_READ : ZUV_SIM_NV_WRITE, &forced)) return forced;
    if (nvName == nullptr || buf == nullptr || length == 0) return kBadArgument;
    auto path = zuvsim::DevicePath("nv/" + std::to_string(nvNumber));
    if (!path) return kNoDevice;
    if (read) return ReadItem(*path, length, buf);
    return zuvsim::WriteFileAtomic(*path, buf, length) ? 0 : kIoError;
}
