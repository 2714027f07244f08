// The database under the ledger and the pools: one SQL dialect for both backends (an
// embedded SQLite file, or a PostgreSQL server shared by the stations of a line), each
// unit of work one transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace facdata::ledger {

using Param = std::variant<int64_t, std::string>;
using Row = std::vector<std::string>;  // every column as text; NULL as ""

// The statements of one transaction. Placeholders are "?", numbered in order.
class Sql {
public:
    virtual std::vector<Row> Query(std::string_view sql, const std::vector<Param> &params = {}) = 0;
    // What follows a SELECT whose rows the transaction goes on to change, so that a second
    // writer waits for them: " FOR UPDATE" on a server; nothing in SQLite, whose write
    // transaction holds the whole file.
    virtual std::string_view ForUpdate() const = 0;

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

// The database of `where`: a PostgreSQL URI, else the path of an SQLite file (made when
// missing). Its tables are created on first use; a database of another schema version is
// refused. Failure when it cannot be opened, UsageError when `where` is empty.
std::unique_ptr<Database> OpenDatabase(const std::string &where);

// The backends, for OpenDatabase.
std::unique_ptr<Database> OpenSqlite(const std::string &path);
std::unique_ptr<Database> OpenPostgres(const std::string &uri);

}  // namespace facdata::ledger
