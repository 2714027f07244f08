// NV store on the simulated device: "nv/<number>" holds NV item <number>.
#include <cstring>
#include <string>
#include <vector>

#include "nvme_shared.h"
#include "zuvsim.h"

namespace {

constexpr int32_t kNoDevice = -1;
constexpr int32_t kBadArgument = -2;
constexpr int32_t kAbsent = -3;
constexpr int32_t kTooShort = -4;
constexpr int32_t kIoError = -5;

// Open and read, no stat: a read that comes back short tells an item too short. The bytes
// reach the caller's buffer only when the read succeeds.
int32_t ReadItem(const std::string &path, uint32_t length, uint8_t *buf)
{
    std::vector<uint8_t> bytes(length);
    size_t got = 0;
    switch (zuvsim::ReadDeviceFile(path, bytes.data(), length, &got)) {
        case zuvsim::FileState::kFound:
            if (got < length) return kTooShort;
            std::memcpy(buf, bytes.data(), length);
            return 0;
        case zuvsim::FileState::kAbsent: return kAbsent;
        case zuvsim::FileState::kNoDevice: return kNoDevice;
        case zuvsim::FileState::kFailed: break;
    }
    return kIoError;
}

}  // namespace

extern "C" int32_t plixOperaNVWR(uint32_t operation, uint32_t nvNumber, const char *nvName, uint32_t length,
                                 uint8_t *buf)
{
    bool read = operation == NV_OPERATION_READ;
    if (!read && operation != NV_OPERATION_WRITE) return kBadArgument;
    int32_t forced = 0;
    if (zuvsim::Enter(read ? ZUV_SIM_NV_READ : ZUV_SIM_NV_WRITE, &forced)) return forced;
    if (nvName == nullptr) return kBadArgument;
    if (read ? buf == nullptr || length == 0 : buf == nullptr && length != 0) return kBadArgument;
    std::string relative = "nv/" + std::to_string(nvNumber);
    if (read) return ReadItem(relative, length, buf);
    if (zuvsim::WriteOrEmpty(relative, buf, length)) return 0;
    return zuvsim::DeviceDir() ? kIoError : kNoDevice;
}
