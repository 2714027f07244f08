// The database under the ledger and the pools: one SQL dialect for both backends (an
// embedded SQLite file, or a PostgreSQL server shared by the stations of a line), each
// unit of work one transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace facdata::ledger {

using Param = std::variant<int64_t, std::string>;
using Row = std::vector<std::string>;  // every column as text; NULL as ""
// A row's columns as EachRow hands them: the backend's own text, valid during the call only.
using RowView = std::span<const std::string_view>;

// The statements of one transaction. Placeholders are "?", numbered in order.
class Sql {
public:
    virtual std::vector<Row> Query(std::string_view sql, const std::vector<Param> &params = {}) = 0;
    // The same rows handed to `each` one at a time, in order, as they are stepped: a long
    // read (a verify's whole chain) copies out only what it keeps, and can work on the
    // first rows while the rest are read.
    virtual void EachRow(std::string_view sql, const std::vector<Param> &params,
                         const std::function<void(RowView)> &each) = 0;
    // What follows a SELECT whose rows the transaction goes on to change, so that a second
    // writer waits for them: " FOR UPDATE" on a server; nothing in SQLite, whose write
    // transaction holds the whole file.
    virtual std::string_view ForUpdate() const = 0;
    // A query whose rows are the names of the database's tables, one a row.
    virtual std::string_view TablesQuery() const = 0;

protected:
    ~Sql() = default;
};

class Database {
public:
    virtual ~Database() = default;
    // Runs `work` in one write transaction, committed when it returns and rolled back when
    // it throws (the exception goes on). When the database makes the transaction give way
    // to another writer (a serialization failure, a deadlock, a file busy past its
    // timeout) `work` runs again from the start, a bounded number of times with a growing
    // pause; then Failure. `work` must therefore leave nothing behind outside the database
    // but what it assigns.
    virtual void Write(const std::function<void(Sql &)> &work) = 0;
    // A read-only transaction: one snapshot of the database.
    virtual void Read(const std::function<void(Sql &)> &work) = 0;
    virtual std::string_view Backend() const = 0;  // "sqlite" or "postgresql"
};

// Whether `where` names a PostgreSQL server (postgresql:// or postgres://).
bool IsServerUri(std::string_view where);

// `where` as a message may show it: a URI's password (its user part's, or a password=
// parameter's) as "****".
std::string ShownWhere(const std::string &where);
// `text` with every form of `where`'s password in it (as given, or percent-decoded) put
// as "****": for the words of a server or a library that may quote the URI.
std::string Redacted(const std::string &text, const std::string &where);
// Whether `where` holds a password itself (which then shows in a process list).
bool HoldsPassword(const std::string &where);

// Takes the ledger's variables out of this process's environment, so that no program it
// starts (an agent, ssh) inherits them: FACDATA_LEDGER, whose value the options hold, and
// PGPASSWORD, which the process's connections to the ledger's server are given in its
// place. Called before any thread starts.
void KeepLedgerVariablesFromChildren();

// What a run says when `where` holds a password; empty when it holds none.
std::string PasswordWarning(const std::string &where);

enum class Open {
    kLedger,  // a ledger that exists: its file or database, and its tables
    kMake,    // `facdata ledger init`: the file made when missing, the tables when absent
};

// The database of `where`: a PostgreSQL URI, else the path of an SQLite file. UsageError
// when `where` is empty or names another scheme (postgresq://, file://...); Failure when
// it cannot be opened, holds no ledger (no such file; no tables; some of them missing:
// Open::kLedger), or holds one of another schema version. A ledger of an older version is
// brought to this one (the tables and indexes it lacks are made).
std::unique_ptr<Database> OpenDatabase(const std::string &where, Open how = Open::kLedger);

// The backends, for OpenDatabase. An SQLite file is made only when `make`.
std::unique_ptr<Database> OpenSqlite(const std::string &path, bool make);
std::unique_ptr<Database> OpenPostgres(const std::string &uri);

}  // namespace facdata::ledger
