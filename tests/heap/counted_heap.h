// The library's heap, as the allocation-failure build routes it: its objects call
// zuv_test_malloc, zuv_test_calloc and zuv_test_free (renamed when the test is linked),
// which count the calls, can fail one of them, and track the blocks the library holds.
// Nothing else is affected. Other allocating calls (realloc, strdup) are renamed to names
// nobody defines, so a library that starts using one fails to link here until it is counted.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zuvtest {

// From now on, the `n`-th allocation the library asks for fails (counting from 1); 0
// fails none. Also restarts the count.
void FailAllocation(uint64_t n);
// Allocations asked for since the last FailAllocation.
uint64_t Allocations();
// Whether the armed allocation was asked for (and so failed).
bool AllocationFailed();
// Blocks the library allocated and nobody has freed yet.
int64_t LiveBlocks();
// Frees a block the library handed out.
void FreeLibraryBlock(void *block);

}  // namespace zuvtest
