// A program's figures: the measured numbers of one run (rates, latencies,
// catch-up times, counts), each with its unit and which way is better, read
// from the program's own output through its row of the scenario table
// (programFigures in scenarios.h). They go
// into report.json and are what a comparison of two runs compares. Plain
// values; no shared state.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace suite {

// Which way a figure is better: a rate higher, a latency or a duration lower;
// a count that describes the run (evicted stubs) is neither, shown but never judged.
enum class Better { kHigher, kLower, kNeither };

struct Figure {
  std::string name;   // "insert rate", "read p99", "catch-up"
  double value = 0;
  std::string unit;   // "ops/s", "ms", "stubs"
  Better better = Better::kNeither;
  // The smallest step the figure moves in (a bucket's width, a sampler's step), in `unit`; 0: none
  // known. A change within it says nothing about the server.
  double resolution = 0;
  bool operator==(const Figure&) const = default;
};

// "higher", "lower", "neither" (the words report.json uses), and back.
std::string betterName(Better better);
std::optional<Better> betterFromName(const std::string& name);

// The number at the start of `text` after blanks and an optional "~"
// ("~12 ms" gives 12, "2353 ops/s" 2353); nothing when it starts otherwise
// ("NOT REACHED", "?", "").
std::optional<double> leadingNumber(const std::string& text);

}  // namespace suite
