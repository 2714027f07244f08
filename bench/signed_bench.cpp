// Signed reads against the platform calls they are made of, and the cached readers.
#include <array>
#include <cstdint>

#include "bench.h"
#include "devices.h"
#include "hilog.h"
#include "oeminfo_shared.h"
#include "secapi_shared.h"
#include "zuvevuzevirerer_shared.h"

namespace zuvbench {
namespace {

constexpr uint32_t kMacLen = 12;
constexpr uint32_t kHunLen = 32;

using ServiceCheck = int32_t (*)(const LsaDataItem *dataSet, uint32_t keyId, uint32_t itemCount);

void ReadBtAddressOn(benchmark::State &state, SignedDevice &device)
{
    Use(device.device);
    ZuvSimClearFaults();
    char buf[kMacLen] = {};
    ZuvSimResetCounts();
    for (auto _ : state) {
        int32_t ret = ReadBtAddress(buf, sizeof(buf));
        if (ret != 0) {
            state.SkipWithError("ReadBtAddress failed");
            break;
        }
        benchmark::DoNotOptimize(buf);
    }
    // A PSS device that fell back to PKCS#1 v1.5 would show a second check per call.
    state.counters["pkcs1_checks"] = PerCall(ZuvSimCallCount(ZUV_SIM_LSA_CHECK_PKCS1));
    state.counters["pss_checks"] = PerCall(ZuvSimCallCount(ZUV_SIM_LSA_CHECK_PSS));
}

// What a signed read of the item cannot do without: the item's size and bytes, the hun
// value and one check of the signed string. `versionQueries` adds the catalogue's
// queries of the service version, the one other platform call the read makes.
void BareSignedReadOn(benchmark::State &state, SignedDevice &device, ServiceCheck check, int versionQueries)
{
    Use(device.device);
    ZuvSimClearFaults();
    const StoredItem &item = device.macBt;
    std::array<uint8_t, 4096> record {};
    uint8_t hun[kHunLen] = {};
    const LsaDataItem dataSet[LSA_DATA_SET_ITEMS] = {
        {item.message.data(), static_cast<uint16_t>(item.message.size()), 0, 0},
        {item.signature.data(), static_cast<uint16_t>(item.signature.size()), 0, 0},
    };
    for (auto _ : state) {
        for (int i = 0; i < versionQueries; ++i) benchmark::DoNotOptimize(LsaIsVersion());
        uint32_t blocks = 0;
        uint32_t size = 0;
        bool ok = OeminfoGetInfo(item.mainId, &blocks, &size) == 0 && size <= record.size() &&
                  OeminfoRead(item.mainId, size, record.data()) == 0 &&
                  LsaGetHunByLength(hun, sizeof(hun), kHunLen) == 0 &&
                  check(dataSet, LSA_KEY_DEVICE, LSA_DATA_SET_ITEMS) == 0;
        if (!ok) {
            state.SkipWithError("a platform call failed");
            break;
        }
        benchmark::DoNotOptimize(record.data());
    }
}

// Fills the cache with one call, checks that a filled cache answers without any service
// call, then measures it. With `quietLog` the log service returns at once (a fault
// that does nothing), which leaves the reader's own work and the call into the service.
template <typename Read>
void CachedRead(benchmark::State &state, Read read, bool quietLog = false)
{
    Use(Pkcs1Device().device);
    ZuvSimClearFaults();
    std::array<char, 256> buf {};
    if (read(buf.data()) != 0) {
        state.SkipWithError("the read that fills the cache failed");
        return;
    }
    ZuvSimResetCounts();
    if (read(buf.data()) != 0 || ServiceCalls() != 0) {
        state.SkipWithError("a filled cache failed or called a platform service");
        return;
    }
    if (quietLog) ZuvSimFailCall(ZUV_SIM_LOG, 0, 0, -1);
    ZuvSimResetCounts();
    for (auto _ : state) {
        int32_t ret = read(buf.data());
        benchmark::DoNotOptimize(ret);
        benchmark::DoNotOptimize(buf.data());
    }
    ZuvSimClearFaults();
    state.counters["service_calls"] = PerCall(ServiceCalls());
    state.counters["memcpy_s"] = PerCall(ZuvSimCallCount(ZUV_SIM_MEMCPY_S));
    state.counters["log_lines"] = PerCall(ZuvSimCallCount(ZUV_SIM_LOG));
}

void SelectorRead(benchmark::State &state, int32_t idx)
{
    CachedRead(state, [idx](char *buf) { return ReadSignedValueNvmeOeminfo(idx, buf, 256); });
}

// One info line through the log service, as a reader that logs on every call pays it.
void InfoLine(benchmark::State &state)
{
    Use(Pkcs1Device().device);
    for (auto _ : state) {
        HiLogPrintDictNew(LOG_TYPE_CORE, LOG_LEVEL_INFO, 0xD004803, "FacSignedOperationRead", 0, 0,
                          "%{public}s: bufLen:%{public}u\n", "ReadNalNumber", 256u);
    }
}

}  // namespace

BENCHMARK_CAPTURE(ReadBtAddressOn, pkcs1, Pkcs1Device())->Name("SignedRead/ReadBtAddress/pkcs1");
BENCHMARK_CAPTURE(BareSignedReadOn, pkcs1, Pkcs1Device(), LsaDataSetSHA256RSACheck, 0)->Name("SignedRead/bare/pkcs1");
BENCHMARK_CAPTURE(BareSignedReadOn, pkcs1_version, Pkcs1Device(), LsaDataSetSHA256RSACheck, 2)
    ->Name("SignedRead/bare+version/pkcs1");
BENCHMARK_CAPTURE(ReadBtAddressOn, pss, PssDevice())->Name("SignedRead/ReadBtAddress/pss");
BENCHMARK_CAPTURE(BareSignedReadOn, pss, PssDevice(), LsaDataSetSHA256RSACheckPSS, 0)->Name("SignedRead/bare/pss");
BENCHMARK_CAPTURE(BareSignedReadOn, pss_version, PssDevice(), LsaDataSetSHA256RSACheckPSS, 2)
    ->Name("SignedRead/bare+version/pss");

BENCHMARK_CAPTURE(CachedRead, udid, [](char *buf) { return ReadUdidNumber(buf, 256); })->Name("Cached/ReadUdidNumber");
// The same with the simulation's fault bookkeeping on, which the quiet log needs.
BENCHMARK_CAPTURE(
    CachedRead, udid_quiet, [](char *buf) { return ReadUdidNumber(buf, 256); }, true)
    ->Name("Cached/ReadUdidNumber/quiet-log");
BENCHMARK_CAPTURE(SelectorRead, sn, 2)->Name("Cached/ReadSignedValueNvmeOeminfo/2");
BENCHMARK_CAPTURE(SelectorRead, wlan, 193)->Name("Cached/ReadSignedValueNvmeOeminfo/193");
BENCHMARK_CAPTURE(SelectorRead, bt, 194)->Name("Cached/ReadSignedValueNvmeOeminfo/194");
BENCHMARK_CAPTURE(CachedRead, nal, [](char *buf) { return ReadNalNumber(buf, 256); })->Name("Cached/ReadNalNumber/256");
BENCHMARK_CAPTURE(
    CachedRead, nal_quiet, [](char *buf) { return ReadNalNumber(buf, 256); }, true)
    ->Name("Cached/ReadNalNumber/256/quiet-log");
BENCHMARK(InfoLine)->Name("Log/HiLogPrintDictNew/info-line");

}  // namespace zuvbench
