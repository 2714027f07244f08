#include "fuzz_device.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "records.h"

namespace zuvfuzz {

const zuvtest::TestKey &DeviceKey()
{
    static const zuvtest::TestKey key = [] {
        std::ifstream in(ZUV_FUZZ_DIR "/device_key.pem");
        std::stringstream pem;
        pem << in.rdbuf();
        return zuvtest::TestKey::FromPrivatePem(pem.str());
    }();
    return key;
}

const zuvtest::TempDevice &Device(const Bytes &hun)
{
    static const bool quiet = ::setenv("ZUV_LOG_FILE", "/dev/null", 1) == 0;
    static const zuvtest::TempDevice device;  // removed when the run ends
    static const bool provisioned = [&hun] {
        zuvtest::ProvisionSecurity(device, DeviceKey(), hun);
        return true;
    }();
    (void)quiet;
    (void)provisioned;
    return device;
}

std::string CorpusDir(const std::string &target)
{
    return std::string(ZUV_FUZZ_DIR "/corpus/") + target;
}

std::vector<Bytes> Seeds(const std::string &target)
{
    std::vector<std::filesystem::path> paths;
    for (const auto &entry : std::filesystem::directory_iterator(CorpusDir(target))) paths.push_back(entry.path());
    std::sort(paths.begin(), paths.end());
    std::vector<Bytes> seeds;
    for (const auto &path : paths) {
        std::ifstream in(path, std::ios::binary);
        seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return seeds;
}

void Require(bool ok, const char *what)
{
    if (ok) return;
    std::fprintf(stderr, "property failed: %s\n", what);
    std::abort();
}

Bytes DecodeHex(std::span<const uint8_t> text)
{
    auto nibble = [](uint8_t c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        int high = nibble(text[i]);
        int low = nibble(text[i + 1]);
        if (high < 0 || low < 0) return {};
        out.push_back(static_cast<uint8_t>(high << 4 | low));
    }
    return out;
}

}  // namespace zuvfuzz
