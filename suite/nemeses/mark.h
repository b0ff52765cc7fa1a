// A nemesis's application on the program's time line ("kill -9", "restart"),
// as its proof times it; the page draws each on the program's charts.
#pragma once

#include <string>

namespace suite {

struct Mark {
  double atMs = 0;  // since the program started (or, placed on a chart, in the chart's own time)
  std::string label;
};

}  // namespace suite
