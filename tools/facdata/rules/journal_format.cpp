#include "facdata/rules/journal_format.h"

#include <nlohmann/json.hpp>

#include "facdata/common/errors.h"
#include "factory/hex_text.h"

namespace facdata {
namespace {

constexpr std::string_view kItemFolders[] = {"oeminfo/", "nv/", "security/"};

using Bytes = std::vector<uint8_t>;

nlohmann::json HexOrNull(const std::optional<Bytes> &bytes)
{
    return bytes ? nlohmann::json(zuvfactory::HexOf(*bytes)) : nlohmann::json(nullptr);
}

// The value at `key`, which must be there.
const nlohmann::json &Member(const nlohmann::json &object, const char *key, const char *where)
{
    auto found = object.find(key);
    if (found == object.end()) throw Failure {std::string(where) + " has no \"" + key + "\""};
    return *found;
}

std::optional<Bytes> Contents(const nlohmann::json &item, const char *key)
{
    const nlohmann::json &value = Member(item, key, "an item");
    if (value.is_null()) return std::nullopt;
    if (!value.is_string()) throw Failure {std::string("an item's \"") + key + "\" is neither hex text nor null"};
    auto bytes = zuvfactory::DecodeHex(value.get_ref<const std::string &>());
    if (!bytes) throw Failure {std::string("an item's \"") + key + "\" is not hex text"};
    return bytes;
}

}  // namespace

bool IsDevicePath(std::string_view relative)
{
    if (relative == "parameters") return true;
    for (std::string_view folder : kItemFolders) {
        if (relative.size() <= folder.size() || relative.substr(0, folder.size()) != folder) continue;
        std::string_view name = relative.substr(folder.size());
        return name.find('/') == std::string_view::npos && name != "." && name != ".." &&
               name.find('\0') == std::string_view::npos;
    }
    return false;
}

bool IsLayoutPath(std::string_view relative)
{
    return relative == "parameters" || relative.substr(0, 9) == "security/";
}

std::string JournalText(const JournalDoc &doc)
{
    nlohmann::json items = nlohmann::json::array();
    for (const JournalEntry &entry : doc.entries) {
        items.push_back(
            {{"path", entry.relative}, {"before", HexOrNull(entry.before)}, {"after", HexOrNull(entry.after)}});
    }
    nlohmann::json out {{"version", kJournalVersion}, {"batch", doc.batch}, {"items", items}};
    if (!doc.id.empty()) out["id"] = doc.id;
    if (!doc.device.empty()) out["device"] = doc.device;
    return out.dump() + "\n";
}

JournalDoc ParseJournal(std::string_view text)
{
    nlohmann::json doc = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (!doc.is_object()) throw Failure {"not a journal of this tool"};
    const nlohmann::json &version = Member(doc, "version", "the journal");
    if (!version.is_number_integer() || version.get<int64_t>() != kJournalVersion) {
        throw Failure {"not a journal of this version of the tool"};
    }
    const nlohmann::json &batch = Member(doc, "batch", "the journal");
    const nlohmann::json &items = Member(doc, "items", "the journal");
    if (!batch.is_string() || !items.is_array()) throw Failure {"not a journal of this tool"};
    JournalDoc out;
    out.batch = batch.get<std::string>();
    if (auto id = doc.find("id"); id != doc.end()) {
        if (!id->is_string() || id->get_ref<const std::string &>().size() != kBatchIdHexLen ||
            !zuvfactory::DecodeHex(id->get_ref<const std::string &>())) {
            throw Failure {"the journal's batch id is not 16 bytes of hex"};
        }
        out.id = id->get<std::string>();
    }
    if (auto device = doc.find("device"); device != doc.end()) {
        if (!device->is_string() || device->get_ref<const std::string &>().size() != kDeviceIdHexLen ||
            !zuvfactory::DecodeHex(device->get_ref<const std::string &>())) {
            throw Failure {"the journal's device is not 32 bytes of hex"};
        }
        out.device = device->get<std::string>();
    }
    for (const nlohmann::json &item : items) {
        if (!item.is_object()) throw Failure {"an item is not an object"};
        const nlohmann::json &path = Member(item, "path", "an item");
        if (!path.is_string() || !IsDevicePath(path.get_ref<const std::string &>())) {
            throw Failure {"an item names no file of the device"};
        }
        std::string relative = path.get<std::string>();
        if (IsLayoutPath(relative) && out.batch != kLayoutBatch) {
            throw Failure {"a " + std::string(out.batch.substr(0, 32)) + " batch names " + relative +
                           ", which only init writes"};
        }
        out.entries.push_back({relative, Contents(item, "before"), Contents(item, "after")});
    }
    return out;
}

}  // namespace facdata
