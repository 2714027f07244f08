// The signature check of a signed item: the signed byte string is rebuilt from the
// item's parts and the security service checks the stored signature over it.
#pragma once

#include <array>
#include <cstdint>

#include "zuvevuzevirerer_shared.h"

namespace zuv {

// 0 when `keySign` is a valid signature over all bytes of `originalInfo`.
using FacSignVerifyFunc = int32_t (*)(const DataBuff *originalInfo, const DataBuff *keySign);

struct FacSignVerifyTypeItem {
    const char *signType;
    FacSignVerifyFunc verify;
};

// The command word that opens every signed byte string.
inline constexpr char kFacSignCmd[] = "FACSIGNDATA";
inline constexpr uint32_t kFacSignCmdLen = sizeof(kFacSignCmd) - 1;
// Length of the hun value in the signed byte string.
inline constexpr uint32_t kHunValueLen = 32;

// Length of the item's signed byte string, summed in 32 bits: a sum that wraps is
// caught by the copies, which are bounded by the room left in the buffer.
uint32_t OriginalInfoLen(const FacSignVerifyInfo &info);

int32_t VerifyCheckForRsa2048Sha256(const DataBuff *originalInfo, const DataBuff *keySign);
int32_t VerifyCheckForRsa2048Sha256PSS(const DataBuff *originalInfo, const DataBuff *keySign);

extern const std::array<FacSignVerifyTypeItem, 2> g_facSignVerifyTypeTbl;

}  // namespace zuv
