// The subcommands as functions of their parsed options: the command layer (the *_cli.cpp
// files) binds each command line to one of these structs and calls its Run function,
// which reports through the Output and hands back the exit status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "facdata/station/agent_link.h"
#include "facdata/devicefolder/device.h"
#include "facdata/station/line_provision.h"
#include "facdata/station/shift.h"
#include "facdata/common/output.h"
#include "facdata/signers/signers.h"

namespace facdata {

struct KeygenArgs {
    std::string out;  // the directory
    std::string passphraseFile;
};
int RunKeygen(const KeygenArgs &args, Output &out);

struct GetpubArgs {
    KeyOptions key;
    std::string out;  // empty: standard output
};
int RunGetpub(const GetpubArgs &args, Output &out);

struct InitArgs {
    InitOptions options;
    std::optional<std::string> hun;  // hex
};
int RunInit(const InitArgs &args, Output &out);

struct PlatformArgs {
    DeviceTarget device;
};
int RunPlatform(const PlatformArgs &args, Output &out);

struct ProvisionArgs {
    DeviceTarget device;
    KeyOptions key;
    std::string scheme;  // empty: what the device checks
    std::string from;    // "-": standard input
    std::vector<std::string> pairs;
    bool replace = false;
    LineOptions line;
    std::vector<std::string> allocate;  // tags drawn from the ledger's pools
};
int RunProvision(const ProvisionArgs &args, Output &out, const BookOpener &openBook);

// station: many devices, one a line of `queue` ("-": standard input), with one key,
// ledger and catalogue; one result document a device as it finishes.
struct StationArgs {
    KeyOptions key;
    std::string scheme;
    std::string queue = "-";
    bool replace = false;
    LineOptions line;
    ShiftOptions shift;   // the metrics and the lines to run again
    size_t parallel = 1;  // devices in flight at once
};
int RunStation(const StationArgs &args, Output &out, const BookOpener &openBook);

struct CommandSignArgs {
    KeyOptions key;
    DeviceTarget device;
    std::optional<std::string> hun;  // hex, in place of the device's
    bool qcom = false;
    std::string name;
    std::string decodeHex;
};
int RunCommandSign(const CommandSignArgs &args, Output &out);

struct CommandCheckArgs {
    DeviceTarget device;
    std::string name;
    std::string hex;
    std::string decodeHex;
};
int RunCommandCheck(const CommandCheckArgs &args, Output &out);

// inspect: stored records (TAGs or --all), a record file (--record, --tag) or a signed
// command (--command NAME HEX).
struct InspectArgs {
    DeviceTarget device;
    std::vector<std::string> tags;
    bool all = false;
    std::string record;
    std::string tag;
    std::optional<int32_t> serviceVersion;
    std::string pubkey;
    std::string hun;
    std::vector<std::string> command;  // NAME HEX
    std::string decode;
};
// Picks the form from the arguments given: RunInspectCommand, a record file, or the
// device's items.
int RunInspect(const InspectArgs &args, Output &out);
int RunInspectCommand(const InspectArgs &args, Output &out);

struct VerifyArgs {
    std::string pubkey;
    std::string hun;
    std::string tag;
    std::string record;
    std::string scheme = "pss";
};
int RunVerify(const VerifyArgs &args, Output &out);

struct ReadArgs {
    DeviceTarget device;
    std::vector<std::string> tags;
    bool all = false;
    bool requireAll = false;
};
int RunRead(const ReadArgs &args, Output &out);

struct CatalogueArgs {
    DeviceTarget device;  // none: version 1's catalogue
};
int RunCatalogue(const CatalogueArgs &args, Output &out);

struct RecordGetArgs {
    DeviceTarget device;
    std::optional<std::string> field;
    std::optional<uint32_t> offset;
};
int RunRecordGet(const RecordGetArgs &args, Output &out);

struct RecordSetArgs {
    DeviceTarget device;
    KeyOptions key;  // proven to the device before the write
    std::optional<uint32_t> offset;
    std::vector<std::string> args;  // [FIELD] HEX
};
int RunRecordSet(const RecordSetArgs &args, Output &out);

struct TestResultGetArgs {
    DeviceTarget device;
    std::optional<std::string> tag;
};
int RunTestResultGet(const TestResultGetArgs &args, Output &out);

struct TestResultSetArgs {
    DeviceTarget device;
    KeyOptions key;                 // proven to the device before the write
    std::vector<std::string> args;  // TAG VALUE
    bool hex = false;
    bool replace = false;
};
int RunTestResultSet(const TestResultSetArgs &args, Output &out);

struct NalArgs {
    DeviceTarget device;
};
int RunNal(const NalArgs &args, Output &out);

}  // namespace facdata
