// The physical floor of what runs on the simulated services: a verification with a key
// parsed once, and for a signed read one read of the item's file besides. No simulated
// service is called here.
#include <array>
#include <cstdint>

#include <fcntl.h>
#include <unistd.h>

#include "bench.h"
#include "common/handle.h"
#include "devices.h"
#include "floor_rows.h"
#include "preloaded_key.h"

namespace zuvbench {
namespace {

// The two ratios go with kOverhead rows, which name a floor to compare with; the log line's
// kAbsolute row names none and takes nanoseconds.
constexpr double kSimulatedReadLimit = 1.6;
constexpr double kCommandLimit = 2.0;
constexpr double kLogLineNs = 2000;

// Built on the first call and then shared. It is the key that signed the devices' records, so
// their signatures verify under it.
const PreloadedKey &Key()
{
    static const PreloadedKey key(zuvtest::TestKey::Shared().PublicPem());
    return key;
}

// Turns the stored 512 hex characters into the 256 raw bytes that Verify takes. Digits are not
// checked, so the input must be hex, and an odd last character would be dropped.
Bytes RawSignature(const Bytes &hex)
{
    // Setting bit 0x20 folds upper case to lower: 'B' (0x42) becomes 'b' (0x62), which gives 11.
    auto nibble = [](uint8_t c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    Bytes raw(hex.size() / 2);
    for (size_t i = 0; i < raw.size(); ++i)
        raw[i] = static_cast<uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
    return raw;
}

// One open, read and close of the item's file, then one verification of its signed string.
void VerifyAndFileRead(benchmark::State &state, SignedDevice &device, bool pss)
{
    const StoredItem &item = device.macBt;
    const std::string path = device.device.Path("oeminfo/" + std::to_string(item.mainId));
    // Decoded before the loop, so the conversion stays out of the timing.
    const Bytes signature = RawSignature(item.signature);
    std::array<uint8_t, 4096> record {};
    for (auto _ : state) {
        ssize_t n = -1;
        {
            // The inner scope closes the descriptor before the verification, so each iteration
            // pays for its own open, read and close.
            zuv::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
            if (fd.valid()) n = ::read(fd.get(), record.data(), record.size());
        }
        // n starts at -1, so a failed open ends here too, as does an empty file. The verification
        // uses the message held in memory, not the bytes just read.
        if (n <= 0 || !Key().Verify(item.message, signature, pss)) {
            state.SkipWithError("the read or the verification failed");
            break;
        }
        benchmark::DoNotOptimize(record.data());
    }
}

void VerifyCommand(benchmark::State &state)
{
    const CommandDevice &device = CommandsDevice();
    for (auto _ : state) {
        if (!Key().Verify(device.v1Signed, device.v1Signature, true)) {
            state.SkipWithError("the verification failed");
            break;
        }
    }
}

}  // namespace

// The macro wraps the call in a lambda, so the device is built when the benchmark runs, not during
// static initialization.
BENCHMARK_CAPTURE(VerifyAndFileRead, pkcs1, Pkcs1Device(), false)->Name("Floor/verify+file-read/pkcs1");
BENCHMARK_CAPTURE(VerifyAndFileRead, pss, PssDevice(), true)->Name("Floor/verify+file-read/pss");
BENCHMARK(VerifyCommand)->Name("Floor/verify/^MMIAUTOV1");

// Rows refer to benchmarks by name only, so each string must equal a registered Name exactly;
// renaming a benchmark means changing it here too.
std::vector<Comparison> FloorComparisons()
{
    return {
        {"ReadBtAddress, PKCS#1 v1.5 device / physical floor", "SignedRead/ReadBtAddress/pkcs1",
         "Floor/verify+file-read/pkcs1", Goal::kOverhead, kSimulatedReadLimit},
        {"ReadBtAddress, PSS device / physical floor", "SignedRead/ReadBtAddress/pss", "Floor/verify+file-read/pss",
         Goal::kOverhead, kSimulatedReadLimit},
        {"CheckRsaValidity ^MMIAUTOV1 / PSS verify, key preloaded", "Command/CheckRsaValidity/^MMIAUTOV1",
         "Floor/verify/^MMIAUTOV1", Goal::kOverhead, kCommandLimit},
        {"one log line, simulated log service", "Log/HiLogPrintDictNew/info-line", "", Goal::kAbsolute, kLogLineNs},
    };
}

}  // namespace zuvbench
