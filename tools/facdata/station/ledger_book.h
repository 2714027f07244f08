// The line's book as the ledger and its pools keep it, in one database connection.
#pragma once

#include <memory>

#include "facdata/station/line_provision.h"

namespace facdata {

// The station is `line.station` (the host name when empty); its credential's fingerprint
// is the fingerprint of the signing key's public key, whatever holds the key (a file, a
// token, a helper): what names the key that signs is what names the station's right to.
std::unique_ptr<DeviceBook> OpenLedgerBook(const LineOptions &line, const zuvfactory::Signer &key);

}  // namespace facdata
