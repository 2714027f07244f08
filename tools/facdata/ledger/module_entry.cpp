// The entry of the tool's ledger module (facdata-ledger.so): its one exported function.
// Everything else in the module is hidden, its own copies of the few tool pieces it
// needs among it.
#include "facdata/ledger/backends.h"

extern "C" __attribute__((visibility("default"))) const facdata::ledger::Backends *facdata_ledger_backends()
{
    static const facdata::ledger::Backends backends {FACDATA_VERSION, facdata::ledger::OpenSqliteFile,
                                                     facdata::ledger::OpenPostgresServer};
    return &backends;
}
