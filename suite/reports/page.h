// The run's page: one self-contained HTML file (inline CSS and SVG, no script,
// nothing fetched when viewed) with the verdict table, the fault matrix when
// one ran, the nemesis matrix when one ran, and per program (and per nemesis
// cell) its settings, charts and folded output. Charts are
// drawn by gnuplot (Debian's gnuplot-nox) as inline SVG.
#pragma once

#include <string>
#include <vector>

#include "progress.h"
#include "run.h"

namespace suite {

// An inline <svg> drawing of the chart, or a short note when gnuplot is missing or fails.
std::string chartSvg(const Chart& chart);

// The charts of a result's output, with each application of its nemesis marked.
std::vector<Chart> chartsWithMarks(const Result& result);

// The power-loss matrix as a section of the page: each crash configuration's
// verdict under the kill and under the power cut side by side, from the
// results of the power-loss tables; "" when there are none.
std::string powerLossSection(const std::vector<Result>& results);

// The page of a run: the healthy runs (a round column with several), the
// fault matrix and the nemesis matrix, each from the results of its table;
// `headline` is the run's outcome as the terminal's last line says it;
// `sections`: HTML placed after the verdict table (the power-loss section,
// the comparison with a baseline of compare_page.h).
std::string renderPage(const std::vector<Result>& results, const std::string& mode, const std::string& headline,
                       const std::string& sections = "");

}  // namespace suite
