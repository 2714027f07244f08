// System parameters on the simulated device: "parameters" holds one "name=value" a line.
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "begetutil.h"
#include "zuvsim.h"

namespace {

// Answers parameter queries from a text file that GetParameter reads afresh on each call. LookUp
// scans it line by line for the key and returns the first match, and the caller's default steps in
// when there is none.
std::optional<std::string> LookUp(const std::vector<uint8_t> &bytes, std::string_view key)
{
    std::string_view text(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        size_t eq = line.find('=');
        // Only the first '=' splits the line, so "a=b=c" gives key "a" the value "b=c". A line
        // without '=' is skipped.
        if (eq != std::string_view::npos && line.substr(0, eq) == key) return std::string(line.substr(eq + 1));
    }
    return std::nullopt;
}

}  // namespace

extern "C" int GetParameter(const char *key, const char *def, char *value, uint32_t len)
{
    int32_t forced = 0;
    if (zuvsim::Enter(ZUV_SIM_GET_PARAMETER, &forced)) return forced;
    if (key == nullptr || value == nullptr || len == 0) return -1;
    std::vector<uint8_t> bytes;
    zuvsim::FileState state = zuvsim::ReadDeviceFile("parameters", bytes);
    if (state == zuvsim::FileState::kNoDevice) return -1;
    std::optional<std::string> found;
    if (state == zuvsim::FileState::kFound) found = LookUp(bytes, key);
    // An absent or unreadable file ends up here like an unset key; only a missing device skips the
    // default.
    if (!found) {
        if (def == nullptr) return -1;
        found = def;
    }
    // The NUL needs room too: a 4-character value fits len 5 but fails at len 4, with `value`
    // untouched.
    if (found->size() >= len) return -1;
    std::memcpy(value, found->c_str(), found->size() + 1);
    return static_cast<int>(found->size());
}
