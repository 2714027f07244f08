// The agent's own look at a stored record, through the platform's contracts alone: the
// record cut as the library's reader cuts it, its signed string rebuilt with the device's
// hun, and the security service asked which scheme holds. It tells which check passed for
// a read the library verified, and why the library refused one, the same on a board as on
// the simulated services.
#pragma once

#include <string>

#include "facdata/common/bytes.h"
#include "zuvevuzevirerer_shared.h"

namespace facdata {

struct SchemeFound {
    const char *scheme = "pkcs1";  // "pss" or "pkcs1"
    bool fallback = false;         // PKCS#1 v1.5 on a PSS catalogue row
};

// Which check of the security service holds for the record `stored` of `row`, which the
// library verified: a row of the PKCS#1 v1.5 catalogue is checked that way only; a PSS row
// is PSS when the PSS check holds, else the library's PKCS#1 v1.5 fallback.
SchemeFound FindScheme(const FacSignDataItem &row, const Bytes &stored);

// Why the library refuses the record `stored` of `row`: a record that does not cut, a hun
// the security service does not give, a signature that no scheme verifies over the value
// with the device's hun, or a value that breaks the catalogue's form.
std::string RefusalOf(const FacSignDataItem &row, const Bytes &stored);

}  // namespace facdata
