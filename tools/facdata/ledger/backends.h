// The ledger's two backends, the only part of the tool that needs the SQLite and
// PostgreSQL libraries. The tool keeps them in a module of its own (facdata-ledger.so),
// loaded when a ledger is first opened, so that a run without a ledger does not load
// those libraries; the tests and benchmarks link them in (facdata_ledger). OpenSqlite and
// OpenPostgres (database.h) reach them either way.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "facdata/ledger/database.h"

namespace facdata::ledger {

// The backends themselves. `password` is given the server's connections in place of
// PGPASSWORD, which KeepLedgerVariablesFromChildren took from the environment.
std::unique_ptr<Database> OpenSqliteFile(const std::string &path, bool make);
std::unique_ptr<Database> OpenPostgresServer(const std::string &uri, const std::optional<std::string> &password);

// PGPASSWORD as KeepLedgerVariablesFromChildren found it; nothing when it was unset.
const std::optional<std::string> &HeldLedgerPassword();

// What the module hands the tool: the backends, and the tool's version it was built with.
// A module of another version of the tool is refused: the two share C++ types.
struct Backends {
    const char *version;
    std::unique_ptr<Database> (*openSqlite)(const std::string &path, bool make);
    std::unique_ptr<Database> (*openPostgres)(const std::string &uri, const std::optional<std::string> &password);
};

// The module's file name, and its one exported function, which returns its Backends.
inline constexpr const char *kBackendsModule = "facdata-ledger.so";
inline constexpr const char *kBackendsEntry = "facdata_ledger_backends";
using BackendsEntry = const Backends *(*)();

}  // namespace facdata::ledger
