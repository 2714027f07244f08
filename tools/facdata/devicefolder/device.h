// The simulated device that the tool works on. Every write to a device goes through
// this file, so that later checks (journals, locks) have one place to sit.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "facdata/common/bytes.h"
#include "facdata/devicefolder/device_lock.h"
#include "facdata/devicefolder/journal.h"

namespace facdata {

// Makes `dir` the device of every later platform and library call, holding its lock for
// the rest of the run (shared to read, exclusive to write). Before anything else, a batch
// that an earlier run left interrupted is finished or rolled back.
void UseDevice(const std::string &dir, Access access = Access::kRead);
// The device in use.
const std::string &CurrentDevice();
// An agent's start: `dir` becomes the device, the state folder `state` (the device folder
// when empty; made when missing) holds the agent's lock, journal and batch outcomes, and
// a batch an earlier agent left is kept or rolled back through the platform services
// before anything else (told to the OnRecovery listener). The lock stays shared.
void ServeDevice(const std::string &dir, const std::string &state);
// The state folder of the agent in this process.
const std::string &CurrentState();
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
// The first 32 bytes of the device's hun, as its security service hands them out.
Bytes DeviceHun32();
// The hun value that commands are checked against: LsaGetHunLength() bytes.
Bytes DeviceCommandHun();

// One OEM-info item (a sub-item when subId >= 0) or NV item, and its stored bytes.
struct StoreKey {
    enum class Kind { kOeminfo, kNv } kind;
    uint32_t id;
    int32_t subId;
};

// The stored bytes; nothing when the item is absent or empty.
std::optional<Bytes> ReadStored(const StoreKey &key);
// The item's file under the device directory ("oeminfo/51", "oeminfo/210.14", "nv/192").
std::string RelativePath(const StoreKey &key);
// The library's version, from the file name of the copy that was loaded.
std::string LibraryVersion();

}  // namespace facdata
