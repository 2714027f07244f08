// The simulated device that the tool works on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "crypto.h"

namespace facdata {

// Makes `dir` the device of every later platform and library call.
void UseDevice(const std::string &dir);

struct InitOptions {
    std::string dir;
    std::string publicKeyPath;
    int32_t version = 1;
    std::optional<Bytes> hun;              // random 32 bytes when not given
    std::optional<uint32_t> hunLength;     // what the service reports for commands
    std::vector<std::string> parameters;   // "name=value"
    bool force = false;
};

// Lays out a new device directory; refuses one that already has a key unless forced.
void InitDevice(const InitOptions &options);

// The first 32 bytes of the device's hun, as its security service hands them out.
Bytes DeviceHun32();
// The hun value that commands are checked against: LsaGetHunLength() bytes.
Bytes DeviceCommandHun();
int32_t DeviceVersion();

// Stores a whole item: a plain item by its main id, a sub-item through the OEM-info store.
void WriteItem(uint32_t mainId, int32_t subId, const Bytes &record);
// True when the store holds data for the item.
bool ItemPresent(uint32_t mainId, int32_t subId);
// The stored bytes of an item, as the OEM-info store reads them.
std::optional<Bytes> ReadItem(uint32_t mainId, int32_t subId);

}  // namespace facdata
