// The process-wide caches of verified values that the cached readers serve from.
#pragma once

#include "value_cache.h"

namespace zuv {

inline constexpr size_t kUdidLen = 64;
inline constexpr size_t kBsnLen = 16;
inline constexpr size_t kSnLen = 16;
inline constexpr size_t kMacLen = 12;

extern ValueCache<kUdidLen> g_udidCache;
extern ValueCache<kBsnLen> g_bsnCache;
extern ValueCache<kSnLen> g_snCache;
extern ValueCache<kMacLen> g_macWlanCache;
extern ValueCache<kMacLen> g_macBtCache;

}  // namespace zuv
