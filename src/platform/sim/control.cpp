#include <array>
#include <atomic>
#include <mutex>

#include "zuvsim.h"

namespace zuvsim {
namespace {

struct Fault {
    bool set = false;
    int32_t result = 0;
    uint32_t skip = 0;
    int32_t times = 0;  // negative: without end
};

std::array<std::atomic<uint32_t>, ZUV_SIM_CALL_KINDS> g_counts {};
// Checked without the lock on every call, so that a run without faults stays cheap.
std::atomic<bool> g_anyFault {false};
std::mutex g_faultLock;
std::array<Fault, ZUV_SIM_CALL_KINDS> g_faults {};

std::atomic<bool> g_capture {false};
std::mutex g_logLock;
std::vector<LogRecord> g_logs;

bool ValidCall(ZuvSimCall call)
{
    return static_cast<int>(call) >= 0 && call < ZUV_SIM_CALL_KINDS;
}

}  // namespace

bool Enter(ZuvSimCall call, int32_t *result)
{
    if (!ValidCall(call)) return false;
    g_counts[call].fetch_add(1, std::memory_order_relaxed);
    if (!g_anyFault.load(std::memory_order_acquire)) return false;
    std::lock_guard<std::mutex> lock(g_faultLock);
    Fault &fault = g_faults[call];
    if (!fault.set) return false;
    if (fault.skip > 0) {
        --fault.skip;
        return false;
    }
    *result = fault.result;
    if (fault.times > 0 && --fault.times == 0) fault.set = false;
    return true;
}

void CaptureLogs(bool on)
{
    std::lock_guard<std::mutex> lock(g_logLock);
    g_capture.store(on, std::memory_order_release);
    if (!on) g_logs.clear();
}

std::vector<LogRecord> TakeLogs()
{
    std::lock_guard<std::mutex> lock(g_logLock);
    std::vector<LogRecord> taken;
    taken.swap(g_logs);
    return taken;
}

void RecordLog(LogRecord record)
{
    if (!g_capture.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(g_logLock);
    if (g_capture.load(std::memory_order_relaxed)) g_logs.push_back(std::move(record));
}

}  // namespace zuvsim

extern "C" {

void ZuvSimFailCall(ZuvSimCall call, int32_t result, uint32_t skip, int32_t times)
{
    if (!zuvsim::ValidCall(call) || times == 0) return;
    std::lock_guard<std::mutex> lock(zuvsim::g_faultLock);
    zuvsim::g_faults[call] = zuvsim::Fault {true, result, skip, times};
    zuvsim::g_anyFault.store(true, std::memory_order_release);
}

void ZuvSimClearFaults(void)
{
    std::lock_guard<std::mutex> lock(zuvsim::g_faultLock);
    zuvsim::g_faults.fill(zuvsim::Fault {});
    zuvsim::g_anyFault.store(false, std::memory_order_release);
}

uint32_t ZuvSimCallCount(ZuvSimCall call)
{
    return zuvsim::ValidCall(call) ? zuvsim::g_counts[call].load(std::memory_order_relaxed) : 0;
}

void ZuvSimResetCounts(void)
{
    for (auto &count : zuvsim::g_counts) count.store(0, std::memory_order_relaxed);
}

}  // extern "C"
