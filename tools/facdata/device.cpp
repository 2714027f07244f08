#include "device.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "nvme_shared.h"
#include "oeminfo_shared.h"
#include "secapi_shared.h"
#include "zuvsim.h"

namespace facdata {
namespace {

constexpr size_t kRecordHunLen = 32;
constexpr uint32_t kDefaultCommandHunLength = 4;
// The expected value of a command is 9 bytes and carries at least one decode byte.
constexpr uint32_t kMaxCommandHunLength = 8;
constexpr uint32_t kMaxNvLen = 4096;
constexpr size_t kMaxHunLen = 4096;

bool IsDirectory(const std::string &path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string &path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

void WriteDeviceFile(const std::string &dir, const std::string &relative, const std::string &text)
{
    std::string path = dir + "/" + relative;
    if (!zuvsim::WriteFileAtomic(path, reinterpret_cast<const uint8_t *>(text.data()), text.size())) {
        throw Failure {"cannot write " + path + ": " + SystemReason()};
    }
}

// The names in a folder of the device; none when it is missing.
std::vector<std::string> Entries(const std::string &dir)
{
    std::vector<std::string> names;
    std::unique_ptr<DIR, int (*)(DIR *)> handle(::opendir(dir.c_str()), ::closedir);
    if (!handle) return names;
    while (dirent *entry = ::readdir(handle.get())) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    return names;
}

std::string Count(size_t n, const char *what)
{
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

std::string ItemName(const StoreKey &key)
{
    if (key.kind == StoreKey::Kind::kNv) return "NV item " + std::to_string(key.id);
    if (key.subId >= 0) return "OEM-info item " + std::to_string(key.id) + "." + std::to_string(key.subId);
    return "OEM-info item " + std::to_string(key.id);
}

std::string StorePath(const StoreKey &key)
{
    std::string relative = key.kind == StoreKey::Kind::kNv ? "nv/" + std::to_string(key.id)
                           : key.subId >= 0 ? "oeminfo/" + std::to_string(key.id) + "." + std::to_string(key.subId)
                                            : "oeminfo/" + std::to_string(key.id);
    auto path = zuvsim::DevicePath(relative);
    if (!path) throw Failure {"no device is in use"};
    return *path;
}

}  // namespace

void UseDevice(const std::string &dir)
{
    if (dir.empty()) throw UsageError {"no device: give --device DIR or set ZUV_DEVICE_DIR"};
    if (!IsDirectory(dir)) {
        std::string reason = Exists(dir) ? "it is not a directory" : SystemReason();
        throw UsageError {"no device directory at " + dir + ": " + reason};
    }
    if (!Exists(dir + "/security/public.pem")) {
        throw UsageError {dir + " is not a device: it has no security/public.pem (facdata init lays one out)"};
    }
    ::setenv("ZUV_DEVICE_DIR", dir.c_str(), 1);
}

InitResult InitDevice(const InitOptions &options)
{
    const std::string &dir = options.dir;
    for (const auto &parameter : options.parameters) {
        if (parameter.find('=') == std::string::npos || parameter.find('\n') != std::string::npos) {
            throw UsageError {"a parameter is name=value: " + parameter};
        }
    }
    Bytes hun = options.hun.value_or(RandomBytes(kRecordHunLen));
    if (hun.size() < kRecordHunLen || hun.size() > kMaxHunLen) throw UsageError {"the hun is 32 to 4096 bytes"};
    uint32_t hunLength = options.hunLength.value_or(kDefaultCommandHunLength);
    if (hunLength < 1 || hunLength > kMaxCommandHunLength) {
        throw UsageError {"--hun-length is 1 to 8: a command's 9-byte expected value holds at least one decode byte "
                          "beside the hun"};
    }
    std::string publicPem = LoadPublicKey(options.publicKeyPath);

    if (Exists(dir) && !IsDirectory(dir)) throw Failure {dir + " exists and is not a directory"};
    std::vector<std::string> oeminfo = Entries(dir + "/oeminfo");
    std::vector<std::string> nv = Entries(dir + "/nv");
    bool isDevice = Exists(dir + "/security/public.pem");
    if (!options.force) {
        if (isDevice) {
            throw Failure {dir + " already holds a device (" + Count(oeminfo.size(), "OEM-info item") + ", " +
                           Count(nv.size(), "NV item") + "); --force lays it out anew and removes them"};
        }
        if (!Entries(dir).empty()) throw Failure {dir + " is not empty and holds no device; give a new directory"};
    } else if (!isDevice && !Entries(dir).empty()) {
        throw Failure {dir + " is not empty and holds no device; --force lays out only a device anew"};
    }

    InitResult result {PublicKeyFingerprint(publicPem), 0};
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) throw Failure {"cannot create " + dir + ": " + SystemReason()};
    // A new hun makes every stored record unverifiable, so a device laid out anew starts empty.
    for (const auto &[folder, names] : {std::pair {std::string("oeminfo"), oeminfo}, std::pair {std::string("nv"), nv}}) {
        for (const std::string &name : names) {
            std::string path = dir + "/" + folder + "/" + name;
            if (::unlink(path.c_str()) != 0) throw Failure {"cannot remove " + path + ": " + SystemReason()};
            ++result.removedItems;
        }
    }
    WriteDeviceFile(dir, "security/public.pem", publicPem);
    WriteDeviceFile(dir, "security/version", std::to_string(options.version) + "\n");
    WriteDeviceFile(dir, "security/hun", std::string(hun.begin(), hun.end()));
    WriteDeviceFile(dir, "security/hun-length", std::to_string(hunLength) + "\n");
    std::string parameters;
    for (const auto &parameter : options.parameters) parameters += parameter + "\n";
    WriteDeviceFile(dir, "parameters", parameters);
    for (const char *folder : {"/oeminfo", "/nv"}) {
        if (::mkdir((dir + folder).c_str(), 0755) != 0 && errno != EEXIST) {
            throw Failure {"cannot create " + dir + folder + ": " + SystemReason()};
        }
    }
    return result;
}

std::string DevicePublicKey()
{
    auto path = zuvsim::DevicePath("security/public.pem");
    if (!path) throw Failure {"no device is in use"};
    return LoadPublicKey(*path);
}

Bytes DeviceHun32()
{
    Bytes hun(kRecordHunLen);
    int32_t ret = LsaGetHunByLength(hun.data(), kRecordHunLen, kRecordHunLen);
    if (ret != 0) throw Failure {"the security service has no 32-byte hun (result " + std::to_string(ret) + ")"};
    return hun;
}

Bytes DeviceCommandHun()
{
    uint32_t length = LsaGetHunLength();
    if (length == 0) throw Failure {"the security service has no hun for commands"};
    Bytes hun(length);
    int32_t ret = LsaGetHunByLength(hun.data(), length, length);
    if (ret != 0) throw Failure {"the security service refused the hun (result " + std::to_string(ret) + ")"};
    return hun;
}

std::optional<Bytes> ReadStored(const StoreKey &key)
{
    if (key.kind == StoreKey::Kind::kNv) {
        uint64_t size = 0;
        if (zuvsim::StatDeviceFile(StorePath(key), &size) != zuvsim::FileState::kFound || size == 0 ||
            size > kMaxNvLen) {
            return std::nullopt;
        }
        Bytes bytes(static_cast<size_t>(size));
        int32_t ret = plixOperaNVWR(NV_OPERATION_READ, key.id, "FACDATA", static_cast<uint32_t>(bytes.size()), bytes.data());
        if (ret != 0) throw Failure {"cannot read " + ItemName(key) + " (result " + std::to_string(ret) + ")"};
        return bytes;
    }
    uint32_t blocks = 0;
    uint32_t size = 0;
    int32_t ret = key.subId >= 0 ? OeminfoGetInfoForReuse(key.id, key.subId, &size) : OeminfoGetInfo(key.id, &blocks, &size);
    if (ret == OEMINFO_REUSE_NO_DATA && key.subId >= 0) return std::nullopt;
    if (ret != 0) throw Failure {"cannot read " + ItemName(key) + " (result " + std::to_string(ret) + ")"};
    if (size == 0) return std::nullopt;
    Bytes bytes(size);
    ret = key.subId >= 0 ? OeminfoReadForReuse(key.id, key.subId, size, bytes.data()) : OeminfoRead(key.id, size, bytes.data());
    if (ret != 0) throw Failure {"cannot read " + ItemName(key) + " (result " + std::to_string(ret) + ")"};
    return bytes;
}

void WriteStored(const StoreKey &key, const Bytes &bytes)
{
    int32_t ret = 0;
    if (key.kind == StoreKey::Kind::kNv) {
        Bytes copy = bytes;
        ret = plixOperaNVWR(NV_OPERATION_WRITE, key.id, "FACDATA", static_cast<uint32_t>(copy.size()), copy.data());
    } else if (key.subId >= 0) {
        ret = OeminfoWriteForReuse(key.id, key.subId, static_cast<uint32_t>(bytes.size()), bytes.data());
    } else {
        // The store offers no write of a plain item: on the simulated device it is the item's file.
        std::string path = StorePath(key);
        if (!zuvsim::WriteFileAtomic(path, bytes.data(), bytes.size())) {
            throw Failure {"cannot write " + ItemName(key) + " (" + path + "): " + SystemReason()};
        }
        return;
    }
    if (ret != 0) throw Failure {"cannot write " + ItemName(key) + " (result " + std::to_string(ret) + ")"};
}

void RestoreStored(const StoreKey &key, const std::optional<Bytes> &before)
{
    if (before) {
        WriteStored(key, *before);
        return;
    }
    std::string path = StorePath(key);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        throw Failure {"cannot remove " + ItemName(key) + " (" + path + "): " + SystemReason()};
    }
}

}  // namespace facdata
