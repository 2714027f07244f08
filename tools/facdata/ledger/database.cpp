#include "facdata/ledger/database.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <set>

#include "facdata/common/errors.h"
#include "facdata/ledger/backends.h"

namespace facdata::ledger {
namespace {

// Version 1 had no free list of the pools and no index of batches; a ledger of it is
// brought to 2 when it is opened.
constexpr std::string_view kSchemaVersion = "2";
constexpr std::string_view kOldSchemaVersion = "1";

// Any PostgreSQL advisory lock id: the ledger's schema is made under it, once, however
// many stations open a new database at the same moment.
constexpr int64_t kSchemaLock = 0x66616364'6c656467;  // "facdledg"

// The tables every ledger has, version 1's among them.
constexpr std::array<std::string_view, 7> kTables = {"meta",        "head",        "keys",     "entries",
                                                     "pool_ranges", "pool_values", "pool_free"};

// The chain's entries are one table: a signature entry leaves the outcome's columns empty
// and the other way round. The head is one row, the newest entry's sequence and hash,
// which every append locks.
constexpr std::array<std::string_view, 13> kSchema = {
    "CREATE TABLE IF NOT EXISTS meta (name TEXT PRIMARY KEY, value TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS head (id INTEGER PRIMARY KEY CHECK (id = 1), seq BIGINT NOT NULL, "
    "hash TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS keys (fingerprint TEXT PRIMARY KEY, pem TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS entries (seq BIGINT PRIMARY KEY, kind TEXT NOT NULL, at TEXT NOT NULL, "
    "station TEXT NOT NULL, credential TEXT NOT NULL, batch TEXT NOT NULL, device TEXT NOT NULL, "
    "tag TEXT NOT NULL, value TEXT NOT NULL, random TEXT NOT NULL, scheme TEXT NOT NULL, "
    "key_fingerprint TEXT NOT NULL, message TEXT NOT NULL, digest TEXT NOT NULL, signature TEXT NOT NULL, "
    "settles BIGINT NOT NULL, outcome TEXT NOT NULL, note TEXT NOT NULL, hash TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS entries_value ON entries (value)",
    "CREATE INDEX IF NOT EXISTS entries_device ON entries (device)",
    "CREATE INDEX IF NOT EXISTS entries_station ON entries (station)",
    "CREATE INDEX IF NOT EXISTS entries_settles ON entries (settles)",
    "CREATE INDEX IF NOT EXISTS entries_batch ON entries (batch)",
    // A range hands its values out in order: `handed` of them are gone.
    "CREATE TABLE IF NOT EXISTS pool_ranges (tag TEXT NOT NULL, range_first TEXT NOT NULL, "
    "range_last TEXT NOT NULL, handed BIGINT NOT NULL, PRIMARY KEY (tag, range_first))",
    // A value given out: bound to its device until it is verified there, then used.
    "CREATE TABLE IF NOT EXISTS pool_values (tag TEXT NOT NULL, value TEXT NOT NULL, device TEXT NOT NULL, "
    "state TEXT NOT NULL, at TEXT NOT NULL, PRIMARY KEY (tag, value), UNIQUE (tag, device))",
    // Values handed out once and given back (nothing was signed with them, or released):
    // the next devices take these first.
    "CREATE TABLE IF NOT EXISTS pool_free (tag TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY (tag, value))",
    "INSERT INTO head (id, seq, hash) VALUES (1, 0, "
    "'0000000000000000000000000000000000000000000000000000000000000000') ON CONFLICT DO NOTHING",
};

// "postgresql", "file": the scheme of a `where` that has one ("NAME://...").
std::string SchemeOf(std::string_view where)
{
    size_t colon = where.find("://");
    if (colon == std::string_view::npos || colon == 0) return "";
    std::string_view name = where.substr(0, colon);
    bool word =
        std::isalpha(static_cast<unsigned char>(name[0])) != 0 && std::all_of(name.begin(), name.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
        });
    return word ? std::string(name) : "";
}

// PGPASSWORD as the process had it, once KeepLedgerVariablesFromChildren took it out of
// the environment: every connection of the process is given it as libpq would have taken
// it from there.
std::optional<std::string> &HeldPassword()
{
    static std::optional<std::string> password;
    return password;
}

// The names of the database's tables.
std::set<std::string> TablesOf(Sql &sql)
{
    std::set<std::string> tables;
    for (const Row &row : sql.Query(sql.TablesQuery())) tables.insert(row[0]);
    return tables;
}

std::string Version(Sql &sql)
{
    std::vector<Row> version = sql.Query("SELECT value FROM meta WHERE name = 'schema'");
    return version.empty() ? "" : version[0][0];
}

std::string NoLedger(const std::string &where, const std::string &why)
{
    return ShownWhere(where) + " is no ledger (" + why + "): facdata ledger init " + ShownWhere(where) +
           " --line NAME makes one";
}

// What the database is: "none" (no tables), "old", "current", or a refusal thrown.
enum class State { kNone, kOld, kCurrent };

State StateOf(Sql &sql, const std::string &where)
{
    std::set<std::string> tables = TablesOf(sql);
    if (tables.empty()) return State::kNone;
    if (tables.count("meta") == 0) throw Failure {NoLedger(where, "its tables are not a ledger's: no table meta")};
    std::string version = Version(sql);
    if (version != kSchemaVersion && version != kOldSchemaVersion) {
        throw Failure {"the ledger's schema is version " + (version.empty() ? "(none)" : version) +
                       "; this facdata knows version " + std::string(kSchemaVersion)};
    }
    for (std::string_view table : kTables) {
        if (tables.count(std::string(table)) != 0) continue;
        if (table == "pool_free" && version == kOldSchemaVersion) continue;
        throw Failure {"the ledger " + ShownWhere(where) + " has lost its table " + std::string(table) +
                       ": it is no whole ledger (facdata ledger verify on its archive, or restore it)"};
    }
    return version == kSchemaVersion ? State::kCurrent : State::kOld;
}

void Prepare(Database &db, const std::string &where, Open how)
{
    State state = State::kCurrent;
    db.Read([&](Sql &sql) { state = StateOf(sql, where); });
    if (state == State::kCurrent) return;
    if (state == State::kNone && how == Open::kLedger) throw Failure {NoLedger(where, "it has no tables")};
    db.Write([&](Sql &sql) {
        if (db.Backend() == "postgresql") sql.Query("SELECT pg_advisory_xact_lock(?)", {kSchemaLock});
        // Another station may have made or brought it up meanwhile.
        State now = StateOf(sql, where);
        if (now == State::kCurrent) return;
        if (now == State::kNone && how == Open::kLedger) throw Failure {NoLedger(where, "it has no tables")};
        for (std::string_view statement : kSchema) sql.Query(statement);
        sql.Query("INSERT INTO meta (name, value) VALUES ('schema', ?) ON CONFLICT (name) DO UPDATE SET value = ?",
                  {std::string(kSchemaVersion), std::string(kSchemaVersion)});
    });
}

}  // namespace

const std::optional<std::string> &HeldLedgerPassword()
{
    return HeldPassword();
}

void KeepLedgerVariablesFromChildren()
{
    ::unsetenv("FACDATA_LEDGER");
    if (const char *password = std::getenv("PGPASSWORD")) {
        HeldPassword() = password;
        ::unsetenv("PGPASSWORD");
    }
}

std::unique_ptr<Database> OpenDatabase(const std::string &where, Open how)
{
    if (where.empty()) throw UsageError {"no ledger given: --ledger FILE or postgresql://..., or FACDATA_LEDGER"};
    std::string scheme = SchemeOf(where);
    if (!scheme.empty() && !IsServerUri(where)) {
        throw UsageError {"unknown scheme \"" + scheme +
                          "://\" of the ledger: a ledger is an SQLite file or a postgresql:// (postgres://) URI"};
    }
    std::unique_ptr<Database> db = IsServerUri(where) ? OpenPostgres(where) : OpenSqlite(where, how == Open::kMake);
    Prepare(*db, where, how);
    return db;
}

}  // namespace facdata::ledger
