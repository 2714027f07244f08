// Which device a state folder's journal and batch outcomes belong to: a digest of the
// device's hun as its security service hands it out, so that an agent never puts one
// device's batch back onto another, and the hun itself is never kept in a file.
#pragma once

#include <string>

namespace facdata {

// The device's identity in the state folder: 64 hex digits. Throws Failure when the
// security service gives no hun.
std::string DeviceDigest();

}  // namespace facdata
