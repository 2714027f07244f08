// Yes/no questions about the device, answered afresh from system parameters and
// device-tree files on every call.
#include "platform_queries.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "begetutil.h"
#include "common/log.h"
#include "common/ownership.h"
#include "zuvevuzevirerer_shared.h"

namespace zuv {
namespace {

constexpr uint32_t kParamValueLen = 92;
constexpr char kUpdaterPath[] = "/bin/updater";
constexpr char kWifiOnlyPath[] = "/proc/device-tree/singleap_wifionly/is_wifionly";
constexpr char kSocSpecPath[] = "/proc/device-tree/soc_spec/soc_spec_set";

// One line of a device-tree property into `line` (zeroed, one byte longer than
// `readSize`). False, with a line logged for `caller`, when there is none.
bool ReadPropertyLine(const char *path, const char *caller, char *line, int readSize)
{
    UniqueStream file(std::fopen(path, "r"));
    if (!file.valid()) {
        ZUV_LOGE(kTagChipset, "%{public}s: fopen fail, %{public}s.\n", caller, std::strerror(errno));
        return false;
    }
    errno = 0;  // an empty file sets none
    bool read = std::fgets(line, readSize, file.get()) != nullptr;
    if (!read) ZUV_LOGE(kTagChipset, "%{public}s: fgets fail, %{public}s.\n", caller, std::strerror(errno));
    return read;
}

}  // namespace

int32_t CheckPropValue(const char *name, const char *expected)
{
    // One byte past what the service may fill stays zero, so that the value logged and
    // compared below ends inside the buffer even from a service that does not terminate it.
    char value[kParamValueLen + 1] = {};
    if (GetParameter(name, "NULL", value, kParamValueLen) < 0) {
        ZUV_LOGE(kTagChipset, "get property: %{public}s failed.", name);
        return -1;
    }
    ZUV_LOGI(kTagChipset, "%{public}s: %{public}s : %{public}s", "CheckPropValue", name, value);
    return std::strcmp(value, expected) == 0 ? 0 : -1;
}

int32_t IsUpdaterModeAt(const char *path)
{
    return ::access(path, X_OK) == 0 ? 1 : 0;
}

int32_t IsWiFiOnlyProductAt(const char *path)
{
    char line[9] = {};
    if (!ReadPropertyLine(path, "IsWiFiOnlyProduct", line, 8)) return 0;
    // Exactly "1": a device-tree string ends in NUL, so "1\n" is something else.
    if (line[0] != '1' || line[1] != '\0') return 0;
    ZUV_LOGE(kTagChipset, "%{public}s: wifionly product.\n", "IsWiFiOnlyProduct");
    return 1;
}

int32_t IsPgSocModemRemoveAt(const char *path)
{
    char line[33] = {};
    if (!ReadPropertyLine(path, "IsPgSocModemRemove", line, 32)) return 0;
    if (std::strcmp(line, "ap_pad") != 0 && std::strcmp(line, "pc") != 0) return 0;
    ZUV_LOGE(kTagChipset, "%{public}s: soc spec is ap_pad or pc.\n", "IsPgSocModemRemove");
    return 1;
}

}  // namespace zuv

using namespace zuv;

extern "C" {

int32_t GetCurrentPlatformInfo(void)
{
    return CheckPropValue("ro.hardware", "qcom") == 0 ? 1 : 0;
}

int32_t IsFactoryRunningMode(void)
{
    return CheckPropValue("const.runmode", "factory") == 0 ? 1 : 0;
}

int32_t IsUpdaterMode(void)
{
    return IsUpdaterModeAt(kUpdaterPath);
}

int32_t IsWiFiOnlyProduct(void)
{
    return IsWiFiOnlyProductAt(kWifiOnlyPath);
}

int32_t IsPgSocModemRemove(void)
{
    return IsPgSocModemRemoveAt(kSocSpecPath);
}

}  // extern "C"
