// record, test-result and nal: factory records and unsigned results.
#include <memory>
#include <optional>

#include "cli.h"
#include "device.h"
#include "records.h"

namespace facdata {
namespace {

void ShowValue(Output &out, const Bytes &value)
{
    out.Doc()["value"] = TextOrNull(value);
    out.Doc()["hex"] = HexOf(value);
    out.Line(Shown(value));
}

}  // namespace

void AddRecordCommands(CLI::App &app, Commands &commands)
{
    auto *record = app.add_subcommand("record", "item-210 fields and pre-test flags");
    record->require_subcommand(1);
    constexpr const char *kFields = "BTLV, MCFLAG, BOOT_SPEED_OPT, PM_ST, NC_BTLV_TH, RTSA_TIMES, RTSA_RESULT or QC_RESULT";

    struct Get {
        std::string device;
        std::optional<std::string> field;
        std::optional<uint32_t> offset;
    };
    auto get = std::make_shared<Get>();
    auto *getApp = record->add_subcommand("get", "print a field (by name) or the 8 bytes of a pre-test flag (--offset)");
    AddDeviceOption(getApp, get->device);
    getApp->add_option("field", get->field, kFields);
    getApp->add_option("--offset", get->offset, "byte offset of a pre-test flag, 0 to 56");
    commands.push_back({getApp, [get](Output &out) {
        if (get->field.has_value() == get->offset.has_value()) throw UsageError {"record get takes a FIELD or --offset N"};
        UseDevice(get->device);
        std::optional<Bytes> value = get->field ? GetField(*get->field) : GetPreTestFlag(*get->offset);
        out.Doc()["status"] = value ? "present" : "absent";
        if (!value) {
            out.Line("absent");
            return out.Fail(std::string(get->field ? *get->field : "the pre-test flag") + ": nothing is stored", kExitRefused);
        }
        ShowValue(out, *value);
        return out.Finish(0);
    }});

    struct Set {
        std::string device;
        std::optional<uint32_t> offset;
        std::vector<std::string> args;
    };
    auto set = std::make_shared<Set>();
    auto *setApp = record->add_subcommand("set", "write a field or a pre-test flag, 1 to 8 bytes in hex (zeros after)");
    AddDeviceOption(setApp, set->device);
    setApp->add_option("--offset", set->offset, "byte offset of a pre-test flag, 0 to 56");
    setApp->add_option("args", set->args, "[FIELD] HEX")->expected(1, 2);
    commands.push_back({setApp, [set](Output &out) {
        bool byName = set->args.size() == 2;
        if (byName == set->offset.has_value()) throw UsageError {"record set takes FIELD HEX or --offset N HEX"};
        Bytes value = BytesOfHex(set->args.back());
        UseDevice(set->device, Access::kWrite);
        if (byName) {
            SetField(set->args[0], value);
        } else {
            SetPreTestFlag(*set->offset, value);
        }
        out.Doc()["hex"] = HexOf(value);
        out.Line("stored");
        return out.Finish(0);
    }});

    struct Result {
        std::string device;
        std::vector<std::string> args;
        bool hex = false;
        bool replace = false;
    };
    auto result = std::make_shared<Result>();
    auto *resultApp = app.add_subcommand("test-result", "print a raw factory test result: TMMI, RUNTEST, MSPES, RUNBTEST or VBOARDID");
    resultApp->require_subcommand(0, 1);
    AddDeviceOption(resultApp, result->device);
    resultApp->add_option("tag", result->args, "the result's tag")->expected(1);
    commands.push_back({resultApp, [result](Output &out) {
        if (result->args.empty()) throw UsageError {"test-result takes a TAG, or set TAG VALUE"};
        UseDevice(result->device);
        const std::string &tag = result->args.at(0);
        std::optional<Bytes> value = TestResult(tag);
        out.Doc()["tag"] = tag;
        out.Doc()["status"] = value ? "present" : "absent";
        if (!value) {
            out.Line("absent");
            return out.Fail(tag + ": no result is stored", kExitRefused);
        }
        ShowValue(out, *value);
        return out.Finish(0);
    }});

    auto setResult = std::make_shared<Result>();
    auto *setResultApp = resultApp->add_subcommand("set", "store a raw test result where the library reads it");
    AddDeviceOption(setResultApp, setResult->device);
    setResultApp->add_option("args", setResult->args, "TAG VALUE (TMMI and RUNTEST: 4 bytes)")->expected(2);
    setResultApp->add_flag("--hex", setResult->hex, "VALUE is hex");
    setResultApp->add_flag("--replace", setResult->replace, "write over an OEM-info item that holds a verified signed record");
    commands.push_back({setResultApp, [setResult](Output &out) {
        UseDevice(setResult->device, Access::kWrite);
        const std::string &text = setResult->args.at(1);
        Bytes value = setResult->hex ? BytesOfHex(text) : Bytes(text.begin(), text.end());
        SetTestResult(setResult->args.at(0), value, setResult->replace);
        out.Doc()["tag"] = setResult->args.at(0);
        out.Doc()["hex"] = HexOf(value);
        out.Line("stored");
        return out.Finish(0);
    }});

    auto device = std::make_shared<std::string>();
    auto *nalApp = app.add_subcommand("nal", "print the NAL number");
    AddDeviceOption(nalApp, *device);
    commands.push_back({nalApp, [device](Output &out) {
        UseDevice(*device);
        std::optional<std::string> number = NalNumber();
        out.Doc()["status"] = number ? "verified" : "absent";
        if (!number) {
            out.Line("absent");
            return out.Fail("no NAL number is stored", kExitRefused);
        }
        out.Doc()["nal"] = *number;
        out.Line(*number);
        return out.Finish(0);
    }});
}

}  // namespace facdata
