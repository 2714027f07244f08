// What the fuzz targets share: a simulated device made once per process, the fixed key
// their seed corpora are signed with, and the values those seeds prove.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "test_keys.h"
#include "temp_device.h"
#include "factory/hex_text.h"

namespace zuvfuzz {

using zuvtest::Bytes;

// The value a command proves: decode bytes, then the device value (4 bytes here).
inline const Bytes kDecode = {0x31, 0x32, 0x33};
inline const Bytes kCommandHun = {0xA1, 0xA2, 0xA3, 0xA4};

// The key of tests/data/device_key.pem.
const zuvtest::TestKey &DeviceKey();

// This process's simulated device, provisioned with DeviceKey() and `hun` on first use;
// its log lines go to /dev/null and its files live in /dev/shm when TMPDIR is unset.
const zuvtest::TempDevice &Device(const Bytes &hun);

// The seed files of corpus/<target>, in name order.
std::vector<Bytes> Seeds(const std::string &target);
// The corpus directory of a target.
std::string CorpusDir(const std::string &target);

// Stops the run with `what` when a property fails.
void Require(bool ok, const char *what);

inline Bytes ToBytes(std::span<const uint8_t> data)
{
    return Bytes(data.begin(), data.end());
}

// Hex text to bytes, either case, a trailing odd character ignored; empty when a
// character is not a digit.
inline Bytes DecodeHex(std::span<const uint8_t> text)
{
    return zuvfactory::DecodeHex(text.first(text.size() & ~size_t {1})).value_or(Bytes {});
}

}  // namespace zuvfuzz
