// Reading of stored signed records: the length-prefixed fields they are made of.
#pragma once

#include <cstdint>

#include "zuvevuzevirerer_shared.h"

namespace zuv {

// Reads the length-prefixed field at the start of `in` (one to three decimal digits, a
// NUL, then that many data bytes) into a new block in `field`, which the caller frees.
// `headerLen`, when not null, receives the prefix's length (digits and NUL).
int32_t AnalysisOeminfoForTagValue(DataBuff *field, const DataBuff *in, uint32_t *headerLen);

}  // namespace zuv
