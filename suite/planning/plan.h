// Expectations: what each run must give on a target, and why, decided from
// the table and the target file before anything runs; the lists of runs the
// runner plays (the healthy suite, the fault matrix, the nemesis matrix); and
// the check that a target file's expectations fit the table.
//
// Pure functions over the table and a target.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "run.h"
#include "scenarios.h"
#include "target.h"

namespace suite {

// The configuration a run plays: its fault case, or else the target's
// healthy configuration of one of the row's programs (null: the plain servers).
const Configuration* configurationOf(const Run& run, const Target& target);
// The folder of a run's output and server data, below its resultsDir:
// "integrity_check", "crash_inserter--nemesis-power-loss", "pinned_check--CASE".
std::string folderName(const Run& run);
// The nemesis a run plays under: its cell, or the row's built-in one (null: none).
const NemesisCell* nemesisOf(const Run& run);

// One plan per program of the run's row.
std::vector<Plan> planRun(const Run& run, const Target& target);

// Which rows a list takes.
using RowFilter = std::function<bool(const Scenario&)>;
// Every row once, healthy, in round `round`.
std::vector<Run> healthyRuns(const RowFilter& selected, const std::string& resultsDir, int round = 1);
// Every fault case of the target, on its program's row.
std::vector<Run> faultCaseRuns(const Target& target, const RowFilter& selected, const std::string& resultsDir);
// Every nemesis cell of every row.
std::vector<Run> nemesisRuns(const RowFilter& selected, const std::string& resultsDir);

// The crash configurations of the target under a kill and under a power cut:
// for each row with a kill of its own and a power-loss cell, its plain (or healthy) configuration
// and each of the target's fault cases of that row, each played twice: with
// the row's own nemesis (the built-in kill), then with the power-loss cell.
std::vector<Run> powerLossRuns(const Target& target, const RowFilter& selected, const std::string& resultsDir);

// What an invocation plays.
struct ListOptions {
  RowFilter selected = [](const Scenario&) { return true; };
  int repeat = 1;
  bool faultMatrix = false;
  bool nemesisMatrix = false;
  bool powerLossMatrix = false;
};
// The one list of an invocation's runs, in the order they play: the healthy
// suite once per round (round-K folders below `runDir` with several), then
// each matrix asked for, in folders of their own.
std::vector<Run> runList(const ListOptions& options, const Target& target, const std::string& runDir);
// The plans of the runs of one table.
std::vector<Plan> plansOf(const std::vector<Run>& runs, const Target& target, Table table);

// Checks the target's fault cases, healthy configurations and nemesis
// expectations against the table; throws TargetError naming the file and field.
void checkTarget(const Target& target);

// Why a run that is not as expected is MACHINE BUSY rather than a verdict:
// every criterion it failed judges speed (the program's speedCriteria, the
// suite's latency bound on the probe), and other work took more than
// kBusyOthersPercent of the machine meanwhile. "" when that is not so.
std::string whyMachineBusy(const Result& r, const Program& program);

// "PASS", "FAIL|PARTIAL", ...; "-" when nothing can be as expected.
std::string expectedText(const Plan& plan);

}  // namespace suite
