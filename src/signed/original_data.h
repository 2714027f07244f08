// The road from a catalogue index to a verified value, shared by every reader of a
// signed item.
#pragma once

#include <cstdint>

#include "catalogue.h"

namespace zuv {

// Reads the item at `indexOfTable` of the active catalogue through the signed-record
// reader into `buf`; 0 when its signature held and the value was copied.
int32_t GetOriginalDataByIndex(char *buf, uint32_t bufLen, uint32_t indexOfTable);

}  // namespace zuv
