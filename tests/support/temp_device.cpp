/*
 * Lays a simulated device out as plain files under one temporary directory, which ZUV_DEVICE_DIR
 * names to the code under test. The item, nv, security and parameter methods turn their arguments
 * into a relative path and go through WriteFile or ReadFile. The variable belongs to the whole
 * process and the destructor unsets it, so only one TempDevice should live at a time.
 */
#include "temp_device.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zuvtest {

Bytes ToBytes(std::string_view text)
{
    return Bytes(text.begin(), text.end());
}

std::string MakeTempDir(const char *prefix)
{
    const char *base = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp. mkdtemp replaces the six X's in place, so
    // pattern ends up holding the real path.
    std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/" + prefix + "XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// FTW_DEPTH visits a folder after its contents, since remove fails on a folder that is not empty.
// FTW_PHYS removes a symbolic link itself and leaves its target alone. The first remove that fails
// ends the walk, and nothing reports it.
void RemoveTree(const std::string &dir)
{
    ::nftw(
        dir.c_str(), [](const char *path, const struct stat *, int, FTW *) { return ::remove(path); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

TempDevice::TempDevice() : dir_(MakeTempDir("zuvdev"))
{
    ::setenv("ZUV_DEVICE_DIR", dir_.c_str(), 1);
    ::unsetenv("ZUV_LOG_FILE");
}

TempDevice::~TempDevice()
{
    ::unsetenv("ZUV_DEVICE_DIR");
    RemoveTree(dir_);
}

std::string TempDevice::Path(std::string_view relative) const
{
    return dir_ + "/" + std::string(relative);
}

void TempDevice::WriteFile(std::string_view relative, const Bytes &bytes) const
{
    std::string path = Path(relative);
    // Makes the parents below dir_ one by one; for security/hun that is security alone. mkdir's
    // result is ignored because the folder may exist already; a real failure shows at the stream
    // check below.
    for (size_t slash = path.find('/', dir_.size() + 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        ::mkdir(path.substr(0, slash).c_str(), 0755);
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::optional<Bytes> TempDevice::ReadFile(std::string_view relative) const
{
    std::ifstream in(Path(relative), std::ios::binary);
    // A file that cannot be opened gives nullopt, while an empty one gives empty Bytes.
    if (!in) return std::nullopt;
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void TempDevice::Remove(std::string_view relative) const
{
    ::remove(Path(relative).c_str());
}

void TempDevice::WriteItem(uint32_t mainId, const Bytes &bytes) const
{
    WriteFile("oeminfo/" + std::to_string(mainId), bytes);
}

void TempDevice::WriteSubItem(uint32_t mainId, int32_t subId, const Bytes &bytes) const
{
    WriteFile("oeminfo/" + std::to_string(mainId) + "." + std::to_string(subId), bytes);
}

std::optional<Bytes> TempDevice::ReadItem(uint32_t mainId) const
{
    return ReadFile("oeminfo/" + std::to_string(mainId));
}

std::optional<Bytes> TempDevice::ReadSubItem(uint32_t mainId, int32_t subId) const
{
    return ReadFile("oeminfo/" + std::to_string(mainId) + "." + std::to_string(subId));
}

void TempDevice::WriteNv(uint32_t number, const Bytes &bytes) const
{
    WriteFile("nv/" + std::to_string(number), bytes);
}

std::optional<Bytes> TempDevice::ReadNv(uint32_t number) const
{
    return ReadFile("nv/" + std::to_string(number));
}

void TempDevice::SetVersion(int32_t version) const
{
    WriteFile("security/version", ToBytes(std::to_string(version) + "\n"));
}

void TempDevice::SetHun(const Bytes &hun) const
{
    WriteFile("security/hun", hun);
}

void TempDevice::SetHunLength(uint32_t length) const
{
    WriteFile("security/hun-length", ToBytes(std::to_string(length) + "\n"));
}

void TempDevice::SetPublicKeyPem(const std::string &pem) const
{
    WriteFile("security/public.pem", ToBytes(pem));
}

void TempDevice::SetParameters(const std::vector<std::string> &lines) const
{
    std::string text;
    for (const auto &line : lines) text += line + "\n";
    WriteFile("parameters", ToBytes(text));
}

}  // namespace zuvtest
