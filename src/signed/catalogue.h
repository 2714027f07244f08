// The signed-item catalogue: two tables with the same twenty rows, one for each sign type.
#pragma once

#include <array>
#include <cstdint>

#include "zuvevuzevirerer_shared.h"

namespace zuv {

inline constexpr char kSignTypePkcs1[] = "RSA2048_SHA256_PKCS1V15";
inline constexpr char kSignTypePss[] = "RSA2048_SHA256_PSS";
inline constexpr uint32_t kCatalogueRows = 20;
// The version of the security service that selects the PSS catalogue.
inline constexpr int32_t kPssServiceVersion = 2;

extern const std::array<FacSignDataItem, kCatalogueRows> g_facSignDataTbl;
extern const std::array<FacSignDataItem, kCatalogueRows> g_facSignDataPSSTbl;

}  // namespace zuv
