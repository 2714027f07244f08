// read and catalogue: signed items through the library, and the active catalogue.
#include <cstdio>
#include <memory>

#include "cli.h"
#include "device.h"
#include "items.h"
#include "read_output.h"

namespace facdata {
namespace {

std::string Padded(const std::string &text, size_t width)
{
    return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}

}  // namespace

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
            line += std::string("(read back ") + StatusName(item.readBack) + "); holds again: " + StatusName(item.holds);
            if (item.holds == ReadStatus::kVerified) {
                row["value"] = TextOrNull(item.value);
                row["hex"] = HexOf(item.value);
                line += " " + Shown(item.value);
            }
        }
        if (!item.heldBy.empty()) {
            row["heldBy"] = item.heldBy;
            line += std::string(item.status == ReadStatus::kRolledBack ? " (" : "(") + "the item holds " + item.heldBy + ")";
        }
        bool failed = item.status == ReadStatus::kRefused ||
                      (item.status == ReadStatus::kRolledBack && item.readBack == ReadStatus::kRefused);
        if (failed) row["reason"] = item.reason;
        out.Line(line);
        out.Log(row, item.log, failed);
        array.push_back(row);
    }
}

void AddReadCommands(CLI::App &app, Commands &commands)
{
    struct Read {
        std::string device;
        std::vector<std::string> tags;
        bool all = false;
        bool requireAll = false;
    };
    auto read = std::make_shared<Read>();
    auto *readApp = app.add_subcommand("read",
                                       "read items through the library: verified, absent or refused, and the value; exit 1 "
                                       "when one is refused or a named item is absent");
    AddDeviceOption(readApp, read->device);
    readApp->add_option("tags", read->tags, "the items' tags");
    readApp->add_flag("--all", read->all, "every catalogue item");
    readApp->add_flag("--require-all", read->requireAll,
                      "with --all: exit 1 unless every item is verified (CTEI or CMEI counts when the other verifies in "
                      "their shared item)");
    commands.push_back({readApp, [read](Output &out) {
        if (read->all == !read->tags.empty()) throw UsageError {"read takes TAGs or --all"};
        if (read->requireAll && !read->all) throw UsageError {"--require-all goes with --all"};
        UseDevice(read->device);
        std::vector<const FacSignDataItem *> rows;
        if (read->all) {
            rows = Catalogue();
        } else {
            for (const std::string &tag : read->tags) rows.push_back(&RowOf(tag));
        }
        std::vector<ReadResult> results;
        std::string refused;
        std::string absent;
        for (const FacSignDataItem *row : rows) {
            results.push_back(ReadSigned(*row));
            ReadStatus status = results.back().status;
            if (status == ReadStatus::kRefused) refused += std::string(refused.empty() ? "" : ", ") + row->funcTag;
            // A station gate wants every item; an item held by its sharer counts when that verifies.
            bool missing = status == ReadStatus::kAbsent && (!read->all || (read->requireAll && results.back().heldBy.empty()));
            if (missing) absent += std::string(absent.empty() ? "" : ", ") + row->funcTag;
        }
        ShowItems(out, results);
        if (!refused.empty()) return out.Fail("the library refused " + refused, kExitRefused);
        if (!absent.empty()) return out.Fail("not stored: " + absent, kExitRefused);
        return out.Finish(kExitOk);
    }});

    auto device = std::make_shared<std::string>();
    auto *catalogueApp = app.add_subcommand("catalogue", "list the active catalogue's items: tag, sign type, item, length, form, layout");
    catalogueApp->add_option("--device", *device, "the device whose catalogue is active (default: $ZUV_DEVICE_DIR; without one, version 1's)")
        ->envname("ZUV_DEVICE_DIR");
    commands.push_back({catalogueApp, [device](Output &out) {
        if (!device->empty()) UseDevice(*device);
        nlohmann::json &array = out.Doc()["items"];
        array = nlohmann::json::array();
        for (const FacSignDataItem *row : Catalogue()) {
            std::string length = row->tarValueLen != 0 ? std::to_string(row->tarValueLen) : "1-999";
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
    }});
}

}  // namespace facdata
