#include "facdata/ledger/database.h"

#include <array>

#include "facdata/common/errors.h"

namespace facdata::ledger {
namespace {

constexpr std::string_view kSchemaVersion = "1";

// Any PostgreSQL advisory lock id: the ledger's schema is made under it, once, however
// many stations open a new database at the same moment.
constexpr int64_t kSchemaLock = 0x66616364'6c656467;  // "facdledg"

// The chain's entries are one table: a signature entry leaves the outcome's columns empty
// and the other way round. The head is one row, the newest entry's sequence and hash,
// which every append locks.
constexpr std::array<std::string_view, 11> kSchema = {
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
    // A range hands its values out in order: `handed` of them are gone.
    "CREATE TABLE IF NOT EXISTS pool_ranges (tag TEXT NOT NULL, range_first TEXT NOT NULL, "
    "range_last TEXT NOT NULL, handed BIGINT NOT NULL, PRIMARY KEY (tag, range_first))",
    // A value given out: bound to its device until it is verified there, then used.
    "CREATE TABLE IF NOT EXISTS pool_values (tag TEXT NOT NULL, value TEXT NOT NULL, device TEXT NOT NULL, "
    "state TEXT NOT NULL, at TEXT NOT NULL, PRIMARY KEY (tag, value), UNIQUE (tag, device))",
    "INSERT INTO head (id, seq, hash) VALUES (1, 0, "
    "'0000000000000000000000000000000000000000000000000000000000000000') ON CONFLICT DO NOTHING",
};

void CreateSchema(Database &db)
{
    db.Write([&db](Sql &sql) {
        if (db.Backend() == "postgresql") sql.Query("SELECT pg_advisory_xact_lock(?)", {kSchemaLock});
        sql.Query(kSchema[0]);
        std::vector<Row> version = sql.Query("SELECT value FROM meta WHERE name = 'schema'");
        if (!version.empty()) {
            if (version[0][0] != kSchemaVersion) {
                throw Failure {"the ledger's schema is version " + version[0][0] + "; this facdata knows version " +
                               std::string(kSchemaVersion)};
            }
            return;
        }
        for (std::string_view statement : kSchema) sql.Query(statement);
        sql.Query("INSERT INTO meta (name, value) VALUES ('schema', ?)", {std::string(kSchemaVersion)});
    });
}

}  // namespace

bool IsServerUri(std::string_view where)
{
    return where.starts_with("postgresql://") || where.starts_with("postgres://");
}

std::unique_ptr<Database> OpenDatabase(const std::string &where)
{
    if (where.empty()) throw UsageError {"no ledger given: --ledger FILE or postgresql://..., or FACDATA_LEDGER"};
    std::unique_ptr<Database> db = IsServerUri(where) ? OpenPostgres(where) : OpenSqlite(where);
    CreateSchema(*db);
    return db;
}

}  // namespace facdata::ledger
