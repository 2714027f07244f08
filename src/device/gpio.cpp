// Port files and GPIO pins: raw reads and writes of port files, and pin levels read
// through the shell from sysfs.
#include "gpio.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/log.h"
#include "common/ownership.h"
#include "sec_shared.h"
#include "zuvevuzevirerer_shared.h"

namespace zuv {
namespace {

constexpr size_t kCmdLen = 400;

constexpr bool IsPlainPath(std::string_view path)
{
    if (path.empty()) return false;
    for (char c : path) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                     c == '.' || c == '_' || c == '-';
        if (!plain) return false;
    }
    return true;
}

// The decimal value at the start of a line, as atoi reads it, but saturated instead of
// undefined when the digits do not fit.
int32_t ParsePinValue(const char *line)
{
    long value = std::strtol(line, nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int32_t>(value);
}

// Runs an export or unexport step, whose shell status the read does not depend on: the
// step fails where the pin is exported already (or, for unexport, was not), and the level
// read between the two is what tells whether the pin could be read. Its status is dropped
// on purpose, without a log line.
void RunExportStep(const char *cmd)
{
    int status = std::system(cmd);
    static_cast<void>(status);
}

}  // namespace

int32_t GetPinValUnder(const char *gpioRoot, int32_t pin)
{
    if (gpioRoot == nullptr || !IsPlainPath(gpioRoot)) return -1;
    // The pin enters every command only as a decimal number.
    char cmd[kCmdLen] = {};
    int ret = sprintf_s(cmd, sizeof(cmd), "echo %d > %s/export", pin, gpioRoot);
    if (ret < 0) return ret;
    RunExportStep(cmd);  // an already exported pin is no reason to stop

    ret = memset_s(cmd, sizeof(cmd), 0, sizeof(cmd));
    if (ret != EOK) return ret;
    ret = sprintf_s(cmd, sizeof(cmd), "cat %s/gpio%d/value", gpioRoot, pin);
    if (ret < 0) return ret;
    int32_t value = 0;
    {
        UniquePipe stream(popen(cmd, "r"));
        if (!stream.valid()) return -1;
        char line[kCmdLen];
        ret = memset_s(line, sizeof(line), 0, sizeof(line));
        if (ret != EOK) return ret;
        value = std::fgets(line, sizeof(line), stream.get()) != nullptr ? ParsePinValue(line) : 0;
    }

    ret = memset_s(cmd, sizeof(cmd), 0, sizeof(cmd));
    if (ret != EOK) return ret;
    ret = sprintf_s(cmd, sizeof(cmd), "echo %d > %s/unexport", pin, gpioRoot);
    if (ret < 0) return ret;
    RunExportStep(cmd);
    return value;
}

}  // namespace zuv

using namespace zuv;

extern "C" {

int32_t ReadPort(const char *path, uint8_t *dst, uint32_t len)
{
    if (path == nullptr) {
        ZUV_LOGE(kTagChipset, "%{public}s: path is NULL.\n", "ReadPort");
        return -1;
    }
    if (dst == nullptr) {
        ZUV_LOGE(kTagChipset, "%{public}s: dst is NULL.\n", "ReadPort");
        return -1;
    }
    if (len == 0) {
        ZUV_LOGE(kTagChipset, "%{public}s: len is invalid.\n", "ReadPort");
        return -1;
    }
    UniqueFd fd(open(path, O_RDONLY));
    if (!fd.valid()) {
        ZUV_LOGE(kTagChipset, "%{public}s: open %{public}s fail, %{public}s.\n", "ReadPort", path, strerror(errno));
        return -1;
    }
    ssize_t got = read(fd.get(), dst, len);
    if (got < 0) {
        ZUV_LOGE(kTagChipset, "%{public}s: read %{public}s fail, %{public}s.\n", "ReadPort", path, strerror(errno));
        return -1;
    }
    return 0;
}

int32_t WritePort(const char *path, const char *src)
{
    if (path == nullptr) {
        ZUV_LOGE(kTagChipset, "%{public}s: path is NULL.\n", "WritePort");
        return -1;
    }
    if (src == nullptr) {
        ZUV_LOGE(kTagChipset, "%{public}s: src is NULL.\n", "WritePort");
        return -1;
    }
    size_t len = std::strlen(src);
    if (len == 0) {
        ZUV_LOGE(kTagChipset, "%{public}s: src len is invalid.\n", "WritePort");
        return -1;
    }
    // No O_CREAT and no O_TRUNC: a port file exists and is written from its start.
    UniqueFd fd(open(path, O_WRONLY));
    if (!fd.valid()) {
        ZUV_LOGE(kTagChipset, "%{public}s: open %{public}s fail, %{public}s.\n", "WritePort", path, strerror(errno));
        return -1;
    }
    ssize_t put = write(fd.get(), src, len);
    if (put < 0) {
        ZUV_LOGE(kTagChipset, "%{public}s: write %{public}s fail, %{public}s.\n", "WritePort", path, strerror(errno));
        return -1;
    }
    if (static_cast<size_t>(put) != len) {
        ZUV_LOGE(kTagChipset, "%{public}s: write %{public}s fail, len = %{public}zu.\n", "WritePort", path, len);
        return -1;
    }
    return 0;
}

int32_t GetPinValFunc(int32_t pin)
{
    return GetPinValUnder(kGpioRoot, pin);
}

}  // extern "C"
