#include "facdata/common/interrupts.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "facdata/common/output.h"
#include "facdata/common/test_hooks.h"

namespace facdata::interrupts {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM};

std::atomic<int> g_signal {0};  // the first interrupt's
std::atomic<int> g_count {0};
std::atomic<int> g_wakeRead {-1};
std::atomic<int> g_wakeWrite {-1};
std::atomic<bool> g_active {false};  // a Catch lives
// Of the device this thread serves: whether its write is under way, and its name.
thread_local bool t_stoppable = true;
thread_local std::string t_name;
thread_local uint64_t t_flight = 0;  // its place among the devices in flight; 0: none

// What a second signal says is left pending, in two slots: the run's thread fills the one
// not shown, then shows it. Once a second signal reads a slot, no slot is written again
// (the handler ends the process).
struct Slot {
    char text[2048];
    size_t size;
};
Slot g_slots[2] = {};
std::atomic<int> g_shown {0};
std::atomic<bool> g_reading {false};

// What is left of each device in flight, in the order they were taken (0: a run's one
// device without a name).
std::mutex g_pendingLock;
std::map<uint64_t, std::string> g_pending;
uint64_t g_flights = 0;

void Put(std::string_view text)
{
    while (g_reading.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    int next = 1 - g_shown.load();
    std::string shown = Escaped(text);
    size_t size = std::min(shown.size(), sizeof g_slots[next].text);
    std::memcpy(g_slots[next].text, shown.data(), size);
    g_slots[next].size = size;
    g_shown.store(next);
}

// Shows what every device in flight leaves; called with g_pendingLock held.
void ShowPending()
{
    std::string text;
    for (const auto &[flight, left] : g_pending) text += (text.empty() ? "" : "; ") + left;
    Put(text.empty() ? "no device was in flight" : text);
}

const char *NameOf(int signal)
{
    return signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "a signal";
}

void WriteAll(const char *text, size_t size)
{
    while (size > 0) {
        ssize_t n = ::write(STDERR_FILENO, text, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        size -= static_cast<size_t>(n);
    }
}

void WriteAll(const char *text)
{
    WriteAll(text, std::strlen(text));
}

extern "C" void OnInterrupt(int signal)
{
    int saved = errno;
    int none = 0;
    if (g_signal.compare_exchange_strong(none, signal)) {
        // Only the first is counted: a second ends the process here, and a test's hold on
        // another thread (devices in flight) must not let its write go meanwhile.
        g_count.fetch_add(1);
        int wake = g_wakeWrite.load();
        char byte = 1;
        if (wake >= 0 && ::write(wake, &byte, 1) < 0) {
            // A full pipe is readable already.
        }
        errno = saved;
        return;
    }
    g_reading.store(true);
    const Slot &slot = g_slots[g_shown.load()];
    WriteAll("facdata: ");
    WriteAll(NameOf(signal));
    WriteAll(" again: the run ends at once; ");
    WriteAll(slot.text, slot.size);
    WriteAll("\n");
    ::_exit(128 + signal);
}

struct sigaction g_before[std::size(kSignals)];
bool g_caught[std::size(kSignals)] = {};

}  // namespace

Catch::Catch()
{
    // Made once and kept for the process's life: a handler running late on another
    // thread never writes to a descriptor closed and reused meanwhile.
    if (g_wakeWrite.load() < 0) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
            throw Failure {"cannot make a pipe for interrupts: " + SystemReason()};
        g_wakeRead.store(fds[0]);
        g_wakeWrite.store(fds[1]);
    }
    g_active.store(true);
    t_stoppable = true;
    {
        std::lock_guard<std::mutex> hold(g_pendingLock);
        g_pending.clear();
        ShowPending();
    }
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int signal : kSignals) sigaddset(&action.sa_mask, signal);
    for (size_t i = 0; i < std::size(kSignals); ++i) {
        g_caught[i] = false;
        if (::sigaction(kSignals[i], nullptr, &g_before[i]) != 0) continue;
        // Ignored by whoever started the run (nohup, a background job): it stays so.
        if (!(g_before[i].sa_flags & SA_SIGINFO) && g_before[i].sa_handler == SIG_IGN) continue;
        g_caught[i] = ::sigaction(kSignals[i], &action, nullptr) == 0;
    }
}

Catch::~Catch()
{
    for (size_t i = 0; i < std::size(kSignals); ++i) {
        if (g_caught[i]) ::sigaction(kSignals[i], &g_before[i], nullptr);
        g_caught[i] = false;
    }
    g_active.store(false);
}

int Signal()
{
    return g_signal.load();
}

std::string Name(int signal)
{
    return NameOf(signal);
}

int ExitStatus()
{
    return 128 + g_signal.load();
}

int Wake()
{
    return g_active.load() && t_stoppable ? g_wakeRead.load() : -1;
}

InFlight::InFlight(std::string name)
{
    {
        std::lock_guard<std::mutex> hold(g_pendingLock);
        t_flight = ++g_flights;
    }
    t_name = std::move(name);
    t_stoppable = true;
    Pending("nothing of it was signed or written");
}

InFlight::~InFlight()
{
    t_stoppable = true;
    t_name.clear();
    std::lock_guard<std::mutex> hold(g_pendingLock);
    g_pending.erase(std::exchange(t_flight, 0));
    ShowPending();
}

Stopped StoppedBy(int signal, const std::string &when)
{
    return Stopped {{"stopped by " + Name(signal) + " " + when + ": nothing was written"}};
}

void StopBeforeWrite()
{
    if (int signal = Signal()) throw StoppedBy(signal, "before its write");
}

void Writing(std::string_view pending)
{
    t_stoppable = false;
    Pending(pending);
}

void Pending(std::string_view text)
{
    std::lock_guard<std::mutex> hold(g_pendingLock);
    g_pending[t_flight] = t_name.empty() ? std::string(text) : t_name + ": " + std::string(text);
    ShowPending();
}

void HoldForTest(std::string_view point)
{
    static std::atomic<bool> held {false};
    const testhooks::Hold &hold = testhooks::HoldAt();
    if (hold.point.empty() || hold.point != point || held.exchange(true)) return;
    std::ofstream(hold.file) << "held\n";
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (g_count.load() < hold.count && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace facdata::interrupts
