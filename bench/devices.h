// Simulated devices for the benchmarks, provisioned once: a PKCS#1 v1.5 device and a PSS
// device holding the same signed items, and a device for the factory commands; their
// records and commands come from the factory's producer.
#pragma once

#include <string>

#include "factory/command_proofs.h"
#include "factory/hex_text.h"
#include "factory/signed_records.h"
#include "test_records.h"

namespace zuvbench {

using zuvtest::Bytes;

// One stored item and what the bare platform calls need to check it.
struct StoredItem {
    uint32_t mainId = 0;
    Bytes message;    // the signed byte string
    Bytes signature;  // as stored: 512 hex characters
};

struct SignedDevice {
    zuvtest::TempDevice device;
    StoredItem macBt;
};

struct CommandDevice {
    zuvtest::TempDevice device;
    Bytes decode;
    std::string v1Text;   // hex text of a "^MMIAUTOV1" container
    Bytes v1Signed;       // what its signature covers
    Bytes v1Signature;    // the raw signature
    std::string runText;  // hex text of a "^MMIAUTORUN" block
    Bytes runBlock;       // the block's bytes
};

SignedDevice &Pkcs1Device();
SignedDevice &PssDevice();
CommandDevice &CommandsDevice();

// Points the platform services at `device`. Log lines go to $ZUV_BENCH_LOG when it is
// set (to see what a benchmark logs), else to /dev/null: written, as on a device, but
// not shown.
void Use(const zuvtest::TempDevice &device);

}  // namespace zuvbench
