#include "facdata/agent/device_identity.h"

#include "facdata/agent/device_services.h"
#include "facdata/common/bytes.h"

namespace facdata {

std::string DeviceIdentity()
{
    return HexOf(DeviceHun32());
}

}  // namespace facdata
