// Items as read through the library, shown one line each (JSON: the "items" array).
#pragma once

#include <vector>

#include "facdata/wire/read_results.h"
#include "facdata/common/output.h"

namespace facdata {

void ShowItems(Output &out, const std::vector<ReadResult> &items);

}  // namespace facdata
