// Ownership inside the library: malloc'd blocks are freed on every path by construction,
// and descriptors, streams and pipes closed (common/handle.h). Blocks handed to a caller
// are released first.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "common/handle.h"
#include "zuvevuzevirerer_shared.h"

namespace zuv {

struct FreeDeleter {
    void operator()(void *block) const noexcept { std::free(block); }
};

template <typename T = uint8_t>
using MallocPtr = std::unique_ptr<T, FreeDeleter>;

// A DataBuff whose block is freed with it.
class OwnedBuff {
public:
    OwnedBuff() = default;
    ~OwnedBuff() { std::free(buff_.buf); }
    OwnedBuff(const OwnedBuff &) = delete;
    OwnedBuff &operator=(const OwnedBuff &) = delete;

    DataBuff *get() { return &buff_; }
    const DataBuff &operator*() const { return buff_; }
    const DataBuff *operator->() const { return &buff_; }
    // Hands the block on; the caller frees it.
    DataBuff Release()
    {
        DataBuff out = buff_;
        buff_ = DataBuff {};
        return out;
    }

private:
    DataBuff buff_ {};
};

}  // namespace zuv
