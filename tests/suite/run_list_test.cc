// Which view each run lands in: the runner's options make one list of runs,
// each carrying its table, round and pair; the verdict table, the flaky
// check, the matrices, the page's anchors, report.json and a comparison each
// select by that. No server starts: results are made from the plans.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <nlohmann/json.hpp>

#include "compare.h"
#include "nemesis.h"
#include "page.h"
#include "plan.h"
#include "report.h"
#include "scenarios.h"
#include "server.h"

namespace {

using suite::Table;

// Every run played as planned: each program ends with the first verdict it may give.
std::vector<suite::Result> resultsOf(const std::vector<suite::Run>& runs, const suite::Target& target) {
  std::vector<suite::Result> results;
  for (const suite::Run& run : runs) {
    for (suite::Plan& plan : suite::planRun(run, target)) {
      suite::Result r;
      r.plan = std::move(plan);
      r.verdict = r.plan.expected.front().verdict;
      r.status = r.plan.expected.front().status;
      if (r.status < 0) r.status = 1;
      r.folder = "/results/run-1/" + suite::folderName(run);
      results.push_back(std::move(r));
    }
  }
  return results;
}

size_t linesWith(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::map<Table, int> countByTable(const std::vector<suite::Run>& runs) {
  std::map<Table, int> counts;
  for (const suite::Run& run : runs) ++counts[run.table];
  return counts;
}

TEST(RunList, EachOptionPutsItsRunsInTheirOwnTable) {
  const suite::Target& target = suite::defaultTarget();
  const int rows = static_cast<int>(suite::scenarios().size());
  int nemesisCells = 0, powerLossRows = 0, crashFaultCases = 0;
  for (const suite::Scenario& s : suite::scenarios()) {
    nemesisCells += static_cast<int>(s.nemeses.size());
    for (const suite::NemesisCell& cell : s.nemeses) {
      // A cut pairs with the row's own kill; a cut of a row without one (the follower's) is a nemesis cell only.
      if (!suite::cutsPower(cell.nemesis) || !s.builtInNemesis) continue;
      ++powerLossRows;
      for (const suite::Configuration& c : target.faultCases) crashFaultCases += suite::findScenario(c.program) == &s;
    }
  }
  const int pairs = powerLossRows + crashFaultCases;
  ASSERT_GT(pairs, 1) << "the table has a power-loss cell and the target crash fault cases";

  struct Case {
    const char* name;
    suite::ListOptions options;
    std::map<Table, int> runs;
  };
  const Case cases[] = {
      {"healthy", {}, {{Table::kHealthy, rows}}},
      {"three rounds", {.repeat = 3}, {{Table::kHealthy, 3 * rows}}},
      {"fault matrix", {.faultMatrix = true},
       {{Table::kHealthy, rows}, {Table::kFaultCase, static_cast<int>(target.faultCases.size())}}},
      {"nemesis matrix", {.nemesisMatrix = true}, {{Table::kHealthy, rows}, {Table::kNemesis, nemesisCells}}},
      // Played once, whatever --repeat says: a matrix has no rounds.
      {"power loss, two rounds", {.repeat = 2, .powerLossMatrix = true},
       {{Table::kHealthy, 2 * rows}, {Table::kPowerLossKill, pairs}, {Table::kPowerLossCut, pairs}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<suite::Run> runs = suite::runList(c.options, target, "/results/run-1");
    EXPECT_EQ(countByTable(runs), c.runs);
    std::set<std::string> folders;
    for (const suite::Run& run : runs) {
      EXPECT_TRUE(folders.insert(run.resultsDir + "/" + suite::folderName(run)).second)
          << "two runs share " << run.resultsDir + "/" + suite::folderName(run);
      if (run.table != Table::kHealthy) {
        EXPECT_EQ(run.round, 1);
      }
    }
  }
}

// The case the issue was found with: --power-loss-matrix with --repeat 2.
TEST(RunList, PowerLossRunsStayOutOfTheVerdictTableAndTheRounds) {
  const suite::Target& target = suite::defaultTarget();
  const suite::ListOptions options{.repeat = 2, .powerLossMatrix = true};
  const std::vector<suite::Run> runs = suite::runList(options, target, "/results/run-1");
  std::vector<suite::Result> results = resultsOf(runs, target);

  // The verdict table: the healthy runs of both rounds, under a round column, nothing else.
  const std::string verdicts = suite::verdictTable(results);
  size_t healthyPrograms = 0;
  for (const suite::Scenario& s : suite::scenarios()) healthyPrograms += s.programs.size();
  EXPECT_EQ(linesWith(verdicts, "\n"), 1 + 2 * healthyPrograms) << verdicts;
  EXPECT_EQ(verdicts.rfind("round  program", 0), 0u) << verdicts;
  EXPECT_EQ(linesWith(verdicts, "\n2      crash_verifier "), 1u) << verdicts;

  // The power-loss matrix: every pair once, with its kill and its cut.
  const std::vector<suite::PowerLossRow> rows = suite::powerLossRows(results);
  ASSERT_EQ(rows.size(), static_cast<size_t>(countByTable(runs)[Table::kPowerLossCut]));
  std::set<std::string> configurations;
  for (const suite::PowerLossRow& row : rows) {
    ASSERT_NE(row.kill, nullptr);
    ASSERT_NE(row.cut, nullptr);
    EXPECT_EQ(row.kill->plan.table, Table::kPowerLossKill);
    EXPECT_EQ(row.cut->plan.table, Table::kPowerLossCut);
    EXPECT_EQ(row.kill->plan.pair, row.cut->plan.pair);
    EXPECT_TRUE(configurations.insert(row.configuration).second) << row.configuration;
  }

  // The flaky check reads the healthy runs of judging programs only: the inserter's changing
  // verdict counts against nothing, a power-loss run's never enters, the verifier's does.
  auto healthyOf = [&](const std::string& program, int round) -> suite::Result& {
    for (suite::Result& r : results) {
      if (r.plan.healthy() && r.plan.program == program && r.plan.round == round) return r;
    }
    throw std::logic_error("no healthy " + program);
  };
  healthyOf("crash_inserter", 2).verdict = "SOME FAILED";
  for (suite::Result& r : results) {
    if (r.plan.table == Table::kPowerLossCut && r.plan.program == "crash_verifier") r.verdict = "FAIL";
  }
  EXPECT_TRUE(suite::flakyLines(results, 2).empty());
  healthyOf("crash_verifier", 2).verdict = "FAIL";
  EXPECT_EQ(suite::flakyLines(results, 2),
            std::vector<std::string>{"FLAKY: crash_verifier gave different verdicts over 2 rounds: FAIL, PASS"});
  healthyOf("crash_verifier", 2).verdict = "PASS";

  // report.json names each entry's table, round and pair; a comparison of two such runs counts two
  // rounds of each healthy entry and keeps each power-loss half an entry of its own.
  const nlohmann::json json = nlohmann::json::parse(suite::jsonReport(results, "refserver, quick", "refserver"));
  const suite::RunReport report = suite::parseReport(json, "/results/run-1");
  const suite::Comparison comparison = suite::compareRuns(report, report, {});
  for (const suite::EntryComparison& e : comparison.entries) {
    SCOPED_TRACE(e.program + " " + e.fault + " " + e.nemesis);
    EXPECT_EQ(e.baselineVerdicts.size(), e.table == "healthy" ? 2u : 1u) << e.table;
  }
  EXPECT_EQ(comparison.entries.size(), healthyPrograms + 2 * rows.size() * 2);
  EXPECT_FALSE(comparison.regression());

  // The page gives every run with a section an anchor of its own.
  const std::string page = suite::renderPage(results, "refserver, quick", "every program ended as expected");
  const std::regex id("<h2 id=\"([^\"]+)\"");
  std::set<std::string> anchors;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), id); it != std::sregex_iterator(); ++it) {
    EXPECT_TRUE(anchors.insert((*it)[1]).second) << "anchor used twice: " << (*it)[1];
  }
  EXPECT_EQ(anchors.size(), results.size());
}

// A fake clock for the timetable: time and a file's lines, both set by the test.
class FakeClock final : public suite::ProgramClock {
 public:
  double elapsedMs() const override { return ms; }
  size_t linesIn(const std::string&) const override { return lines; }
  double ms = 0;
  size_t lines = 0;
};

using Step = suite::NemesisTimetable::Step;

// The steps due at each time, applying each as it comes: "B@1000 E@1400 ...".
std::string stepsOver(suite::NemesisTimetable& timetable, FakeClock& clock, double untilMs, double tickMs,
                      size_t linesPerTick = 0) {
  std::string said;
  for (clock.ms = 0; clock.ms <= untilMs; clock.ms += tickMs, clock.lines += linesPerTick) {
    const Step step = timetable.due();
    if (step == Step::kBegin) timetable.begun();
    if (step == Step::kEnd) timetable.ended();
    if (step != Step::kWait) {
      said += std::string(said.empty() ? "" : " ") + (step == Step::kBegin ? "B@" : "E@") +
              std::to_string(static_cast<int>(clock.ms));
    }
  }
  return said;
}

TEST(NemesisTimetable, BeginsAndEndsOnTheProgramsClock) {
  using suite::NemesisKind;
  struct Case {
    const char* name;
    suite::Nemesis nemesis;
    double tickMs;
    size_t linesPerTick;
    std::string steps;
  };
  const Case cases[] = {
      {"once", {.kind = NemesisKind::kKillRestart, .atMs = 1000, .lengthMs = 200}, 100, 0, "B@1000 E@1200"},
      {"a pause repeats", {.kind = NemesisKind::kPause, .atMs = 500, .lengthMs = 400, .everyMs = 1500}, 100, 0,
       "B@500 E@900 B@2000 E@2400 B@3500 E@3900"},
      // A tick that comes late skips what it missed rather than pausing twice in a row.
      {"late ticks skip", {.kind = NemesisKind::kPause, .atMs = 500, .lengthMs = 400, .everyMs = 1500}, 1700, 0,
       "B@1700 E@3400"},
      // Only a kind that repeats takes a period.
      {"a kill never repeats", {.kind = NemesisKind::kKillRestart, .atMs = 500, .lengthMs = 100, .everyMs = 1000},
       100, 0, "B@500 E@600"},
      {"due by lines", {.kind = NemesisKind::kKillRestart, .lengthMs = 0, .dueFile = "ids.log", .dueLines = 1800},
       100, 250, "B@800 E@900"},
      {"to the program's end", {.kind = NemesisKind::kCut, .atMs = 0, .lengthMs = suite::kWholeRun}, 100, 0,
       "B@0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    suite::NemesisTimetable timetable(c.nemesis, clock);
    EXPECT_EQ(stepsOver(timetable, clock, 4000, c.tickMs, c.linesPerTick), c.steps);
  }
}

TEST(NemesisTimetable, NothingIsDueAfterItStopsAndANeverDueOneSaysWhen) {
  FakeClock clock;
  suite::NemesisTimetable timetable({.kind = suite::NemesisKind::kPause, .atMs = 500, .lengthMs = 100, .everyMs = 300},
                                    clock);
  clock.ms = 200;
  EXPECT_EQ(timetable.due(), Step::kWait);
  EXPECT_EQ(timetable.firstDueText(), "500 ms");
  clock.ms = 500;
  ASSERT_EQ(timetable.due(), Step::kBegin);
  timetable.begun();
  timetable.stop();  // a server that did not recover
  clock.ms = 5000;
  EXPECT_EQ(timetable.due(), Step::kWait);
  EXPECT_EQ(timetable.applications(), 1);

  suite::NemesisTimetable byLines({.kind = suite::NemesisKind::kKillRestart, .dueFile = "/tmp/ids.log", .dueLines = 9},
                                  clock);
  EXPECT_EQ(byLines.firstDueText(), "/tmp/ids.log holds 9 lines");
}

}  // namespace
