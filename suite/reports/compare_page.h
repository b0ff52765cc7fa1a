// The comparison with a baseline on the run's page: the table of verdicts and
// figures, and per healthy program the two runs' charts overlaid (each drawn
// from the program's .out kept in both run folders). Rendering only.
#pragma once

#include <string>

#include "compare.h"

namespace suite {

std::string comparisonSection(const Comparison& comparison);

}  // namespace suite
