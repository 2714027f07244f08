// The backends linked into the program (the tests, the benchmarks).
#include "facdata/ledger/backends.h"

namespace facdata::ledger {

std::unique_ptr<Database> OpenSqlite(const std::string &path, bool make)
{
    return OpenSqliteFile(path, make);
}

std::unique_ptr<Database> OpenPostgres(const std::string &uri)
{
    return OpenPostgresServer(uri, HeldLedgerPassword());
}

}  // namespace facdata::ledger
