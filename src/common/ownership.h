// Ownership of malloc'd blocks inside the library, so that every temporary block is
// freed on every path by construction. Blocks handed to a caller are released first.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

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
