// Authentication of the factory commands that carry an RSA proof.
#pragma once

#include <array>
#include <cstdint>

namespace zuv {

// A check of one command's proof: 0 valid, -1 not.
using CheckRsaValidityFunc = int32_t (*)(const char *rsaStr, uint32_t rsaStrLen, const uint8_t *decode,
                                         uint32_t decodeLen);

struct CheckMmiAutoItem {
    const char *cmdName;
    CheckRsaValidityFunc checkFunc;
};

// Searched in order, ignoring case.
extern const std::array<CheckMmiAutoItem, 3> g_checkMmiAutoTbl;

// Bytes of the expected value that are compared; the buffer has one spare zero byte.
inline constexpr uint32_t kExpectedValueLen = 9;
inline constexpr uint32_t kExpectedBuffLen = 10;

// Fills the zeroed `out` with `decode` followed by the device value: 0, or -1 logged.
int32_t CreateOriginalDataForCheck(const uint8_t *decode, uint32_t decodeLen, uint8_t (&out)[kExpectedBuffLen]);

}  // namespace zuv
