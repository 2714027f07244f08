// record, test-result and nal: their options, bound to the arguments of their Run functions.
#include <memory>

#include "facdata/cli/cli.h"
#include "facdata/commands/runs.h"

namespace facdata {

void AddRecordCommands(CLI::App &app, Commands &commands)
{
    auto *record = app.add_subcommand("record", "item-210 fields and pre-test flags");
    record->require_subcommand(1);
    constexpr const char *kFields =
        "BTLV, MCFLAG, BOOT_SPEED_OPT, PM_ST, NC_BTLV_TH, RTSA_TIMES, RTSA_RESULT or QC_RESULT";

    auto get = std::make_shared<RecordGetArgs>();
    auto *getApp =
        record->add_subcommand("get", "print a field (by name) or the 8 bytes of a pre-test flag (--offset)");
    AddDeviceOption(getApp, get->device);
    getApp->add_option("field", get->field, kFields);
    getApp->add_option("--offset", get->offset, "byte offset of a pre-test flag, 0 to 56");
    commands.push_back({getApp, [get](Output &out) { return RunRecordGet(*get, out); }});

    auto set = std::make_shared<RecordSetArgs>();
    auto *setApp = record->add_subcommand("set", "write a field or a pre-test flag, 1 to 8 bytes in hex (zeros after)");
    AddDeviceOption(setApp, set->device);
    AddKeyOptions(setApp, set->key, "the factory private key, proven to the device before the write")->required();
    setApp->add_option("--offset", set->offset, "byte offset of a pre-test flag, 0 to 56");
    setApp->add_option("args", set->args, "[FIELD] HEX")->expected(1, 2);
    commands.push_back({setApp, [set](Output &out) { return RunRecordSet(*set, out); }});

    // Read with get and written with set, as record's fields are; the bare TAG form of
    // earlier releases still reads.
    constexpr const char *kResults = "the result's tag: TMMI, RUNTEST, MSPES, RUNBTEST or VBOARDID";
    auto result = std::make_shared<TestResultGetArgs>();
    auto *resultApp = app.add_subcommand("test-result",
                                         "raw factory test results: get TAG prints one (so does test-result TAG), "
                                         "set TAG VALUE stores one");
    resultApp->require_subcommand(0, 1);
    AddDeviceOption(resultApp, result->device);
    resultApp->add_option("tag", result->tag, kResults);
    commands.push_back({resultApp, [result](Output &out) { return RunTestResultGet(*result, out); }});

    // One set of arguments with the bare form: get's --device falls through to test-result's.
    auto *getResultApp = resultApp->add_subcommand(
        "get", "print a raw test result (--device DIR, else $ZUV_DEVICE_DIR, as for test-result)");
    getResultApp->fallthrough();
    getResultApp->add_option("tag", result->tag, kResults)->required();
    commands.push_back({getResultApp, [result](Output &out) { return RunTestResultGet(*result, out); }});

    auto setResult = std::make_shared<TestResultSetArgs>();
    auto *setResultApp = resultApp->add_subcommand("set", "store a raw test result where the library reads it");
    AddDeviceOption(setResultApp, setResult->device);
    AddKeyOptions(setResultApp, setResult->key, "the factory private key, proven to the device before the write")
        ->required();
    setResultApp->add_option("args", setResult->args, "TAG VALUE (TMMI and RUNTEST: 4 bytes)")->expected(2);
    setResultApp->add_flag("--hex", setResult->hex, "VALUE is hex");
    setResultApp->add_flag("--replace", setResult->replace,
                           "write over an OEM-info item that holds a verified signed record");
    commands.push_back({setResultApp, [setResult](Output &out) { return RunTestResultSet(*setResult, out); }});

    auto nal = std::make_shared<NalArgs>();
    auto *nalApp = app.add_subcommand("nal", "print the NAL number");
    AddDeviceOption(nalApp, nal->device);
    commands.push_back({nalApp, [nal](Output &out) { return RunNal(*nal, out); }});
}

}  // namespace facdata
