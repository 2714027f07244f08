// The factory command checks against the one security-service operation each needs, and
// the security service's cached public key against a parse of its PEM file.
#include <cstdint>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>

#include "bench.h"
#include "begetutil.h"
#include "devices.h"
#include "hilog.h"
#include "secapi_shared.h"
#include "zuvevuzevirerer_shared.h"

namespace zuvbench {
namespace {

constexpr uint32_t kDecryptPadding = 2;
constexpr uint32_t kExpectedBuffLen = 10;

void CheckCommand(benchmark::State &state, const char *cmdName, const std::string CommandDevice::*text)
{
    CommandDevice &device = CommandsDevice();
    Use(device.device);
    ZuvSimClearFaults();
    const std::string &rsaStr = device.*text;
    ZuvSimResetCounts();
    for (auto _ : state) {
        if (CheckRsaValidity(cmdName, rsaStr.data(), static_cast<uint32_t>(rsaStr.size()), device.decode.data(),
                             static_cast<uint32_t>(device.decode.size())) != 0) {
            state.SkipWithError("CheckRsaValidity failed");
            break;
        }
    }
    state.counters["service_calls"] = PerCall(ServiceCalls());
    state.counters["log_lines"] = PerCall(ZuvSimCallCount(ZUV_SIM_LOG));
}

constexpr uint32_t kDomain = 0xD004803;
constexpr char kTag[] = "ZuvAvuzaraZezudo";

// The platform calls a command check makes beside its RSA operation: for "^MMIAUTOV1"
// (`container`) the six trace lines of the container's parse and the hardware parameter
// with its info line; for both the device value.
void OtherCommandCalls(bool container)
{
    if (container) {
        for (uint32_t type = 1; type <= 3; ++type) {
            HiLogPrintDictNew(LOG_TYPE_CORE, LOG_LEVEL_ERROR, kDomain, kTag, 0, 0,
                              "%{public}s: tlv type = 0x%{public}02x\n", "ParseTlvInfoForType", type);
            HiLogPrintDictNew(LOG_TYPE_CORE, LOG_LEVEL_ERROR, kDomain, kTag, 0, 0,
                              "%{public}s: tlv len = 0x%{public}02x\n", "ParseTlvInfoForLen", type == 3 ? 256 : 9);
        }
        char value[92] = {};
        benchmark::DoNotOptimize(GetParameter("ro.hardware", "NULL", value, sizeof(value)));
        HiLogPrintDictNew(LOG_TYPE_CORE, LOG_LEVEL_INFO, kDomain, kTag, 0, 0, "%{public}s: %{public}s : %{public}s",
                          "CheckPropValue", "ro.hardware", value);
    }
    uint32_t hunLength = LsaGetHunLength();
    uint8_t hun[kExpectedBuffLen] = {};
    benchmark::DoNotOptimize(LsaGetHunByLength(hun, hunLength, hunLength));
}

// One PSS check of the container's signed bytes; `all` adds every other platform call
// the command check makes.
void BarePssCheck(benchmark::State &state, bool all)
{
    CommandDevice &device = CommandsDevice();
    Use(device.device);
    ZuvSimClearFaults();
    const LsaDataItem dataSet[LSA_DATA_SET_ITEMS] = {
        {device.v1Signed.data(), static_cast<uint16_t>(device.v1Signed.size()), 0, 0},
        {device.v1Signature.data(), static_cast<uint16_t>(device.v1Signature.size()), 0, 0},
    };
    for (auto _ : state) {
        if (LsaDataSetSHA256RSACheckPSS(dataSet, 0, LSA_DATA_SET_ITEMS) != 0) {
            state.SkipWithError("the PSS check failed");
            break;
        }
        if (all) OtherCommandCalls(true);
    }
}

// One public decryption of the block; `all` adds the device value.
void BareDecrypt(benchmark::State &state, bool all)
{
    CommandDevice &device = CommandsDevice();
    Use(device.device);
    ZuvSimClearFaults();
    const LsaDataItem block {device.runBlock.data(), static_cast<uint16_t>(device.runBlock.size()), 0, 0};
    for (auto _ : state) {
        uint8_t out[kExpectedBuffLen] = {};
        uint32_t outLen = 0;
        if (LsaDataRSAPublicDecrypt(&block, kDecryptPadding, out, sizeof(out), &outLen) != 0) {
            state.SkipWithError("the public decryption failed");
            break;
        }
        benchmark::DoNotOptimize(out);
        if (all) OtherCommandCalls(false);
    }
}

// One PKCS#1 v1.5 check of a stored item. `reparse` gives the key file a new time
// before each check, so that the service must parse the PEM again; `touchOnly` times
// that alone.
void KeyCacheCheck(benchmark::State &state, bool reparse, bool touchOnly)
{
    SignedDevice &device = Pkcs1Device();
    Use(device.device);
    ZuvSimClearFaults();
    const StoredItem &item = device.macBt;
    const LsaDataItem dataSet[LSA_DATA_SET_ITEMS] = {
        {item.message.data(), static_cast<uint16_t>(item.message.size()), 0, 0},
        {item.signature.data(), static_cast<uint16_t>(item.signature.size()), 0, 0},
    };
    const std::string pem = device.device.Path("security/public.pem");
    timespec times[2] = {{1, 0}, {1, 0}};
    for (auto _ : state) {
        if (reparse || touchOnly) {
            // A time no earlier call has used: the file is a new version of itself.
            if (++times[1].tv_nsec == 1000000000) times[1] = {times[1].tv_sec + 1, 0};
            if (::utimensat(AT_FDCWD, pem.c_str(), times, 0) != 0) {
                state.SkipWithError("cannot set the key file's time");
                break;
            }
        }
        if (!touchOnly && LsaDataSetSHA256RSACheck(dataSet, LSA_KEY_DEVICE, LSA_DATA_SET_ITEMS) != 0) {
            state.SkipWithError("the check failed");
            break;
        }
    }
}

}  // namespace

BENCHMARK_CAPTURE(CheckCommand, v1, "^MMIAUTOV1", &CommandDevice::v1Text)->Name("Command/CheckRsaValidity/^MMIAUTOV1");
BENCHMARK_CAPTURE(BarePssCheck, one, false)->Name("Command/bare/LsaDataSetSHA256RSACheckPSS");
BENCHMARK_CAPTURE(BarePssCheck, all, true)->Name("Command/bare+other-calls/^MMIAUTOV1");
BENCHMARK_CAPTURE(CheckCommand, run, "^MMIAUTORUN", &CommandDevice::runText)
    ->Name("Command/CheckRsaValidity/^MMIAUTORUN");
BENCHMARK_CAPTURE(BareDecrypt, one, false)->Name("Command/bare/LsaDataRSAPublicDecrypt");
BENCHMARK_CAPTURE(BareDecrypt, all, true)->Name("Command/bare+other-calls/^MMIAUTORUN");

BENCHMARK_CAPTURE(KeyCacheCheck, cached, false, false)->Name("KeyCache/check/cached-key");
BENCHMARK_CAPTURE(KeyCacheCheck, reparse, true, false)->Name("KeyCache/check/pem-parsed");
BENCHMARK_CAPTURE(KeyCacheCheck, touch, false, true)->Name("KeyCache/touch-only");

}  // namespace zuvbench
