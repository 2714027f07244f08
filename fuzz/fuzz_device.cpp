#include "fuzz_device.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "test_records.h"

namespace zuvfuzz {

const zuvtest::TestKey &DeviceKey()
{
    static const zuvtest::TestKey key = [] {
        std::ifstream in(ZUV_TEST_KEY);
        std::stringstream pem;
        pem << in.rdbuf();
        return zuvtest::TestKey::FromPrivatePem(pem.str());
    }();
    return key;
}

const zuvtest::TempDevice &Device(const Bytes &hun)
{
    // The store syncs every write; on a memory file system that costs nothing, and a
    // long run does not load the disk.
    static const bool inMemory = std::getenv("TMPDIR") == nullptr && std::filesystem::is_directory("/dev/shm") &&
                                 ::setenv("TMPDIR", "/dev/shm", 1) == 0;
    static const zuvtest::TempDevice device;  // removed when the run ends
    // After the device: making it resets the log destination to standard error.
    static const bool quiet = ::setenv("ZUV_LOG_FILE", "/dev/null", 1) == 0;
    static const bool provisioned = [&hun] {
        zuvtest::ProvisionSecurity(device, DeviceKey(), hun);
        return true;
    }();
    (void)inMemory;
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

}  // namespace zuvfuzz
