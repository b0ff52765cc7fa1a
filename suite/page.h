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

// The page of a run: the healthy runs, the fault matrix and the nemesis
// matrix, each from the results that belong to it; `comparison`: HTML of the
// comparison with a baseline (compare_page.h), placed after the verdict table.
std::string renderPage(const std::vector<Result>& results, const std::string& mode,
                       const std::string& comparison = "");

}  // namespace suite
