// The one table of what the suite runs. A row is a scenario: the servers it
// needs with their caps, its arguments (full and quick), and its programs
// (one, or the crash pair's two), each with everything that is its own: the
// verdicts it can reach with their exit statuses, how its verdict, evidence
// and charts are read from its output. A program's position is its place in
// the table. No program is named anywhere else in the runner.
//
// runScenario() plays one row against a target: healthy, or under one of the
// target's fault cases. Used by the runner and by the tests.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "figures.h"
#include "nemesis.h"
#include "process.h"
#include "progress.h"
#include "target.h"
#include "topology.h"

namespace suite {

using VerdictReader = std::string (*)(int status, const std::string& out, const std::string& err);
using EvidenceReader = std::string (*)(const std::string& out);
using ChartReader = std::vector<Chart> (*)(const std::string& out);
using FiguresReader = std::vector<Figure> (*)(const std::string& out);

struct VerdictStatus {
  std::string verdict;
  int status = 0;
};

// The verdict word of a program's "Verdict: WORD ..." line ("ERROR" when absent).
std::string verdictLine(int status, const std::string& out, const std::string& err);

struct Program {
  std::string name;
  // The verdicts it can reach and the exit status of each; the first keeps the promise.
  std::vector<VerdictStatus> verdicts;
  VerdictReader verdictOf = verdictLine;
  EvidenceReader evidenceOf = nullptr;
  ChartReader chartsOf = nullptr;
  // Its measured numbers, for report.json and comparisons of runs.
  FiguresReader figuresOf = nullptr;
  // False for a program whose run only feeds the next one of its row (the
  // crash pair's inserter): any of its verdicts is as expected.
  bool judges = true;
  // A program that judges a rate: its calling threads. When its healthy run
  // fails, the runner measures the bare call with as many threads right
  // after and adds that ceiling to the evidence, so that a slow server can be
  // told from a busy machine. 0: judges no rate.
  int rateCallers = 0;
};

enum class Servers {
  kSingle,     // one server on 9005
  kPinned,     // one server on 9005 with the pinned set-up
  kPair,       // leader on 9005, follower on 9006
  kCrashPair,  // one server, killed with SIGKILL and restarted on the same data mid-run
};

// A cell of the nemesis matrix: a nemesis applied while the row's program
// runs, the verdict a sound server gives under it and why, written here
// before anything runs. Arguments replace the row's where given.
struct NemesisCell {
  Nemesis nemesis;
  Expectation expect;
  std::string reason;
  std::vector<std::string> args = {};
  std::vector<std::string> quickArgs = {};
};

// After the run, the runner reads this server's memory through the client
// library and adds what it shows to the evidence.
enum class Probe { kNone, kFollower };

struct Scenario {
  std::string promise;
  Servers servers = Servers::kSingle;
  int serverCapMb = 32;
  int followerCapMb = 32;
  int quickServerCapMb = 32;    // quick runs shrink caps so eviction happens in seconds
  int quickFollowerCapMb = 32;
  std::vector<std::string> args;
  std::vector<std::string> quickArgs;
  std::vector<Program> programs;  // crash pair: the inserter (given args) then the verifier (given the log)
  Probe probe = Probe::kNone;
  std::vector<NemesisCell> nemeses = {};  // single, pinned and pair rows only
};

// The nine programs in order; the crash pair is one row that yields two outcomes.
const std::vector<Scenario>& scenarios();
const Scenario* findScenario(const std::string& program);
const Program* findProgram(const std::string& program);
// A program's place among all programs (1-based), and how many there are.
int positionOf(const std::string& program);
int programCount();

// The name a user gives a set-up with --external-setup ("single", "pinned", "pair", "crash pair").
std::string setupName(Servers servers);

// Checks the target's fault cases, healthy and nemesis expectations against the table;
// throws TargetError naming the file and field.
void checkTarget(const Target& target);

struct RunSettings {
  bool quick = false;
  std::string resultsDir;   // each scenario writes into a folder of its own below this
  bool echo = true;         // stream the programs' output to ours
  bool keepData = false;    // keep server data even when every program ended as expected
  std::set<std::string> externalSetups;  // external target: the set-ups the user says hold
};

struct Outcome {
  std::string program;
  std::string promise;
  std::string fault;          // the fault case's name; empty for a healthy run
  std::string reason;         // why the expected outcome is expected (fault cases, target's healthy expectations)
  int status = -1;
  std::vector<VerdictStatus> expected;  // any of these is the expected result
  bool judges = true;
  std::string verdict;
  std::string evidence;
  int64_t durationMs = 0;
  std::string out;
  std::string err;
  std::string notes;          // what the runner did around the program (servers, kill, restart)
  std::string folder;         // where its output and the server logs are kept
  std::string settings;       // servers and arguments, as run
  std::string library;        // the client library the loader picked (ldd)
  std::string skipped;        // why it did not run; empty when it ran
  std::vector<std::string> keptData;  // server data folders kept for a look
  bool dataRemoved = false;   // its server data was removed (it ended as expected)
  double killAtMs = -1;       // crash pair: when the server was killed and restarted,
  double restartAtMs = -1;    // in ms since the inserter started
  std::string nemesis;        // a nemesis cell's name; empty otherwise
  bool expectationOfTarget = false;  // a nemesis cell whose expectation is the target's, not the table's
  std::string nemesisProof;   // what was measured of each application
  std::string notExercised;   // why the nemesis did not happen: the cell has no verdict
  std::vector<Mark> marks;    // the nemesis on the program's charts, in ms since it started
  std::vector<Figure> figures;  // its measured numbers, read from its output
  int round = 1;              // which round of --repeat it was played in
  bool asExpected() const;
  std::vector<int> expectedStatuses() const;
};

// The outcomes a scenario is expected to give, before it runs.
std::vector<Outcome> planScenario(const Scenario& scenario, const Target& target, const TargetCase* fault);

// The outcomes of a nemesis cell on `target`, before it runs: the table's
// expectation, or the target's own where its file gives one.
std::vector<Outcome> planNemesis(const Scenario& scenario, const NemesisCell& cell, const Target& target);
// Plays a scenario with a nemesis cell applied to its servers.
std::vector<Outcome> runNemesis(const Scenario& scenario, const NemesisCell& cell, const Target& target,
                                const RunSettings& settings);

// Plays a scenario against `target`; `fault` null means a healthy run.
std::vector<Outcome> runScenario(const Scenario& scenario, const Target& target, const RunSettings& settings,
                                 const TargetCase* fault);

// Reading a program's report: the text after `label` up to the end of its
// line ("" when absent), and the number in the parentheses of that text
// ("2353" from "Successful inserts:       9999 (2353 ops/s)"; "?" when absent).
std::string valueAfter(const std::string& out, const std::string& label);
std::string parenthesisedAfter(const std::string& out, const std::string& label);

// The charts of a program's output, through its row.
std::vector<Chart> chartsOf(const std::string& program, const std::string& out);

}  // namespace suite
