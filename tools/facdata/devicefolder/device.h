// The simulated device that the station works on with --device: its folder laid out, taken
// and put right after a killed run. Every write the station makes to a device folder's
// own files (a layout, a recovery) goes through this file and its journal; items are
// written by the agent's session, through the platform services.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "facdata/common/bytes.h"
#include "facdata/agent/device_services.h"
#include "facdata/common/device_lock.h"
#include "facdata/devicefolder/journal.h"

namespace facdata {

// Makes `dir` the device of every later platform and library call, holding its lock for
// the rest of the run (shared to read, exclusive to write). Before anything else, a batch
// that an earlier run left interrupted is finished or rolled back.
void UseDevice(const std::string &dir, Access access = Access::kRead);
// The device in use.
const std::string &CurrentDevice();
// What the station does before it serves an agent's session on the simulated device
// `dir` in its own process: the folder checked, its lock taken (shared), the leftovers of
// the simulation put right (the temporary files of a service killed inside a write, an
// interrupted layout), and `dir` made the services' device. A journal of an agent's batch
// stays for the agent. What was done, or why nothing could be (a reader that may not
// write the folder); UsageError when `dir` is no device.
std::optional<Recovery> RecoverSimulatedDevice(const std::string &dir);
// Told of every recovery of an interrupted batch.
void OnRecovery(std::function<void(const Recovery &)> listener);

struct InitOptions {
    std::string dir;
    std::string publicKeyPath;
    int32_t version = 1;
    std::optional<Bytes> hun;             // random 32 bytes when not given
    std::optional<uint32_t> hunLength;    // what the service reports for commands
    std::vector<std::string> parameters;  // "name=value"
    bool force = false;
};

struct InitResult {
    std::string fingerprint;  // of the device's public key
    size_t removedItems = 0;  // stored OEM-info and NV items that --force removed
};

// Lays out a new device directory. Refuses one that already holds a device (naming what
// it holds) unless forced; a forced layout removes every stored item. Everything is
// checked before anything is written, and the layout is one batch.
InitResult InitDevice(const InitOptions &options);

// The device's public key (PEM), as its security service holds it.
std::string DevicePublicKey();
}  // namespace facdata
