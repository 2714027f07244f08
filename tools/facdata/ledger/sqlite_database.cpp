// The embedded backend: one SQLite file in WAL mode, every write transaction begun
// IMMEDIATE, so writers queue on the file's lock from their first statement and a chain
// head read inside one cannot go stale.
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "common/handle.h"
#include "facdata/common/errors.h"
#include "facdata/ledger/backends.h"
#include "facdata/ledger/database.h"

namespace facdata::ledger {
namespace {

using Connection = zuv::Owned<sqlite3 *, nullptr, sqlite3_close>;
using Statement = zuv::Owned<sqlite3_stmt *, nullptr, sqlite3_finalize>;

// How long a writer waits for the file's lock before its transaction gives way, and how
// often it then starts again.
constexpr int kBusyTimeoutMs = 10000;
constexpr int kAttempts = 5;

// Thrown inside a transaction when the file stayed busy: the transaction starts again.
struct Busy {};

class SqliteSql final : public Sql {
public:
    explicit SqliteSql(sqlite3 *db) : db_(db) {}

    std::vector<Row> Query(std::string_view sql, const std::vector<Param> &params) override
    {
        std::vector<Row> rows;
        EachRow(sql, params, [&](RowView row) { rows.emplace_back(row.begin(), row.end()); });
        return rows;
    }

    void EachRow(std::string_view sql, const std::vector<Param> &params,
                 const std::function<void(RowView)> &each) override
    {
        sqlite3_stmt *raw = Prepared(sql);
        // Ready for its next use however this one ends.
        struct Reset {
            sqlite3_stmt *statement;
            ~Reset()
            {
                sqlite3_reset(statement);
                sqlite3_clear_bindings(statement);
            }
        } reset {raw};
        for (size_t i = 0; i < params.size(); ++i) {
            int at = static_cast<int>(i + 1);
            if (const auto *number = std::get_if<int64_t>(&params[i])) {
                Check(sqlite3_bind_int64(raw, at, *number));
            } else {
                const std::string &text = std::get<std::string>(params[i]);
                Check(sqlite3_bind_text(raw, at, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
            }
        }
        // The columns' views, kept from one row to the next: they point into the
        // statement's own text of the row, good until the next step.
        std::vector<std::string_view> columns;
        for (;;) {
            int rc = sqlite3_step(raw);
            if (rc == SQLITE_DONE) return;
            if (rc != SQLITE_ROW) Check(rc);
            const int count = sqlite3_column_count(raw);
            columns.resize(static_cast<size_t>(count));
            for (int column = 0; column < count; ++column) {
                const auto *text = sqlite3_column_text(raw, column);
                columns[static_cast<size_t>(column)] =
                    text == nullptr ? std::string_view()
                                    : std::string_view(reinterpret_cast<const char *>(text),
                                                       static_cast<size_t>(sqlite3_column_bytes(raw, column)));
            }
            each(RowView(columns.data(), columns.size()));
        }
    }

    std::string_view ForUpdate() const override { return ""; }
    std::string_view TablesQuery() const override { return "SELECT name FROM sqlite_master WHERE type = 'table'"; }

    void Check(int rc) const
    {
        if (rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE) return;
        if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) throw Busy {};
        throw Failure {std::string("the ledger's SQLite file: ") + sqlite3_errmsg(db_)};
    }

private:
    // A ledger runs the same few statements for every batch: each is compiled once.
    sqlite3_stmt *Prepared(std::string_view sql)
    {
        auto found = prepared_.find(sql);
        if (found != prepared_.end()) return found->second.get();
        sqlite3_stmt *raw = nullptr;
        Check(sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &raw,
                                 nullptr));
        if (prepared_.size() >= kPreparedKept) prepared_.clear();
        return prepared_.emplace(std::string(sql), Statement(raw)).first->second.get();
    }

    static constexpr size_t kPreparedKept = 64;
    sqlite3 *db_;
    std::map<std::string, Statement, std::less<>> prepared_;
};

class SqliteDatabase final : public Database {
public:
    SqliteDatabase(const std::string &path, bool make) : db_(Open(path, make)), sql_(db_.get()) {}

    void Write(const std::function<void(Sql &)> &work) override { Run(work, "BEGIN IMMEDIATE"); }
    void Read(const std::function<void(Sql &)> &work) override { Run(work, "BEGIN"); }
    std::string_view Backend() const override { return "sqlite"; }

private:
    static Connection Open(const std::string &path, bool make)
    {
        // A path mistyped is no new, empty ledger: only `ledger init` makes the file.
        std::error_code error;
        if (!make && !std::filesystem::exists(path, error)) {
            throw Failure {"no ledger at " + path + " (no such file): facdata ledger init " + path +
                           " --line NAME makes one"};
        }
        sqlite3 *raw = nullptr;
        int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (make ? SQLITE_OPEN_CREATE : 0);
        int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
        Connection db(raw);
        if (rc != SQLITE_OK) {
            throw Failure {"cannot open the ledger " + path + ": " +
                           (raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc))};
        }
        sqlite3_busy_timeout(raw, kBusyTimeoutMs);
        SqliteSql sql(raw);
        // A file with no tables (emptied, or never a ledger) is left as it is: the switch to
        // WAL below would write its header.
        if (!make) {
            std::vector<Row> tables = sql.Query("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'", {});
            if (tables.empty() || tables[0][0] == "0") {
                throw Failure {path + " is no ledger (it has no tables): facdata ledger init " + path +
                               " --line NAME makes one"};
            }
        }
        // A commit reaches the disk before it returns: the device is written only after it.
        for (std::string_view pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL"}) {
            for (int attempt = 0;; ++attempt) {
                try {
                    sql.Query(pragma, {});
                    break;
                } catch (const Busy &) {
                    if (attempt + 1 == kAttempts)
                        throw Failure {"the ledger " + path + " stays locked by another writer"};
                    // Switching to WAL takes the file alone and does not wait for it: stations
                    // opening a new ledger together take turns.
                    std::this_thread::sleep_for(std::chrono::milliseconds(10 << attempt));
                }
            }
        }
        return db;
    }

    void Run(const std::function<void(Sql &)> &work, std::string_view begin)
    {
        SqliteSql &sql = sql_;
        for (int attempt = 0;; ++attempt) {
            try {
                sql.Query(begin, {});
                try {
                    work(sql);
                    sql.Query("COMMIT", {});
                    return;
                } catch (...) {
                    if (!sqlite3_get_autocommit(db_.get()))
                        sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
                    throw;
                }
            } catch (const Busy &) {
                if (attempt + 1 == kAttempts) throw Failure {"the ledger stays locked by another writer"};
                std::this_thread::sleep_for(std::chrono::milliseconds(10 << attempt));
            }
        }
    }

    Connection db_;
    SqliteSql sql_;  // after db_: its statements are finalized before the file closes
};

}  // namespace

std::unique_ptr<Database> OpenSqliteFile(const std::string &path, bool make)
{
    return std::make_unique<SqliteDatabase>(path, make);
}

}  // namespace facdata::ledger
