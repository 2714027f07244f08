// Rows that hold the simulated services to what a read or a check physically needs.
#pragma once

#include <vector>

#include "summary.h"

namespace zuvbench {

std::vector<Comparison> FloorComparisons();

}  // namespace zuvbench
