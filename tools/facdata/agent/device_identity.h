// Which device a state folder's journal and batch outcomes belong to, so that an agent
// never puts one device's batch back onto another: the device's 32-byte hun as its
// security service hands it out. The hun is no secret of the folder: the device's own
// services give it to any program on it, and the agent to every station (identify).
#pragma once

#include <string>

namespace facdata {

// The device's identity in the state folder: its hun as 64 hex digits. Throws Failure
// when the security service gives no hun.
std::string DeviceIdentity();

}  // namespace facdata
