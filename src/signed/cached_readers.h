// The process-wide caches of verified values that the cached readers serve from.
#pragma once

#include "catalogue.h"
#include "value_cache.h"

namespace zuv {

// Room for the longest cached value; each cache holds exactly its row's value length.
inline constexpr size_t kCachedValueCapacity = ItemValueLen(kIndexUdid);
using SignedValueCache = ValueCache<kCachedValueCapacity>;

extern SignedValueCache g_udidCache;
extern SignedValueCache g_bsnCache;
extern SignedValueCache g_snCache;
extern SignedValueCache g_macWlanCache;
extern SignedValueCache g_macBtCache;

}  // namespace zuv
