// The subcommands as functions of their parsed options: the command layer (the *_cli.cpp
// files) binds each command line to one of these structs and calls its Run function,
// which reports through the Output and hands back the exit status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "output.h"

namespace facdata {

// inspect: stored records (TAGs or --all), a record file (--record, --tag) or a signed
// command (--command NAME HEX).
struct InspectArgs {
    std::string device;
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
    std::string device;
    std::vector<std::string> tags;
    bool all = false;
    bool requireAll = false;
};
int RunRead(const ReadArgs &args, Output &out);

struct CatalogueArgs {
    std::string device;  // empty: version 1's catalogue
};
int RunCatalogue(const CatalogueArgs &args, Output &out);

struct RecordGetArgs {
    std::string device;
    std::optional<std::string> field;
    std::optional<uint32_t> offset;
};
int RunRecordGet(const RecordGetArgs &args, Output &out);

struct RecordSetArgs {
    std::string device;
    std::optional<uint32_t> offset;
    std::vector<std::string> args;  // [FIELD] HEX
};
int RunRecordSet(const RecordSetArgs &args, Output &out);

struct TestResultGetArgs {
    std::string device;
    std::optional<std::string> tag;
};
int RunTestResultGet(const TestResultGetArgs &args, Output &out);

struct TestResultSetArgs {
    std::string device;
    std::vector<std::string> args;  // TAG VALUE
    bool hex = false;
    bool replace = false;
};
int RunTestResultSet(const TestResultSetArgs &args, Output &out);

struct NalArgs {
    std::string device;
};
int RunNal(const NalArgs &args, Output &out);

}  // namespace facdata
