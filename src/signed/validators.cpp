/*
 * Checks plain values for an exact length and a permitted character set, returning 0 when both
 * hold and -1 otherwise. Each public check compares the length with the one the catalogue gives
 * for its item before it looks at a character, then scans the value with AllOf and a character
 * predicate. No state is kept between calls.
 */
#include "validators.h"

#include <string_view>

#include "catalogue.h"
#include "common/log.h"

namespace zuv {
namespace {

// Each validator fits the values of its rows.
constexpr uint32_t kMacLen = ItemValueLen(kIndexMacBt);
constexpr uint32_t kCustMeiLen = ItemValueLen(kIndexCustMei);
constexpr uint32_t kDeviceDigitalCodeLen = ItemValueLen(kIndexDdc);

constexpr bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}
// Lower-case hex digits fail: "0A1B" passes, "0a1b" does not.
constexpr bool IsUpperHex(char c)
{
    return IsDigit(c) || (c >= 'A' && c <= 'F');
}
// Plain ASCII ranges, so the result does not depend on the locale.
constexpr bool IsAlnum(char c)
{
    return IsDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// True when every character passes; stops at the first that does not.
template <typename Pred>
bool AllOf(std::string_view value, Pred pred)
{
    // An empty value passes, since no character fails; the length comparison comes before this in
    // the callers.
    for (char c : value) {
        if (!pred(c)) return false;
    }
    return true;
}

int32_t IsCharDataValidForWlanBt(std::string_view value)
{
    if (!AllOf(value, IsUpperHex)) {
        ZUV_LOGE(kTagCommon, "%{public}s: data is invalid\n", "IsCharDataValidForWlanBt");
        return -1;
    }
    return 0;
}

}  // namespace

// The view is built from `len`, so no terminating NUL is needed, and a NUL inside the value fails
// as a non-hex character.
int32_t OriginalDataCheckForWlanBt(const char *value, uint32_t len)
{
    if (value == nullptr || len != kMacLen) {
        ZUV_LOGE(kTagCommon, "%{public}s: paratemer invalid, bufLen %{public}u\n", "OriginalDataCheckForWlanBt", len);
        return -1;
    }
    return IsCharDataValidForWlanBt(std::string_view(value, len));
}

// Same rule as the WLAN/BT check, including kMacLen, so a failure here is logged under that
// function's name.
int32_t OriginalDataCheckForSle(const char *value, uint32_t len)
{
    return OriginalDataCheckForWlanBt(value, len);
}

int32_t OriginalDataCheckForCustMei(const char *value, uint32_t len)
{
    if (value == nullptr || len != kCustMeiLen) {
        ZUV_LOGE(kTagCommon, "%{public}s: paratemer invalid, bufLen %{public}u\n", "OriginalDataCheckForCustMei", len);
        return -1;
    }
    if (!AllOf(std::string_view(value, len), IsAlnum)) {
        ZUV_LOGE(kTagCommon, "%{public}s: data is invalid\n", "OriginalDataCheckForCustMei");
        return -1;
    }
    return 0;
}

// Digits only: a sign, a space or a letter makes the value invalid.
int32_t OriginalDataCheckForDeviceDigitalCode(const char *value, uint32_t len)
{
    if (value == nullptr || len != kDeviceDigitalCodeLen) {
        ZUV_LOGE(kTagCommon, "%{public}s: paratemer invalid, bufLen %{public}u\n",
                 "OriginalDataCheckForDeviceDigitalCode", len);
        return -1;
    }
    if (!AllOf(std::string_view(value, len), IsDigit)) {
        ZUV_LOGE(kTagCommon, "%{public}s: data is invalid\n", "OriginalDataCheckForDeviceDigitalCode");
        return -1;
    }
    return 0;
}

}  // namespace zuv
