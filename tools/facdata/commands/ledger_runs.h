// The ledger and pool subcommands as functions of their parsed options.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "facdata/ledger/ledger.h"
#include "facdata/ledger/queries.h"
#include "facdata/common/output.h"
#include "facdata/signers/signers.h"

namespace facdata {

// Says, on standard error and in the document's "warnings", that `where` holds a password.
void WarnOfPassword(const std::string &where, Output &out);

struct LedgerArgs {
    std::string where;  // --ledger: a file or a postgresql:// URI
};

struct LedgerVerifyArgs {
    LedgerArgs ledger;
    std::vector<std::string> checkpoints;     // files
    std::vector<std::string> checkpointKeys;  // the public keys they may be signed with, PEM files
};
int RunLedgerVerify(const LedgerVerifyArgs &args, Output &out);

struct LedgerCheckpointArgs {
    LedgerArgs ledger;
    KeyOptions key;   // the checkpoint key, none of the stations'
    std::string out;  // a new file; empty: standard output
};
int RunLedgerCheckpoint(const LedgerCheckpointArgs &args, Output &out);

struct LedgerInitArgs {
    LedgerArgs ledger;  // where, when no FILE|URL is given
    std::string where;  // FILE|URL
    std::string line;   // --line NAME
};
int RunLedgerInit(const LedgerInitArgs &args, Output &out);

struct LedgerExportArgs {
    LedgerArgs ledger;
    bool csv = false;     // one row a device, in place of the JSON document of the chain
    ledger::Query query;  // with --csv only: its since, until and station choose the rows
};
int RunLedgerExport(const LedgerExportArgs &args, Output &out);

struct LedgerShowArgs {
    LedgerArgs ledger;
    ledger::Query query;
    bool count = false;  // the counts only
};
int RunLedgerShow(const LedgerShowArgs &args, Output &out);

struct LedgerReportArgs {
    LedgerArgs ledger;
    std::string since = "today";
    std::string until;  // empty: now
    std::string html;   // a file for the page; empty: none
};
int RunLedgerReport(const LedgerReportArgs &args, Output &out);

struct PoolAddArgs {
    LedgerArgs ledger;
    std::string tag;
    std::string range;  // FIRST-LAST
    std::string by;     // empty: the host name
};
int RunPoolAdd(const PoolAddArgs &args, Output &out);

struct PoolStatusArgs {
    LedgerArgs ledger;
    std::optional<std::string> tag;
};
int RunPoolStatus(const PoolStatusArgs &args, Output &out);

struct PoolBoundArgs {
    LedgerArgs ledger;
    std::optional<std::string> tag;
};
int RunPoolBound(const PoolBoundArgs &args, Output &out);

struct PoolReleaseArgs {
    LedgerArgs ledger;
    std::string tag;
    std::string value;
    std::string reason;
    std::string by;  // empty: the host name
};
int RunPoolRelease(const PoolReleaseArgs &args, Output &out);

}  // namespace facdata
