// Planning runs: expectations from the table and the target, and the lists of runs.
#include "plan.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <set>


namespace suite {

// Turns the scenario table and a target into the ordered list of runs, turns each run into one
// plan per program, and later holds a result against its plan. The list functions build the runs,
// planRun decides which verdicts and statuses are accepted, and asExpected and whyMachineBusy read
// that plan back from the result. checkTarget belongs before all of them, because the list
// functions use the scenario found for a case's program without testing it. Runs point into the
// target's configurations, so the target has to outlive them unchanged.
const std::string Result::kNone;

// Keeps the order of first appearance: two verdicts that share a status give one entry. kAnyStatus
// is copied like any other status, so a caller has to treat it as a wildcard itself.
std::vector<int> Plan::expectedStatuses() const {
  std::vector<int> statuses;
  for (const auto& e : expected) {
    if (std::find(statuses.begin(), statuses.end(), e.status) == statuses.end()) statuses.push_back(e.status);
  }
  return statuses;
}

std::string Result::shownVerdict() const {
  switch (state) {
    case RunState::kSkipped: return "SKIPPED";
    case RunState::kNotExercised: return "NOT EXERCISED";
    case RunState::kMachineBusy: return "MACHINE BUSY";
    case RunState::kRan: break;
  }
  return verdict;
}

// A run that did not play to its end as kRan is never as expected, whatever verdict it holds.
bool Result::asExpected() const {
  if (state != RunState::kRan) return false;
  // The stall finding has to match in both directions: an expected stall that does not show up
  // fails the run just as an unexpected one does. Without a latency bound the probe has no say.
  if (plan.latencyBoundMs > 0 && suiteFoundStalls() != plan.stallFindingExpected) return false;
  // A program that does not judge has no verdict of its own to hold against the plan, so one set
  // by the runner is accepted as it is.
  if (verdictByRunner && !plan.judges) return true;
  return std::any_of(plan.expected.begin(), plan.expected.end(), [&](const VerdictStatus& e) {
    // The verdict has to match in each case; the status is waived when the runner set the verdict
    // or the plan holds kAnyStatus.
    return e.verdict == verdict && (e.status == status || verdictByRunner || e.status == kAnyStatus);
  });
}

// Works by exclusion: each early return is a reason why load cannot excuse the run. It needs the
// state still at kRan, so it has to be asked before the result is marked kMachineBusy.
std::string whyMachineBusy(const Result& r, const Program& program) {
  if (r.state != RunState::kRan || r.verdictByRunner || r.asExpected() || !r.machine) return "";
  // Exactly the threshold is not yet busy; only more than it counts.
  if (r.machine->takenByOthersPercent() <= kBusyOthersPercent) return "";
  const std::vector<std::string> failed = failedCriteria(r.out);
  // A failing verdict with no failed criterion (an error, a crash) is no speed criterion.
  if (failed.empty() && r.verdict != program.verdicts.front().verdict) return "";
  std::vector<std::string> speedFailed;
  // The table's labels lose their trailing blanks before the comparison, the failed ones do not. A
  // table entry "p99:  " thus matches the failed label "p99:", which is listed as "p99".
  for (const std::string& label : failed) {
    // The table holds the labels as printed, padding and all.
    const bool speed = std::any_of(program.speedCriteria.begin(), program.speedCriteria.end(),
                                   [&](const std::string& s) { return s.substr(0, s.find_last_not_of(' ') + 1) == label; });
    if (!speed) return "";  // a correctness criterion failed: that always counts
    speedFailed.push_back(!label.empty() && label.back() == ':' ? label.substr(0, label.size() - 1) : label);
  }
  // The probe's bound is the suite's own criterion and not among those read from the program's
  // output, so it is added separately.
  if (r.plan.latencyBoundMs > 0 && r.suiteFoundStalls() != r.plan.stallFindingExpected) {
    speedFailed.push_back("the probe's p99 within " + std::to_string(r.plan.latencyBoundMs) + " ms");
  }
  // Reached with an empty list when, for example, a passing verdict came with the wrong status;
  // load does not explain that.
  if (speedFailed.empty()) return "";
  std::string list;
  for (const std::string& label : speedFailed) list += (list.empty() ? "" : ", ") + label;
  char threshold[16];
  std::snprintf(threshold, sizeof threshold, "%.0f %%", kBusyOthersPercent);
  return "speed criteria failed (" + list + ") while " + r.machine->line() + "; other work over the threshold of " +
         threshold;
}

// Statuses are left out, so two accepted statuses of one verdict show its name twice. FAIL and
// PARTIAL with an expected stall give "FAIL|PARTIAL + stall finding".
std::string expectedText(const Plan& plan) {
  if (plan.expected.empty()) return "-";
  std::string text;
  for (const auto& e : plan.expected) text += (text.empty() ? "" : "|") + e.verdict;
  return plan.stallFindingExpected ? text + " + stall finding" : text;
}

// A fault case replaces the healthy configuration and is not combined with it. A healthy
// configuration may name any program of the row and then holds for the whole row; checkTarget
// admits one per row, so the first match is the only one.
const Configuration* configurationOf(const Run& run, const Target& target) {
  if (run.faultCase) return run.faultCase;
  for (const auto& h : target.healthyConfigurations) {
    for (const Program& p : run.scenario->programs) {
      if (h.program == p.name) return &h;
    }
  }
  return nullptr;
}

// Uses the row's first program even when the case names another one of the row. Each other
// character of a case name becomes one '_', so "slow disk/2" gives "slow_disk_2". Different names
// can therefore end in the same folder, which checkTarget refuses by calling this function.
std::string folderName(const Run& run) {
  std::string name = run.scenario->programs.front().name;
  if (run.cell) name += "--nemesis-" + run.cell->name();
  if (run.faultCase) {
    name += "--";
    for (char c : run.faultCase->name) {
      name.push_back(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' ? c : '_');
    }
  }
  return name;
}

// The cell goes before the built-in nemesis. The result points into the run's cell or its scenario
// and is not the caller's to free.
const NemesisCell* nemesisOf(const Run& run) {
  if (run.cell) return run.cell;
  return run.scenario->builtInNemesis ? &*run.scenario->builtInNemesis : nullptr;
}

namespace {

// The verdicts an expectation allows: any failing one when it says caught,
// the passing one when it names none.
// ERROR, with any status, where a target expects its server to end under a nemesis.
std::vector<VerdictStatus> expectedVerdicts(const Program& program, const Expectation& expect) {
  // The order of a program's verdicts carries meaning: the first is the passing one, the rest are
  // failing. The list must not be empty, and "caught" wins over any verdicts named beside it.
  if (expect.caught) return {program.verdicts.begin() + 1, program.verdicts.end()};
  if (expect.verdicts.empty()) return {program.verdicts.front()};
  std::vector<VerdictStatus> expected;
  // The program's own list need not hold this verdict, so the loop below could miss it; it is
  // added here with a wildcard status.
  if (std::find(expect.verdicts.begin(), expect.verdicts.end(), kServerEndedVerdict) != expect.verdicts.end()) {
    expected.push_back({kServerEndedVerdict, kAnyStatus});
  }
  // Walks the program's list rather than the expected names because the statuses stand there. A
  // verdict listed with two statuses gives two entries, and a name the program lacks gives none,
  // which is why checkTarget refuses such names beforehand.
  for (const auto& v : program.verdicts) {
    if (std::find(expect.verdicts.begin(), expect.verdicts.end(), v.verdict) != expect.verdicts.end()) {
      expected.push_back(v);
    }
  }
  return expected;
}

// The most specific expectation wins. Under a cell that is the configuration's entry for this
// nemesis, then the fault case's own expectation, then the target's entry for the program, then
// the table's. Without a cell it is the configuration's, or else the passing verdict.
Plan planProgram(const Run& run, const Program& program, const Target& target) {
  Plan plan;
  plan.table = run.table;
  plan.round = run.round;
  plan.pair = run.pair;
  plan.run = run.index;
  plan.program = program.name;
  plan.promise = run.scenario->promise;
  plan.faultCase = run.faultCase ? run.faultCase->name : "";
  plan.judges = program.judges;
  // The probe judges where the program has a latency bound and the probe
  // runs beside it: beside every nemesis cell, and on healthy runs of a
  // probed program. A fault case is reported only: its expectation is about
  // the program's verdict under the fault, which may well slow the server.
  if (program.judges && !run.faultCase && (program.openLoopProbed || run.cell)) {
    plan.latencyBoundMs = program.latencyBoundMs;
  }
  if (run.cell) {
    // Relies on latencyBoundMs being set above: where the probe does not judge, no stall finding
    // may be expected either.
    plan.stallFindingExpected = plan.latencyBoundMs > 0 && run.cell->expectsStallFinding;
    plan.nemesis = run.cell->name();
    // A configuration played under the cell: its own expectation under that nemesis, or else a fault case's own.
    const Configuration* configuration = configurationOf(run, target);
    const NemesisExpectation* under = nullptr;
    if (configuration) {
      // The row's configuration may carry entries for several of its programs, so both program and
      // nemesis have to match. The loop runs on after a hit, so the last match counts.
      for (const NemesisExpectation& e : configuration->underNemeses) {
        if (e.program == program.name && e.nemesis == plan.nemesis) under = &e;
      }
    }
    // A healthy configuration without an entry for this nemesis goes on to the general lookup
    // below; a fault case stops here with its own expectation. So whenever `under` is null inside,
    // faultCase is set.
    if (under || run.faultCase) {
      plan.from = run.faultCase ? ExpectationSource::kFaultCase : ExpectationSource::kTarget;
      plan.expected = program.judges ? expectedVerdicts(program, under ? under->expect : run.faultCase->expect)
                                     : program.verdicts;
      plan.reason = under ? under->reason : run.faultCase->reason;
      return plan;
    }
    const auto own = std::find_if(target.nemeses.begin(), target.nemeses.end(), [&](const NemesisExpectation& e) {
      return e.program == program.name && e.nemesis == plan.nemesis;
    });
    const bool targets = own != target.nemeses.end();
    plan.from = targets ? ExpectationSource::kTarget : ExpectationSource::kTable;
    // A program that does not judge may end with any of its verdicts, but asExpected still wants a
    // verdict and status that belong together, unless the runner set the verdict.
    plan.expected = program.judges ? expectedVerdicts(program, targets ? own->expect : run.cell->expect)
                                   : program.verdicts;
    plan.reason = targets ? own->reason : run.cell->reason;
    return plan;
  }
  // Reached without a cell only, so rows with a built-in nemesis are planned here too, and
  // plan.nemesis is not set for them.
  const Configuration* configuration = configurationOf(run, target);
  if (!program.judges) {
    plan.expected = program.verdicts;
  } else if (!configuration) {
    // No configuration means plain servers: only the passing verdict will do, and source and
    // reason keep their defaults.
    plan.expected = {program.verdicts.front()};
  } else {
    plan.from = run.faultCase ? ExpectationSource::kFaultCase : ExpectationSource::kTarget;
    plan.reason = configuration->reason;
    plan.expected = expectedVerdicts(program, configuration->expect);
  }
  return plan;
}

}  // namespace

// The plans stand in the order of the row's programs, so both can be walked by the same index.
std::vector<Plan> planRun(const Run& run, const Target& target) {
  std::vector<Plan> plans;
  for (const Program& program : run.scenario->programs) plans.push_back(planProgram(run, program, target));
  return plans;
}

std::vector<Run> healthyRuns(const RowFilter& selected, const std::string& resultsDir, int round) {
  std::vector<Run> runs;
  for (const Scenario& scenario : scenarios()) {
    if (selected(scenario)) runs.push_back({.scenario = &scenario, .resultsDir = resultsDir, .round = round});
  }
  return runs;
}

std::vector<Run> faultCaseRuns(const Target& target, const RowFilter& selected, const std::string& resultsDir) {
  std::vector<Run> runs;
  for (const Configuration& c : target.faultCases) {
    // The result is used untested, so the target must have passed checkTarget, which refuses
    // unknown programs.
    const Scenario* scenario = findScenario(c.program);
    if (selected(*scenario)) {
      runs.push_back({.table = Table::kFaultCase, .scenario = scenario, .faultCase = &c, .resultsDir = resultsDir});
    }
  }
  return runs;
}

std::vector<Run> nemesisRuns(const RowFilter& selected, const std::string& resultsDir) {
  std::vector<Run> runs;
  for (const Scenario& scenario : scenarios()) {
    if (!selected(scenario)) continue;
    for (const NemesisCell& cell : scenario.nemeses) {
      runs.push_back({.table = Table::kNemesis, .scenario = &scenario, .cell = &cell, .resultsDir = resultsDir});
    }
  }
  return runs;
}

std::vector<Run> powerLossRuns(const Target& target, const RowFilter& selected, const std::string& resultsDir) {
  std::vector<Run> runs;
  // Counted across all rows and shared by a kill and its cut, so the two can be matched later. A
  // row with one power-loss cell and two fault cases gives three pairs, six runs.
  int pair = 0;
  for (const Scenario& scenario : scenarios()) {
    if (!selected(scenario)) continue;
    // A row without a kill of its own has nothing to pair a cut with: its cuts are nemesis cells only.
    if (!scenario.builtInNemesis) continue;
    for (const NemesisCell& cell : scenario.nemeses) {
      if (!cutsPower(cell.nemesis)) continue;
      // The null entry stands for no fault case; configurationOf then finds the row's healthy
      // configuration, if it has one.
      std::vector<const Configuration*> configurations = {nullptr};
      for (const Configuration& c : target.faultCases) {
        // Compares rows, not program names, since a case may name any program of the row.
        if (findScenario(c.program) == &scenario) configurations.push_back(&c);
      }
      for (const Configuration* c : configurations) {
        // The kill carries no cell, so nemesisOf falls back to the row's built-in one. Kill and
        // cut get different folder names because only the cut's holds the nemesis.
        runs.push_back({.table = Table::kPowerLossKill, .scenario = &scenario, .faultCase = c,
                        .resultsDir = resultsDir, .pair = pair});
        runs.push_back({.table = Table::kPowerLossCut, .scenario = &scenario, .faultCase = c, .cell = &cell,
                        .resultsDir = resultsDir, .pair = pair});
        ++pair;
      }
    }
  }
  return runs;
}

std::vector<Run> runList(const ListOptions& options, const Target& target, const std::string& runDir) {
  std::vector<Run> runs;
  for (int round = 1; round <= options.repeat; ++round) {
    // One round writes straight into runDir; with repeat at 3 the folders are round-1 to round-3.
    // The matrices below play once whatever the repeat.
    const std::string dir = runDir + (options.repeat > 1 ? "/round-" + std::to_string(round) : "");
    for (Run& run : healthyRuns(options.selected, dir, round)) runs.push_back(std::move(run));
  }
  auto append = [&](std::vector<Run> more) { runs.insert(runs.end(), more.begin(), more.end()); };
  if (options.faultMatrix) append(faultCaseRuns(target, options.selected, runDir + "/faults"));
  if (options.nemesisMatrix) append(nemesisRuns(options.selected, runDir + "/nemeses"));
  if (options.powerLossMatrix) append(powerLossRuns(target, options.selected, runDir + "/power-loss"));
  // Numbered last, when the order is final. Plans copy this index, so they have to be made after
  // it is set.
  for (size_t i = 0; i < runs.size(); ++i) runs[i].index = static_cast<int>(i);
  return runs;
}

std::vector<Plan> plansOf(const std::vector<Run>& runs, const Target& target, Table table) {
  std::vector<Plan> plans;
  for (const Run& run : runs) {
    if (run.table != table) continue;
    for (Plan& plan : planRun(run, target)) plans.push_back(std::move(plan));
  }
  return plans;
}

const char* tableName(Table table) {
  switch (table) {
    case Table::kHealthy: return "healthy";
    case Table::kFaultCase: return "fault";
    case Table::kNemesis: return "nemesis";
    case Table::kPowerLossKill: return "power-loss-kill";
    case Table::kPowerLossCut: return "power-loss-cut";
  }
  return "";
}

Table tableNamed(const std::string& name) {
  // A new table has to be added to this list as well as to tableName, or its name is not
  // recognised here.
  for (Table t : {Table::kHealthy, Table::kFaultCase, Table::kNemesis, Table::kPowerLossKill, Table::kPowerLossCut}) {
    if (name == tableName(t)) return t;
  }
  throw std::invalid_argument("no table named '" + name + "'");
}

void checkTarget(const Target& target) {
  // Always throws, so the checks stop at the first problem, and code after a failed lookup may use
  // the pointer without another test.
  auto fail = [&](const std::string& field, const std::string& message) {
    throw TargetError("target file " + target.file + ": field '" + field + "': " + message);
  };
  // Under a nemesis a target may also expect its server to end (ERROR).
  auto checkVerdicts = [&](const Program& program, const Expectation& expect, const std::string& field,
                           bool underNemesis) {
    for (const auto& verdict : expect.verdicts) {
      if (verdict == kServerEndedVerdict && underNemesis) continue;
      const bool known = std::any_of(program.verdicts.begin(), program.verdicts.end(),
                                     [&](const VerdictStatus& v) { return v.verdict == verdict; });
      if (!known) {
        std::string list;
        for (const auto& v : program.verdicts) list += (list.empty() ? "" : ", ") + v.verdict;
        fail(field + ".expect", program.name + " has no verdict '" + verdict + "' (it has " + list + ")");
      }
    }
  };
  // Holds rows, so two healthy configurations clash even when they name different programs of one
  // row.
  std::set<const Scenario*> configured;
  auto check = [&](const Configuration& c, const std::string& field, bool healthy) {
    const Program* program = findProgram(c.program);
    if (!program) fail(field + ".program", "unknown program '" + c.program + "'");
    const Scenario* scenario = findScenario(c.program);
    // The test of `healthy` comes first so that fault cases, of which a row may have many, are
    // never entered in the set.
    if (healthy && !configured.insert(scenario).second) {
      fail(field + ".program", "a second healthy configuration of " + c.program + "'s row");
    }
    const ServerChanges& f = c.follower;
    // Any single follower setting is refused on a row without a pair, where there is no follower
    // to apply it to.
    if (scenario->servers != Topology::kPair &&
        (f.start || !f.extraArgs.empty() || !f.setup.empty() || f.capMb || f.quickCapMb)) {
      fail(field + ".follower", c.program + " runs no follower");
    }
    checkVerdicts(*program, c.expect, field, false);
    for (size_t i = 0; i < c.underNemeses.size(); ++i) {
      const NemesisExpectation& e = c.underNemeses[i];
      const std::string item = field + ".underNemeses[" + std::to_string(i) + "]";
      const bool known = std::any_of(scenario->nemeses.begin(), scenario->nemeses.end(),
                                     [&](const NemesisCell& cell) { return nemesisName(cell.nemesis) == e.nemesis; });
      if (!known) fail(item + ".nemesis", c.program + "'s row has no nemesis cell '" + e.nemesis + "'");
      checkVerdicts(*program, e.expect, item, true);
    }
  };
  std::set<std::string> caseFolders;  // each case keeps its data and output in a folder of its own
  for (size_t i = 0; i < target.faultCases.size(); ++i) {
    const Configuration& c = target.faultCases[i];
    check(c, "faultCases[" + std::to_string(i) + "]", false);
    Run run;
    run.table = Table::kFaultCase;
    run.scenario = findScenario(c.program);
    run.faultCase = &c;
    // Compares folder names, not case names: "a b" and "a_b" both become "a_b" and clash, as do
    // equal names on two programs of one row.
    if (!caseFolders.insert(folderName(run)).second) {
      fail("faultCases[" + std::to_string(i) + "].name",
           "a second case of " + c.program + " named '" + c.name +
               "' (or a name that differs only in characters other than letters, digits, '-' and '.')");
    }
  }
  for (size_t i = 0; i < target.healthyConfigurations.size(); ++i) {
    check(target.healthyConfigurations[i], "healthy[" + std::to_string(i) + "]", true);
  }
  std::set<std::pair<std::string, std::string>> expectedCells;
  for (size_t i = 0; i < target.nemeses.size(); ++i) {
    const NemesisExpectation& e = target.nemeses[i];
    const std::string field = "nemeses[" + std::to_string(i) + "]";
    const Program* program = findProgram(e.program);
    if (!program) fail(field + ".program", "unknown program '" + e.program + "'");
    std::string cells;
    bool known = false;
    for (const NemesisCell& cell : findScenario(e.program)->nemeses) {
      cells += (cells.empty() ? "" : ", ") + cell.name();
      // Goes on after a hit, so that `cells` lists the whole row for the message.
      known = known || cell.name() == e.nemesis;
    }
    if (!known) {
      fail(field + ".nemesis", e.program + " has no nemesis '" + e.nemesis + "' (it has " +
                                   (cells.empty() ? "none" : cells) + ")");
    }
    // planProgram takes the first matching entry, so a second one would be ignored without notice
    // if it were let through.
    if (!expectedCells.insert({e.program, e.nemesis}).second) {
      fail(field + ".nemesis", "a second expectation of " + e.program + " under " + e.nemesis);
    }
    checkVerdicts(*program, e.expect, field, true);
  }
}

}  // namespace suite
