// Comparing a run with a baseline: both read from their report.json, matched
// entry by entry (program, fault case, nemesis), each figure's change judged
// against a band of noise (the spread of --repeat rounds where a run has
// them, else a set percentage), and a verdict that is no longer as expected
// always a regression. Pure functions over parsed reports, apart from
// loadReport, which reads a run's folder. No shared state.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "figures.h"
#include "report.h"

namespace suite {

// A report that cannot be read; the message names the file or the field.
class ReportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One entry of a run's report: a program's run in one round, under one fault case or nemesis.
struct RunEntry {
  std::string program;
  std::string fault;    // empty: healthy
  std::string nemesis;  // empty: no nemesis
  std::string table = "healthy";  // the table it belongs to (report.json's names)
  int round = 1;
  std::string verdict;
  bool asExpected = false;
  std::string skipped;       // why it did not run; empty when it ran
  std::string notExercised;  // why its nemesis did not happen
  std::vector<Figure> figures;
  std::string folder;  // its output's folder, found under the run's folder where it has moved
};

struct RunReport {
  std::string dir;  // the run's folder, as given
  int version = 0;  // 0: written before report.json had a version (no figures, no rounds of its own)
  std::string mode;
  std::string target;
  std::string targetFile;
  std::string targetDigest;
  bool quick = false;
  int repeat = 1;
  std::vector<RunEntry> entries;
};

// A parsed report.json of the run in `dir`; throws ReportError naming the field.
RunReport parseReport(const nlohmann::json& report, const std::string& dir);
// `runDir`/report.json; throws ReportError naming the file.
RunReport loadReport(const std::string& runDir);

constexpr double kDefaultBandPercent = 10;

struct Band {
  double percent = kDefaultBandPercent;
  bool set = false;  // given with --band rather than the default
};

enum class FigureResult { kRegression, kBetter, kWithinBand, kInformational, kNotComparable };

struct FigureComparison {
  std::string name;
  std::string unit;
  Better better = Better::kNeither;
  double baseline = 0;  // the mean over the entry's rounds
  double run = 0;
  std::optional<double> changePercent;  // none when the baseline is 0 and the run is not
  double bandPercent = 0;
  bool bandFromRepeats = false;
  FigureResult result = FigureResult::kNotComparable;
};

struct EntryComparison {
  std::string program;
  std::string fault;
  std::string nemesis;
  std::string table;
  std::vector<std::string> baselineVerdicts;  // one per round
  std::vector<std::string> runVerdicts;
  bool baselineAsExpected = false;  // in every round
  bool runAsExpected = false;
  bool verdictRegression = false;
  std::string note;  // why its verdicts were not compared (SKIPPED, not exercised), or ""
  std::vector<FigureComparison> figures;
  std::string baselineFolder;  // the first round's, for its output and charts
  std::string runFolder;
};

struct Comparison {
  std::string baselineDir;
  std::string runDir;
  std::string baselineDescription;  // "refserver, quick; 3 rounds"
  std::string runDescription;
  // Why the runs cannot be compared at all (different targets, quick against full); none: comparable.
  std::vector<std::string> refusals;
  // Differences that leave them comparable but change what the comparison means.
  std::vector<std::string> flags;
  Band band;
  std::vector<EntryComparison> entries;
  std::vector<std::string> onlyInBaseline;  // "program (case)" of entries the other run lacks
  std::vector<std::string> onlyInRun;
  int figureRegressions() const;
  int verdictRegressions() const;
  bool regression() const { return figureRegressions() + verdictRegressions() > 0; }
};

// Why two runs cannot be compared, before anything is compared: a target or mode that differs.
std::vector<std::string> refusalsOf(const std::string& baselineTarget, bool baselineQuick, const std::string& runTarget,
                                    bool runQuick);

Comparison compareRuns(const RunReport& baseline, const RunReport& run, const Band& band);

// The comparison as printed on the terminal, ending with one "compare: ..." line.
std::string comparisonText(const Comparison& comparison);
// The "comparison" object of report.json (docs/report-json.md).
nlohmann::json comparisonJson(const Comparison& comparison);

// Exit statuses of a comparison.
constexpr int kNoRegression = 0;
constexpr int kRegression = 1;
constexpr int kNotComparable = 2;  // bad arguments, an unreadable run, or runs that cannot be compared
int comparisonStatus(const Comparison& comparison);

// "healthy", "fault NAME", "nemesis NAME", or a power-loss half: "power-loss-cut NAME".
std::string caseName(const std::string& fault, const std::string& nemesis, const std::string& table);

}  // namespace suite
