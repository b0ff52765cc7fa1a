// One kind of run: a scenario row, a configuration of the target (plain,
// the target's healthy configuration of the row, or a fault case) and at
// most one nemesis (a cell of the nemesis matrix, or the row's built-in one).
// Planning a run gives, per program of the row, a Plan: the verdicts
// expected, why, and where that expectation comes from, before anything
// runs. Playing it gives a Result: the plan, then what happened. The healthy
// suite and every matrix are lists of runs; every report reads one list of
// results.
//
// Values only; thread-compatible. A Run borrows its row, configuration and
// cell from the table and the target, which outlive it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "machine_load.h"
#include "progress.h"
#include "scenarios.h"
#include "target.h"

namespace suite {

// The table of the reports a run belongs to. Every view selects its runs by
// it: the verdict table and the flaky check take the healthy runs, each
// matrix its own.
enum class Table {
  kHealthy,        // the healthy suite, once per round of --repeat
  kFaultCase,      // the fault matrix: a fault case of the target
  kNemesis,        // the nemesis matrix: a cell
  kPowerLossKill,  // the power-loss matrix: a crash configuration under the row's own kill
  kPowerLossCut,   // the same configuration under a power cut
};
// "healthy", "fault", "nemesis", "power-loss-kill", "power-loss-cut": report.json's names.
const char* tableName(Table table);
Table tableNamed(const std::string& name);  // throws std::invalid_argument for an unknown name

struct Run {
  Table table = Table::kHealthy;
  const Scenario* scenario = nullptr;
  const Configuration* faultCase = nullptr;  // null: the healthy configuration (the target's, or plain)
  const NemesisCell* cell = nullptr;         // a cell of the nemesis matrix; null: none (or the row's built-in)
  std::string resultsDir = "";               // the run writes into a folder of its own below this
  int round = 1;                             // healthy runs: the round of --repeat; 1 for a matrix
  int pair = 0;                              // power-loss runs: the pair (kill, cut) it is a half of
  int index = 0;                             // its position in the invocation's list (runList), from 0
};

// Where an expectation comes from.
enum class ExpectationSource {
  kProgram,    // the program's passing verdict: nothing says otherwise
  kTable,      // the table's nemesis cell
  kTarget,     // the target's own: its healthy configuration, or its expectation of a nemesis cell
  kFaultCase,  // the target's fault case
};

struct Plan {
  Table table = Table::kHealthy;
  int round = 1;
  int pair = 0;
  int run = 0;  // the position of its run in the invocation's list
  std::string program;
  std::string promise;
  std::string faultCase;  // the fault case's name; empty otherwise
  std::string nemesis;    // the nemesis cell's name; empty otherwise (a built-in nemesis has none)
  bool judges = true;
  std::vector<VerdictStatus> expected;  // any of these is as expected
  std::string reason;                   // why, where anything but the program's passing verdict is expected
  ExpectationSource from = ExpectationSource::kProgram;
  // The suite's own latency criterion on the open-loop probe (0: none), and
  // whether its finding against the server is what this run should give.
  int latencyBoundMs = 0;
  bool stallFindingExpected = false;

