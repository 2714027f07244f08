#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>
#include <string>
#include <string_view>

#include "zuvsim.h"

namespace zuvsim {
namespace {

struct Fault {
    bool set = false;
    int32_t result = 0;
    uint32_t skip = 0;
    int32_t times = 0;  // negative: without end
};

using Counts = std::array<std::atomic<uint32_t>, ZUV_SIM_CALL_KINDS>;

// Every thread counts its calls in counters of its own, which only it writes: no shared
// cache line, no read-modify-write. A reset does not touch them; it takes the totals of
// that moment as the base that later totals are counted from.
struct Counters;
std::mutex g_countLock;
std::vector<Counters *> g_threads;
std::array<uint64_t, ZUV_SIM_CALL_KINDS> g_retired {};  // counted by threads that have ended
std::array<uint64_t, ZUV_SIM_CALL_KINDS> g_base {};

struct Counters {
    Counts counts {};
};

// The calling thread's counters: a plain pointer, so that a count is one load from the
// thread's block and a store, with no initialisation check on the way.
thread_local Counters *t_counters __attribute__((tls_model("initial-exec"))) = nullptr;

// Registered on a thread's first call; at its end its counts join those of ended threads.
class Registration {
public:
    Registration()
    {
        std::lock_guard<std::mutex> lock(g_countLock);
        g_threads.push_back(&counters_);
    }
    ~Registration()
    {
        std::lock_guard<std::mutex> lock(g_countLock);
        for (size_t i = 0; i < counters_.counts.size(); ++i) {
            g_retired[i] += counters_.counts[i].load(std::memory_order_relaxed);
        }
        std::erase(g_threads, &counters_);
        t_counters = nullptr;
    }
    Registration(const Registration &) = delete;
    Registration &operator=(const Registration &) = delete;

