// facdata's journal parser, in process: whatever a device folder's journal holds, the
// parser must accept exactly the journals that a plain reading of the format accepts,
// read them as that reading does, and read its own writing back unchanged.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "facdata/common/errors.h"
#include "facdata/rules/journal_format.h"
#include "fuzz_device.h"

namespace {

using zuvfuzz::Require;
using Contents = std::optional<std::vector<uint8_t>>;

// The format, read plainly with the library's throwing accessors: an object with
// "version" 1, a "batch" string and an "items" array of objects, each with a "path" under
// oeminfo/, nv/ or security/ (one name, not "." or "..") or "parameters", and "before" and
// "after" that are null or even-length hex. Only an init batch names security/ or
// parameters.
std::optional<facdata::JournalDoc> PlainReading(std::string_view text)
{
    try {
        nlohmann::json doc = nlohmann::json::parse(text);
        if (!doc.is_object() || doc.at("version") != 1 || !doc.at("version").is_number_integer()) return std::nullopt;
        facdata::JournalDoc out;
        out.batch = doc.at("batch").get<std::string>();
        if (!doc.at("items").is_array()) return std::nullopt;
        for (const nlohmann::json &item : doc.at("items")) {
            if (!item.is_object()) return std::nullopt;
            std::string path = item.at("path").get<std::string>();
            size_t slash = path.find('/');
            std::string folder = slash == std::string::npos ? path : path.substr(0, slash + 1);
            std::string name = slash == std::string::npos ? "" : path.substr(slash + 1);
            bool layout = path == "parameters" || folder == "security/";
            bool named = !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
                         name.find('\0') == std::string::npos;
            if (!(path == "parameters" ||
                  ((folder == "oeminfo/" || folder == "nv/" || folder == "security/") && named))) {
                return std::nullopt;
            }
            if (layout && out.batch != "init") return std::nullopt;
            auto contents = [&](const char *key) -> std::optional<Contents> {
                const nlohmann::json &value = item.at(key);
                if (value.is_null()) return Contents {};
                std::string hex = value.get<std::string>();
                if (hex.size() % 2 != 0) return std::nullopt;
                std::vector<uint8_t> bytes;
                for (size_t i = 0; i < hex.size(); i += 2) {
                    std::string pair = hex.substr(i, 2);
                    if (pair.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return std::nullopt;
                    bytes.push_back(static_cast<uint8_t>(std::stoi(pair, nullptr, 16)));
                }
                return Contents {bytes};
            };
            auto before = contents("before");
            auto after = contents("after");
            if (!before || !after) return std::nullopt;
            out.entries.push_back({path, *before, *after});
        }
        return out;
    } catch (const nlohmann::json::exception &) {
        return std::nullopt;
    }
}

std::optional<facdata::JournalDoc> Parsed(std::string_view text, std::string *refusal)
{
    try {
        return facdata::ParseJournal(text);
    } catch (const facdata::Failure &e) {
        *refusal = e.message;
        return std::nullopt;
    }
}

bool Same(const facdata::JournalDoc &a, const facdata::JournalDoc &b)
{
    if (a.batch != b.batch || a.entries.size() != b.entries.size()) return false;
    for (size_t i = 0; i < a.entries.size(); ++i) {
        const auto &x = a.entries[i];
        const auto &y = b.entries[i];
        if (x.relative != y.relative || x.before != y.before || x.after != y.after) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string_view text(reinterpret_cast<const char *>(data), size);
    std::string refusal;
    std::optional<facdata::JournalDoc> parsed = Parsed(text, &refusal);
    std::optional<facdata::JournalDoc> plain = PlainReading(text);
    Require(parsed.has_value() == plain.has_value(), "the parser accepts what the plain reading accepts");
    if (!parsed) {
        Require(!refusal.empty(), "a refusal says why");
        return 0;
    }
    Require(Same(*parsed, *plain), "an accepted journal reads as the plain reading reads it");
    std::string written = facdata::JournalText(*parsed);
    std::optional<facdata::JournalDoc> again = Parsed(written, &refusal);
    Require(again && Same(*again, *parsed), "the parser reads the writer's text back unchanged");
    return 0;
}
