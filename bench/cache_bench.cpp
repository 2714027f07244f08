// A filled cache against the copy it comes down to, on one thread and on several at once.
#include <array>
#include <cstdint>
#include <cstring>

#include "bench.h"
#include "devices.h"
#include "sec_shared.h"
#include "signed/value_cache.h"
#include "zuvevuzevirerer_shared.h"

namespace zuvbench {
namespace {

constexpr size_t kUdidLen = 64;
constexpr size_t kBufLen = 256;

// The floor of a filled read: its 64 bytes copied from one place to another.
void CopyValue(benchmark::State &state)
{
    alignas(64) std::array<char, kUdidLen> value {};
    value.fill('U');
    std::array<char, kBufLen> buf {};
    for (auto _ : state) {
        benchmark::DoNotOptimize(value.data());
        std::memcpy(buf.data(), value.data(), kUdidLen);
        benchmark::DoNotOptimize(buf.data());
        benchmark::ClobberMemory();
    }
}

// The one platform call a filled read must make: the bounded copy of its 64 bytes.
void PlatformCopyValue(benchmark::State &state)
{
    alignas(64) std::array<char, kUdidLen> value {};
    value.fill('U');
    std::array<char, kBufLen> buf {};
    for (auto _ : state) {
        benchmark::DoNotOptimize(value.data());
        int ret = memcpy_s(buf.data(), kBufLen, value.data(), kUdidLen);
        benchmark::DoNotOptimize(ret);
        benchmark::DoNotOptimize(buf.data());
        benchmark::ClobberMemory();
    }
}

// Before each run, on one thread: the cache is filled from the device.
void FillUdidCache(const benchmark::State &)
{
    Use(Pkcs1Device().device);
    ZuvSimClearFaults();
    std::array<char, kBufLen> buf {};
    (void)ReadUdidNumber(buf.data(), kBufLen);
    ZuvSimResetCounts();
}

// Every thread reads the filled cache; the first read of each thread checks that it is
// filled, so that no fill is timed.
void FilledUdidRead(benchmark::State &state)
{
    std::array<char, kBufLen> buf {};
    if (ReadUdidNumber(buf.data(), kBufLen) != 0 || buf[0] != 'U' || ServiceCalls() != 0) {
        state.SkipWithError("the cache was not filled");
        return;
    }
    for (auto _ : state) {
        int32_t ret = ReadUdidNumber(buf.data(), kBufLen);
        benchmark::DoNotOptimize(ret);
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) state.counters["service_calls"] = PerCall(ServiceCalls());
}

// The cache's own part of a filled read, without the platform's bounded copy: a snapshot
// of the value and a plain copy of it, on a cache of the benchmark's own.
constinit zuv::ValueCache<kUdidLen> g_snapshotCache {kUdidLen};

void FillSnapshotCache(const benchmark::State &)
{
    std::array<uint8_t, kUdidLen> value {};
    value.fill('U');
    g_snapshotCache.Clear();
    (void)g_snapshotCache.Publish(value.data());
}

void SnapshotAndCopy(benchmark::State &state)
{
    std::array<char, kBufLen> buf {};
    zuv::ValueCache<kUdidLen>::Snapshot snapshot;
    for (auto _ : state) {
        if (!g_snapshotCache.Take(&snapshot)) {
            state.SkipWithError("the cache was not filled");
            break;
        }
        std::memcpy(buf.data(), snapshot.bytes(), kUdidLen);
        benchmark::DoNotOptimize(buf.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(CopyValue)->Name("CachedRead/copy-64-bytes");
BENCHMARK(PlatformCopyValue)->Name("CachedRead/memcpy_s-64-bytes");
BENCHMARK(FilledUdidRead)->Name("CachedRead/ReadUdidNumber")->Setup(FillUdidCache);
// Wall time per call of all threads together, so that its inverse is the calls per second
// of the whole process.
BENCHMARK(FilledUdidRead)
    ->Name("CachedRead/ReadUdidNumber/parallel")
    ->Setup(FillUdidCache)
    ->UseRealTime()
    ->Threads(1)
    ->Threads(4)
    ->Threads(8)
    ->Threads(15);

}  // namespace zuvbench

namespace zuvbench {

BENCHMARK(SnapshotAndCopy)
    ->Name("CachedRead/snapshot-and-copy/parallel")
    ->Setup(FillSnapshotCache)
    ->UseRealTime()
    ->Threads(1)
    ->Threads(8);

}  // namespace zuvbench