  // A nemesis cell whose expectation is the target's, not the table's.
  bool expectationOfTarget() const { return !nemesis.empty() && from == ExpectationSource::kTarget; }
  std::vector<int> expectedStatuses() const;
  bool healthy() const { return table == Table::kHealthy; }
};

// A stall the open-loop probe saw, in ms since the program started.
struct ProbeStall {
  double startMs = 0;
  double lengthMs = 0;
  bool onServer = true;  // false: the probe itself ran late
  // It lay within a stretch in which the nemesis held the server down (from a
  // kill to the restarted server ready): the nemesis's down time, no stall of the server.
  bool whileDown = false;
};

// What the open-loop probe beside a program measured. Latencies in ms; a
// figure the probe could not give is empty.
struct ProbeFigures {
  std::string failure;  // why there are no figures; empty when there are
  std::optional<double> intendedP99Ms, intendedMaxMs, plainP99Ms, lagP99Ms;
  bool scheduleKept = true;
  int64_t callsDue = 0;
  int64_t callsFailed = 0;  // answered with an error (a server down, a refused call)
  std::vector<ProbeStall> stalls;
  std::vector<std::pair<double, double>> timeline;  // (ms since the program started, max intended ms)
  int p99BoundMs = 0;
  std::string judgement;  // withinBound, serverTooSlow, probeLate, noEvidence
  std::string finding;    // the probe's line: "server stalled 3 times, longest 1,503 ms; ..."
  // The probe found the server too slow (it kept its schedule).
  bool foundServerTooSlow() const { return failure.empty() && judgement == "serverTooSlow"; }
};

// What became of a planned program.
enum class RunState {
  kRan,           // it ran, and its verdict counts
  kSkipped,       // it could not run here: whyNot says why
  kNotExercised,  // it ran, but its nemesis was not proven: its verdict does not count
  kMachineBusy,   // only a speed criterion failed while other work took the machine: no verdict
};

// When a failed speed criterion is no verdict (MACHINE BUSY): other work, not
// at idle priority, took more than this share of the machine's processors.
// Work at idle priority takes only what the run leaves and excuses nothing.
// The figures behind it: docs/machine-load.md.
constexpr double kBusyOthersPercent = 25;

struct Result {
  Plan plan;
  RunState state = RunState::kRan;
  std::string whyNot;      // skipped or not exercised: why
  int status = -1;         // the program's exit status
  std::string verdict;     // the program's own verdict, read from its output
  // The verdict is the runner's: the server did not recover from the nemesis
  // (status -1 when the program did not run at all).
  bool verdictByRunner = false;
  std::string evidence;
  int64_t durationMs = 0;
  std::string out;
  std::string err;
  std::string notes;       // what the runner did around the program (servers, nemesis)
  std::string settings;    // servers and arguments, as run
  std::string library;     // the client library the loader picked (ldd)
  std::string folder;      // where its output and the server logs are kept
  std::vector<std::string> keptData;  // server data folders kept for a look
  bool dataRemoved = false;           // its server data was removed (it ended as expected)
  std::string proof;                  // what was measured of each application of its nemesis
  std::vector<ProofFigure> proofFigures;  // the proof's numbers, by name ("bytes dropped"), over its applications
  std::vector<Mark> marks;            // the nemesis on the program's charts, in ms since it started
  std::vector<std::pair<double, double>> downTimes;  // when its nemesis held a server down, ms since it started
  std::vector<Figure> figures;        // its measured numbers, read from its output through its row
  std::optional<ProbeFigures> probe;  // the open-loop probe beside it, where one ran
  std::optional<MachineLoad> machine;  // what other work took from the machine while it ran
  int busyReplays = 0;                 // times it was played again after MACHINE BUSY
  std::string busyHistory;             // why each earlier play was MACHINE BUSY, one a line

  bool skipped() const { return state == RunState::kSkipped; }
  bool machineBusy() const { return state == RunState::kMachineBusy; }
  // Skipped or MACHINE BUSY: it gave no verdict, and says why.
  bool notJudged() const { return skipped() || machineBusy(); }
  bool notExercised() const { return state == RunState::kNotExercised; }
  const std::string& whySkipped() const { return skipped() ? whyNot : kNone; }
  const std::string& whyNotExercised() const { return notExercised() ? whyNot : kNone; }
  // The verdict as the reports show it: SKIPPED, NOT EXERCISED, or the program's.
  std::string shownVerdict() const;
  // The program's verdict is one expected and, where the plan holds the
  // probe to a latency bound, the probe's finding is as expected too.
  bool asExpected() const;
  // shownVerdict, with " + stall finding" where the suite's probe found one.
  std::string judgedVerdict() const { return shownVerdict() + (suiteFoundStalls() ? " + stall finding" : ""); }
  // The probe's finding against the server, where the plan holds it to a bound.
  bool suiteFoundStalls() const { return plan.latencyBoundMs > 0 && probe && probe->foundServerTooSlow(); }

 private:
  static const std::string kNone;
};

}  // namespace suite
