/*
 * Wraps malloc, calloc and free with atomic counters, so that a test can make one chosen
 * allocation return null, ask whether it was reached and see how many blocks are still held.
 */
#include "counted_heap.h"

#include <atomic>
#include <cstdlib>

namespace {

std::atomic<uint64_t> g_calls {0};
std::atomic<uint64_t> g_failAt {0};
std::atomic<bool> g_failed {false};
std::atomic<int64_t> g_live {0};

// True when this allocation is the one to fail.
bool Fails()
{
    uint64_t call = ++g_calls;
    // The count is raised first, so the first call compares as 1 and an armed 0 matches none; with
    // 3 armed, calls 1 and 2 pass.
    if (call != g_failAt.load()) return false;
    g_failed = true;
    return true;
}

void *Counted(void *block)
{
    if (block != nullptr) ++g_live;
    return block;
}

}  // namespace

extern "C" {

void *zuv_test_malloc(size_t size)
{
    return Fails() ? nullptr : Counted(std::malloc(size));
}

void *zuv_test_calloc(size_t count, size_t size)
{
    return Fails() ? nullptr : Counted(std::calloc(count, size));
}

void zuv_test_free(void *block)
{
    if (block != nullptr) --g_live;
    std::free(block);
}

}  // extern "C"

namespace zuvtest {

void FailAllocation(uint64_t n)
{
    g_failAt = n;
    g_calls = 0;
    g_failed = false;
}

uint64_t Allocations()
{
    return g_calls;
}

bool AllocationFailed()
{
    return g_failed;
}

int64_t LiveBlocks()
{
    return g_live;
}

void FreeLibraryBlock(void *block)
{
    zuv_test_free(block);
}

}  // namespace zuvtest
