// read and catalogue: signed items through the library, and the active catalogue.
#include "facdata/rules/catalogue_rules.h"
#include "facdata/common/errors.h"
#include "facdata/station/agent_client.h"
#include "facdata/station/read_output.h"
#include "facdata/commands/runs.h"
#include "factory/record_format.h"

namespace facdata {

void ShowItems(Output &out, const std::vector<ReadResult> &items)
{
    nlohmann::json &array = out.Doc()["items"];
    array = nlohmann::json::array();
    for (const ReadResult &item : items) {
        nlohmann::json row = {{"tag", item.row->funcTag},
                              {"status", StatusName(item.status)},
                              {"id", {{"mainId", item.row->mainId}, {"subId", item.row->subId}}}};
        std::string line = Padded(item.row->funcTag, 12) + Padded(StatusName(item.status), 9);
        if (item.status == ReadStatus::kVerified) {
            row["value"] = TextOrNull(item.value);
            row["hex"] = HexOf(item.value);
            row["scheme"] = item.scheme;
            row["fallback"] = item.fallback;
            line += Shown(item.value);
            if (item.fallback) line += "  (pkcs1, as the fallback)";
        }
        if (item.status == ReadStatus::kRolledBack) {
            row["readBack"] = StatusName(item.readBack);
            row["holds"] = StatusName(item.holds);
            line +=
                std::string("(read back ") + StatusName(item.readBack) + "); holds again: " + StatusName(item.holds);
            if (item.holds == ReadStatus::kVerified) {
                row["value"] = TextOrNull(item.value);
                row["hex"] = HexOf(item.value);
                line += " " + Shown(item.value);
            }
        }
        if (!item.heldBy.empty()) {
            row["heldBy"] = item.heldBy;
            line += std::string(item.status == ReadStatus::kRolledBack ? " (" : "(") + "the item holds " + item.heldBy +
                    ")";
        }
        bool failed = item.status == ReadStatus::kRefused ||
                      (item.status == ReadStatus::kRolledBack && item.readBack == ReadStatus::kRefused);
        if (failed) row["reason"] = item.reason;
        out.Line(line);
        out.Log(row, item.log, failed);
        array.push_back(row);
    }
}

int RunRead(const ReadArgs &args, Output &out)
{
    if (args.all == !args.tags.empty()) throw UsageError {"read takes TAGs or --all"};
    if (args.requireAll && !args.all) throw UsageError {"--require-all goes with --all"};
    std::unique_ptr<AgentLink> device = Connect(args.device);
    Rows rows;
    if (args.all) {
        rows = device->Catalogue();
    } else {
        for (const std::string &tag : args.tags) rows.push_back(&RowOf(device->Catalogue(), tag));
    }
    std::vector<ReadResult> results = client::Read(*device, rows);
    std::string refused;
    std::string absent;
    for (size_t i = 0; i < rows.size(); ++i) {
        const FacSignDataItem *row = rows[i];
        ReadStatus status = results[i].status;
        if (status == ReadStatus::kRefused) refused += std::string(refused.empty() ? "" : ", ") + row->funcTag;
        // A station gate wants every item; an item held by its sharer counts when that verifies.
        bool missing = status == ReadStatus::kAbsent && (!args.all || (args.requireAll && results[i].heldBy.empty()));
        if (missing) absent += std::string(absent.empty() ? "" : ", ") + row->funcTag;
    }
    ShowItems(out, results);
    if (!refused.empty()) return out.Fail("the library refused " + refused, kExitRefused);
    if (!absent.empty()) return out.Fail("not stored: " + absent, kExitRefused);
    return out.Finish(kExitOk);
}

int RunCatalogue(const CatalogueArgs &args, Output &out)
{
    // The device's version picks its catalogue; without a device, version 1's.
    std::unique_ptr<AgentLink> device;
    if (!args.device.dir.empty() || !args.device.connect.empty()) device = Connect(args.device);
    const Rows rows = device ? device->Catalogue() : Catalogue();
    nlohmann::json &array = out.Doc()["items"];
    array = nlohmann::json::array();
    for (const FacSignDataItem *row : rows) {
        std::string length =
            row->tarValueLen != 0 ? std::to_string(row->tarValueLen) : "1-" + std::to_string(zuvfactory::kMaxFieldLen);
        if (std::string(row->funcTag) == "NAL") length = "1-64";
        array.push_back({{"tag", row->funcTag},
                         {"signType", row->signType},
                         {"mainId", row->mainId},
                         {"subId", row->subId},
                         {"length", length},
                         {"form", RuleText(*row)},
                         {"layout", LayoutName(*row)}});
        std::string item = std::to_string(row->mainId) + (row->subId >= 0 ? "." + std::to_string(row->subId) : "");
        out.Line(Padded(row->funcTag, 12) + Padded(row->signType, 24) + Padded(item, 7) + Padded(length, 6) +
                 Padded(LayoutName(*row), 9) + RuleText(*row));
    }
    return out.Finish(0);
}

}  // namespace facdata
