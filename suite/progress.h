// Charts of a run, read from the programs' own progress lines: one parser per
// line format, each turning lines into series of (milliseconds, value) points.
// Pure functions; the page renderer draws the charts with gnuplot.
#pragma once

#include <string>
#include <vector>

namespace suite {

struct Series {
  std::string name;
  std::vector<std::pair<double, double>> points;  // (elapsed ms, value)
};

struct Mark {
  double atMs = 0;
  std::string label;
};

struct Chart {
  std::string title;
  std::string yLabel;
  std::vector<Series> series;
  std::vector<Mark> marks;
  bool hasData() const;
};

// The charts a program's output gives; empty for programs without progress lines.
std::vector<Chart> chartsOf(const std::string& program, const std::string& out);

// The same for the crash inserter, with the kill and the restart marked.
std::vector<Chart> crashChart(const std::string& out, double killAtMs, double restartAtMs);

// The numbers after "key=" (or "key "), e.g. numberAfter("inserts=  163", "inserts=") is 163.
bool numberAfter(const std::string& line, const std::string& key, double* value);

}  // namespace suite
