// A simulated device in a temporary directory, named by ZUV_DEVICE_DIR while it lives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zuvtest {

using Bytes = std::vector<uint8_t>;

Bytes ToBytes(std::string_view text);

class TempDevice {
public:
    TempDevice();
    ~TempDevice();
    TempDevice(const TempDevice &) = delete;
    TempDevice &operator=(const TempDevice &) = delete;

    const std::string &dir() const { return dir_; }
    std::string Path(std::string_view relative) const;

    void WriteItem(uint32_t mainId, const Bytes &bytes) const;
    void WriteSubItem(uint32_t mainId, int32_t subId, const Bytes &bytes) const;
    std::optional<Bytes> ReadItem(uint32_t mainId) const;
    std::optional<Bytes> ReadSubItem(uint32_t mainId, int32_t subId) const;
    void WriteNv(uint32_t number, const Bytes &bytes) const;
    std::optional<Bytes> ReadNv(uint32_t number) const;
    void SetVersion(int32_t version) const;
    void SetHun(const Bytes &hun) const;
    void SetHunLength(uint32_t length) const;
    void SetPublicKeyPem(const std::string &pem) const;
    // Replaces the parameters file with these "name=value" lines.
    void SetParameters(const std::vector<std::string> &lines) const;

    void WriteFile(std::string_view relative, const Bytes &bytes) const;
    std::optional<Bytes> ReadFile(std::string_view relative) const;
    void Remove(std::string_view relative) const;

private:
    std::string dir_;
};

// Removes a directory tree.
void RemoveTree(const std::string &dir);
// A new empty directory under the system's temporary directory.
std::string MakeTempDir(const char *prefix);

// A new empty temporary directory, removed with all it holds when this goes.
class TempDir {
public:
    explicit TempDir(const char *prefix) : path_(MakeTempDir(prefix)) {}
    ~TempDir() { RemoveTree(path_); }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string Path(std::string_view name) const { return path_ + "/" + std::string(name); }

private:
    std::string path_;
};

}  // namespace zuvtest
