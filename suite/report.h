// The run's reports: the verdict table on the terminal, report.json and
// junit.xml in the results folder, and the fault matrix.
#pragma once

#include <string>
#include <vector>

#include "scenarios.h"

namespace suite {

std::string verdictTable(const std::vector<Outcome>& outcomes);
std::string faultMatrix(const std::vector<Outcome>& outcomes);
std::string jsonReport(const std::vector<Outcome>& outcomes, const std::string& mode);
std::string junitReport(const std::vector<Outcome>& outcomes, const std::string& suiteName);
// Text made safe for XML character data and attributes.
std::string xmlEscape(const std::string& text);

}  // namespace suite
