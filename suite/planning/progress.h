// Charts of a run, read from the programs' own progress lines: one parser per
// line format, each turning lines into series of (milliseconds, value) points.
// Pure functions; the page renderer draws the charts with gnuplot.
#pragma once

#include <string>
#include <vector>

#include "mark.h"

namespace suite {

struct Series {
  std::string name;
  std::vector<std::pair<double, double>> points;  // (elapsed ms, value)
};

struct Chart {
  std::string title;
  std::string yLabel;
  std::vector<Series> series = {};
  std::vector<Mark> marks = {};  // in the chart's own time
  // Where the chart's time 0 lies in ms since the program started: a later
  // phase's progress lines count from that phase's start, which the program
  // reports as the length of the phases before it.
  double originMs = 0;
  // Intervals shaded behind the lines (the probe's stalls), (from, to) in the chart's own time.
  std::vector<std::pair<double, double>> shaded = {};
  bool hasData() const;
};

// Chart readers, one per kind of progress line; the scenario table says
// which program prints which.
std::vector<Chart> insertAndSettleCharts(const std::string& out);   // pressure, inserted; then live, evicted
std::vector<Chart> pinnedAndBulkCharts(const std::string& out);     // settings(live/evicted), bulk(live/evicted)
std::vector<Chart> readWriteRateCharts(const std::string& out);     // inserts= (N/s) reads= (N/s)
std::vector<Chart> followerCatchUpCharts(const std::string& out);   // follower has N/M docs
std::vector<Chart> followerEvictionCharts(const std::string& out);  // [t+] live= evicted= (N%)
std::vector<Chart> loggedInsertCharts(const std::string& out);      // inserted= across a crash

// Adds marks given in ms since the program started, in the chart's own time:
// a mark from before the chart's phase began gets a negative time.
void placeMarks(Chart& chart, const std::vector<Mark>& marks);

// The numbers after "key=" (or "key "), e.g. numberAfter("inserts=  163", "inserts=") is 163.
bool numberAfter(const std::string& line, const std::string& key, double* value);

}  // namespace suite
