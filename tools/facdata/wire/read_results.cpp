#include "facdata/wire/read_results.h"

#include <array>
#include <string_view>

#include "facdata/common/output.h"
#include "facdata/wire/ops.h"
#include "factory/record_format.h"

namespace facdata {

const char *StatusName(ReadStatus status)
{
    switch (status) {
        case ReadStatus::kVerified: return "verified";
        case ReadStatus::kAbsent: return "absent";
        case ReadStatus::kRefused: return "refused";
        case ReadStatus::kRolledBack: return "rolled back";
    }
    return "?";
}

std::string VerifiedHolding(const FacSignDataItem &row, const ReadResult &now)
{
    std::string tag = row.funcTag;
    if (now.status == ReadStatus::kVerified)
        return tag + " holds a verified " + tag + " record (" + Shown(now.value) + ")";
    if (!now.heldBy.empty()) {
        return tag + ": its OEM-info item " + std::to_string(row.mainId) + " holds a verified " + now.heldBy +
               " record";
    }
    return "";
}

}  // namespace facdata

namespace facdata::wire {
namespace {

// The statuses StatusOf can recognise; one left out here is refused on arrival even if StatusName
// has a name for it.
constexpr std::array kStatuses = {ReadStatus::kVerified, ReadStatus::kAbsent, ReadStatus::kRefused,
                                  ReadStatus::kRolledBack};

ReadStatus StatusOf(const std::string &name)
{
    for (ReadStatus status : kStatuses) {
        if (name == StatusName(status)) return status;
    }
    throw ProtocolError {kMalformed, "no read status is named \"" + name + "\""};
}

}  // namespace

Json LogJson(const std::vector<std::string> &lines)
{
    Json log = Json::array();
    for (const std::string &line : lines) {
        if (log.size() == kMaxLogLines) break;
        log.push_back(line.substr(0, kMaxLogLine));
    }
    return log;
}

Json ReadResultJson(const ReadResult &result)
{
    Json item = {{"tag", result.row->funcTag},
                 {"status", StatusName(result.status)},
                 {"value", Hex(result.value)},
                 {"scheme", result.scheme},
                 {"fallback", result.fallback},
                 {"heldBy", result.heldBy},
                 {"reason", result.reason.substr(0, kMaxLogLine)}};
    // The library's lines only where the platform gives them back; a board has none.
    if (!result.log.empty()) item["log"] = LogJson(result.log);
    if (result.status == ReadStatus::kRolledBack) {
        item["readBack"] = StatusName(result.readBack);
        item["holds"] = StatusName(result.holds);
    }
    return item;
}

ReadResult ReadResultOf(const Json &item, const FacSignDataItem &row)
{
    Fields fields(item);
    ReadResult result(row);
    if (fields.Text("tag", kMaxName) != row.funcTag) {
        throw ProtocolError {kMalformed, std::string("an answer for ") + row.funcTag + " names another tag"};
    }
    result.status = StatusOf(fields.Text("status", 16));
    result.value = fields.Hex("value", 0, zuvfactory::kMaxFieldLen);
    result.scheme = fields.Text("scheme", 8);
    result.fallback = fields.Flag("fallback");
    result.heldBy = fields.Text("heldBy", kMaxName);
    result.reason = fields.Text("reason", kMaxLogLine);
    if (fields.Has("log")) result.log = fields.Texts("log", 0, kMaxLogLines, kMaxLogLine);
    if (result.status == ReadStatus::kRolledBack) {
        result.readBack = StatusOf(fields.Text("readBack", 16));
        result.holds = StatusOf(fields.Text("holds", 16));
    }
    fields.Done();
    return result;
}

}  // namespace facdata::wire