    Counters *counters() { return &counters_; }

private:
    Counters counters_;
};

__attribute__((noinline)) Counters *RegisterThread()
{
    thread_local Registration registration;
    t_counters = registration.counters();
    return t_counters;
}

void Count(ZuvSimCall call)
{
    Counters *mine = t_counters;
    if (mine == nullptr) mine = RegisterThread();
    std::atomic<uint32_t> &count = mine->counts[call];
    count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// Calls of `call` by every thread, past and present, since the process started.
uint64_t TotalLocked(ZuvSimCall call)
{
    uint64_t total = g_retired[call];
    for (const Counters *thread : g_threads) total += thread->counts[call].load(std::memory_order_relaxed);
    return total;
}

// Per call kind, whether a fault is set: read without the lock, so that calls of other
// kinds never wait for the one a test makes fail.
std::array<std::atomic<bool>, ZUV_SIM_CALL_KINDS> g_faultSet {};
std::mutex g_faultLock;
std::array<Fault, ZUV_SIM_CALL_KINDS> g_faults {};

std::atomic<bool> g_capture {false};
std::mutex g_logLock;
std::vector<LogRecord> g_logs;

std::atomic<bool> g_echo {true};

std::atomic<bool> g_versionSet {false};
std::atomic<int32_t> g_version {0};

bool ValidCall(ZuvSimCall call)
{
    return static_cast<int>(call) >= 0 && call < ZUV_SIM_CALL_KINDS;
}

// Names of the calls in ZUV_SIM_FAIL, in the order of ZuvSimCall.
constexpr std::array<std::string_view, ZUV_SIM_CALL_KINDS> kCallNames = {
    "OEMINFO_GET_INFO",
    "OEMINFO_READ",
    "OEMINFO_GET_INFO_FOR_REUSE",
    "OEMINFO_READ_FOR_REUSE",
    "OEMINFO_WRITE_FOR_REUSE",
    "OEMINFO_GET_AGE",
    "NV_READ",
    "NV_WRITE",
    "LSA_IS_VERSION",
    "LSA_GET_HUN_LENGTH",
    "LSA_GET_HUN_BY_LENGTH",
    "LSA_CHECK_PKCS1",
    "LSA_CHECK_PSS",
    "LSA_PUBLIC_DECRYPT",
    "GET_PARAMETER",
    "MEMCPY_S",
    "MEMSET_S",
    "STRNCPY_S",
    "SPRINTF_S",
    "LOG",
    "OEMINFO_WRITE",
};

// ZUV_SIM_FAIL="NAME[=RESULT],..." makes every call of each named kind fail (with -1
// unless a result is given), so that a separate program can be run against a failing
// service. Read once, at a process's first platform call.
void FaultsFromEnvironment()
{
    const char *spec = std::getenv("ZUV_SIM_FAIL");
    if (spec == nullptr) return;
    std::string_view rest(spec);
    while (!rest.empty()) {
        size_t comma = rest.find(',');
        std::string_view entry = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view {} : rest.substr(comma + 1);
        size_t eq = entry.find('=');
        std::string_view name = entry.substr(0, eq);
        int32_t result = -1;
        if (eq != std::string_view::npos)
            result = static_cast<int32_t>(std::strtol(std::string(entry.substr(eq + 1)).c_str(), nullptr, 10));
        for (size_t i = 0; i < kCallNames.size(); ++i) {
            if (kCallNames[i] == name) ZuvSimFailCall(static_cast<ZuvSimCall>(i), result, 0, -1);
        }
    }
}

}  // namespace

namespace {

std::atomic<bool> g_environmentRead {false};

__attribute__((noinline)) void ReadEnvironmentOnce()
{
    static const bool read = (FaultsFromEnvironment(), true);
    (void)read;
    g_environmentRead.store(true, std::memory_order_release);
}

// A fault is set for `call`: whether it applies to this call, and what the call returns.
__attribute__((noinline)) bool EnterFault(ZuvSimCall call, int32_t *result)
{
    std::lock_guard<std::mutex> lock(g_faultLock);
    Fault &fault = g_faults[call];
    if (!fault.set) return false;
    if (fault.skip > 0) {
        --fault.skip;
        return false;
    }
    *result = fault.result;
    if (fault.times > 0 && --fault.times == 0) {
        fault.set = false;
        g_faultSet[call].store(false, std::memory_order_release);
    }
    return true;
}

// A call that finds the environment not yet read, its thread without counters or an
// unknown kind: the same steps as Enter, with what they need set up first.
__attribute__((noinline)) bool EnterFirst(ZuvSimCall call, int32_t *result)
{
    if (!g_environmentRead.load(std::memory_order_acquire)) ReadEnvironmentOnce();
    if (!ValidCall(call)) return false;
    Count(call);
    if (!g_faultSet[call].load(std::memory_order_acquire)) return false;
    return EnterFault(call, result);
}

}  // namespace

// Every platform call passes here, so the path without a fault is kept to a few loads and
// the thread's own count, with no frame: no lock, nothing written that another thread reads.
bool Enter(ZuvSimCall call, int32_t *result)
{
    Counters *mine = t_counters;
    if (!g_environmentRead.load(std::memory_order_acquire) || mine == nullptr || !ValidCall(call)) {
        return EnterFirst(call, result);
    }
    std::atomic<uint32_t> &count = mine->counts[call];
    count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (!g_faultSet[call].load(std::memory_order_acquire)) return false;
    return EnterFault(call, result);
}

void EchoLogs(bool on)
{
    g_echo.store(on, std::memory_order_relaxed);
}

bool LogsEchoed()
{
    return g_echo.load(std::memory_order_relaxed);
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

std::optional<int32_t> ServiceVersion()
{
    if (!g_versionSet.load(std::memory_order_acquire)) return std::nullopt;
    return g_version.load(std::memory_order_relaxed);
}

bool CapturingLogs()
{
    return g_capture.load(std::memory_order_acquire);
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
    zuvsim::g_faultSet[call].store(true, std::memory_order_release);
}

void ZuvSimClearFaults(void)
{
    std::lock_guard<std::mutex> lock(zuvsim::g_faultLock);
    zuvsim::g_faults.fill(zuvsim::Fault {});
    for (auto &set : zuvsim::g_faultSet) set.store(false, std::memory_order_release);
}

uint32_t ZuvSimCallCount(ZuvSimCall call)
{
    if (!zuvsim::ValidCall(call)) return 0;
    std::lock_guard<std::mutex> lock(zuvsim::g_countLock);
    return static_cast<uint32_t>(zuvsim::TotalLocked(call) - zuvsim::g_base[call]);
}

void ZuvSimResetCounts(void)
{
    std::lock_guard<std::mutex> lock(zuvsim::g_countLock);
    for (int call = 0; call < ZUV_SIM_CALL_KINDS; ++call) {
        zuvsim::g_base[call] = zuvsim::TotalLocked(static_cast<ZuvSimCall>(call));
    }
}

void ZuvSimSetServiceVersion(int32_t version)
{
    zuvsim::g_version.store(version, std::memory_order_relaxed);
    zuvsim::g_versionSet.store(true, std::memory_order_release);
}

void ZuvSimClearServiceVersion(void)
{
    zuvsim::g_versionSet.store(false, std::memory_order_release);
}

}  // extern "C"
