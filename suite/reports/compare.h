// Comparing a run with a baseline: both read from their report.json, matched
// entry by entry (program, fault case, nemesis), and a verdict that is no
// longer as expected always a regression. A figure regresses only when its
// change is beyond the figure's resolution, beyond the band (the smallest
// change worth reporting) and, where both runs have enough --repeat rounds,
// beyond the rounds' noise by a one-sided rank test; with too few rounds the
// comparison is indicative and the band decides alone. Rounds judged MACHINE
// BUSY are left out. Pure functions over parsed reports, apart from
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
  std::string machineBusy;   // why the machine left this round no verdict; empty when it did not
  // Why the machine left this round's figures unfit to compare, though its verdict stands: other work
  // took more than the busy threshold of the processors while it ran. Empty when it did not.
  std::string starved;
  std::string notes;         // what the runner did around it: the servers' command lines among them
  // The program's figures (each with its resolution from the scenario table), then the open-loop
  // probe's beside it, where one ran.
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
// Each run of "DIR[,DIR...]" (a folder that exists under the whole name is one run).
std::vector<RunReport> loadReports(const std::string& runDirs);
// `runDir`/report.json as JSON, unchecked; throws ReportError naming the folder or the file.
nlohmann::json readReportJson(const std::string& runDir);

constexpr double kDefaultBandPercent = 10;

struct Band {
  double percent = kDefaultBandPercent;
  bool set = false;  // given with --band rather than the default
};

// The level of the rank test on the rounds: a change whose one-sided p-value is above it is noise.
constexpr double kRankTestLevel = 0.05;

// The one-sided p-value that `higher`'s values tend to be larger than `lower`'s (Mann-Whitney U, as
// a rank sum with mid-ranks for ties): exact over every split of the pooled values for small
// samples, the normal approximation with a tie correction beyond. 1 when either side is empty.
double rankTestPValue(const std::vector<double>& lower, const std::vector<double>& higher);
// Whether rounds this many a side can reach the level at all (3 and 3 can, 2 and 3 cannot).
bool rankTestCanReach(size_t baselineRounds, size_t runRounds, double level = kRankTestLevel);
// The fewest rounds a side that reach kRankTestLevel when both sides have as many.
constexpr int kMinTestedRounds = 3;

enum class FigureResult {
  kRegression,
  kBetter,
  kWithinBand,        // changed by no more than the band
  kWithinResolution,  // changed by no more than the figure's resolution
  kWithinNoise,       // beyond the band, but the rounds do not differ beyond their noise
  kInformational,
  kNotComparable
};

struct FigureComparison {
  std::string name;
  std::string unit;
  Better better = Better::kNeither;
  double baseline = 0;  // the mean over the entry's rounds (MACHINE BUSY ones left out)
  double run = 0;
  std::optional<double> changePercent;  // none when the baseline is 0 and the run is not
  double bandPercent = 0;
  double resolution = 0;  // in `unit`; 0: none known
  int baselineRounds = 0;
  int runRounds = 0;
  // The rank test's one-sided p-value in the direction the figure moved; none: indicative (too few rounds).
  std::optional<double> pValue;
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
  std::string note;  // why its verdicts were not compared (SKIPPED, not exercised, MACHINE BUSY), or ""
  // Rounds left out of the verdicts and the statistics: "this run's round 2: MACHINE BUSY: why".
  std::vector<std::string> leftOut;
  std::vector<FigureComparison> figures;
  // Why its figures were not compared though its verdicts were: the machine starved every round of a
  // side; "" otherwise.
  std::string figuresNote;
  std::string baselineFolder;  // the first round's, for its output and charts
  std::string runFolder;
};

struct Comparison {
  std::string baselineDir;
  std::string runDir;
  std::string baselineDescription;  // "refserver, quick; 3 rounds"
  std::string runDescription;
  // Why the runs cannot be compared at all (quick against full, nothing in common); none: comparable.
  std::vector<std::string> refusals;
  // Differences that leave them comparable but change what the comparison means (another target,
  // another target file, servers started with other arguments).
  std::vector<std::string> flags;
  Band band;
  int baselines = 1;  // how many baseline runs each figure was judged against
  std::vector<EntryComparison> entries;
  std::vector<std::string> onlyInBaseline;  // "program (case)" of entries the other run lacks
  std::vector<std::string> onlyInRun;
  int figureRegressions() const;
  int verdictRegressions() const;
  int entriesWithoutFigures() const;  // entries whose figures the machine left unfit to compare
  // Some judged figure had too few rounds on a side for the rank test: the band alone judged it.
  bool indicative() const;
  bool regression() const { return figureRegressions() + verdictRegressions() > 0; }
};

// Why two runs cannot be compared, before anything is compared: a mode that differs. (Another
// target compares: comparing another configuration or server is what comparing is for.)
std::vector<std::string> refusalsOf(const std::string& baselineTarget, bool baselineQuick, const std::string& runTarget,
                                    bool runQuick);

Comparison compareRuns(const RunReport& baseline, const RunReport& run, const Band& band);
// The run against several baselines, made at other moments on the same kind of machine: a figure
// regresses (or is better) only when it does against every one of them, and is shown against the
// nearest; a verdict regresses only when it was as expected in every baseline. Runs made minutes
// apart on a shared machine drift by more than their rounds show; the baselines' spread is that
// drift. One baseline: compareRuns.
Comparison compareRuns(const std::vector<RunReport>& baselines, const RunReport& run, const Band& band);

// The comparison as printed on the terminal, ending with one "compare: ..." line.
std::string comparisonText(const Comparison& comparison);
// The "comparison" object of report.json (docs/report-json.md).
nlohmann::json comparisonJson(const Comparison& comparison);

// Exit statuses of a comparison.
constexpr int kNoRegression = 0;
constexpr int kRegression = 1;
constexpr int kNotComparable = 2;  // bad arguments, an unreadable run, or runs that cannot be compared
int comparisonStatus(const Comparison& comparison);

// "regression", "within band", ... (the words report.json uses).
const char* resultName(FigureResult result);
// "p=0.050 (3:3)" where the rounds were tested, "indicative (1:3)" where they were too few.
std::string testText(const FigureComparison& figure);

// "healthy", "fault NAME", "nemesis NAME", or a power-loss half: "power-loss-cut NAME".
std::string caseName(const std::string& fault, const std::string& nemesis, const std::string& table);

}  // namespace suite
