#include "device.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <sys/stat.h>
#include <unistd.h>

#include "oeminfo_shared.h"
#include "secapi_shared.h"
#include "zuvsim.h"

namespace facdata {
namespace {

constexpr size_t kRecordHunLen = 32;
constexpr uint32_t kDefaultCommandHunLength = 4;

bool IsDirectory(const std::string &path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void WriteDeviceFile(const std::string &dir, const std::string &relative, const std::string &text)
{
    std::string path = dir + "/" + relative;
    if (!zuvsim::WriteFileAtomic(path, reinterpret_cast<const uint8_t *>(text.data()), text.size())) {
        throw Failure {"cannot write " + path};
    }
}

std::string ReadText(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Failure {"cannot read " + path};
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

void UseDevice(const std::string &dir)
{
    if (!IsDirectory(dir)) throw UsageError {"no device directory at " + dir};
    ::setenv("ZUV_DEVICE_DIR", dir.c_str(), 1);
}

void InitDevice(const InitOptions &options)
{
    const std::string &dir = options.dir;
    if (!options.force && IsDirectory(dir + "/security") && ::access((dir + "/security/public.pem").c_str(), F_OK) == 0) {
        throw Failure {dir + " already holds a device (use --force to lay it out anew)"};
    }
    for (const auto &parameter : options.parameters) {
        if (parameter.find('=') == std::string::npos || parameter.find('\n') != std::string::npos) {
            throw UsageError {"a parameter is name=value: " + parameter};
        }
    }
    Bytes hun = options.hun.value_or(RandomBytes(kRecordHunLen));
    if (hun.size() < kRecordHunLen) throw UsageError {"the hun must be at least 32 bytes"};
    uint32_t hunLength = options.hunLength.value_or(kDefaultCommandHunLength);

    std::string key = ReadText(options.publicKeyPath);
    ::mkdir(dir.c_str(), 0755);
    WriteDeviceFile(dir, "security/public.pem", key);
    WriteDeviceFile(dir, "security/version", std::to_string(options.version) + "\n");
    WriteDeviceFile(dir, "security/hun", std::string(hun.begin(), hun.end()));
    WriteDeviceFile(dir, "security/hun-length", std::to_string(hunLength) + "\n");
    std::string parameters;
    for (const auto &parameter : options.parameters) parameters += parameter + "\n";
    WriteDeviceFile(dir, "parameters", parameters);
    ::mkdir((dir + "/oeminfo").c_str(), 0755);
    ::mkdir((dir + "/nv").c_str(), 0755);
}

Bytes DeviceHun32()
{
    Bytes hun(kRecordHunLen);
    int32_t ret = LsaGetHunByLength(hun.data(), kRecordHunLen, kRecordHunLen);
    if (ret != 0) throw Failure {"the security service has no 32-byte hun (" + std::to_string(ret) + ")"};
    return hun;
}

Bytes DeviceCommandHun()
{
    uint32_t length = LsaGetHunLength();
    if (length == 0) throw Failure {"the security service has no hun for commands"};
    Bytes hun(length);
    int32_t ret = LsaGetHunByLength(hun.data(), length, length);
    if (ret != 0) throw Failure {"the security service refused the hun (" + std::to_string(ret) + ")"};
    return hun;
}

int32_t DeviceVersion()
{
    return LsaIsVersion();
}

void WriteItem(uint32_t mainId, int32_t subId, const Bytes &record)
{
    if (subId >= 0) {
        int32_t ret = OeminfoWriteForReuse(mainId, subId, static_cast<uint32_t>(record.size()), record.data());
        if (ret != 0) throw Failure {"OEM-info write of " + std::to_string(mainId) + "." + std::to_string(subId) + " failed"};
        return;
    }
    // The store offers no write of a plain item: on the simulated device it is the item's file.
    auto path = zuvsim::DevicePath("oeminfo/" + std::to_string(mainId));
    if (!path || !zuvsim::WriteFileAtomic(*path, record.data(), record.size())) {
        throw Failure {"OEM-info write of " + std::to_string(mainId) + " failed"};
    }
}

bool ItemPresent(uint32_t mainId, int32_t subId)
{
    uint32_t blocks = 0;
    uint32_t bytes = 0;
    if (subId >= 0) return OeminfoGetInfoForReuse(mainId, subId, &bytes) == 0 && bytes > 0;
    return OeminfoGetInfo(mainId, &blocks, &bytes) == 0 && bytes > 0;
}

std::optional<Bytes> ReadItem(uint32_t mainId, int32_t subId)
{
    uint32_t blocks = 0;
    uint32_t bytes = 0;
    int32_t ret = subId >= 0 ? OeminfoGetInfoForReuse(mainId, subId, &bytes) : OeminfoGetInfo(mainId, &blocks, &bytes);
    if (ret != 0 || bytes == 0) return std::nullopt;
    Bytes record(bytes);
    ret = subId >= 0 ? OeminfoReadForReuse(mainId, subId, bytes, record.data()) : OeminfoRead(mainId, bytes, record.data());
    if (ret != 0) return std::nullopt;
    return record;
}

}  // namespace facdata
