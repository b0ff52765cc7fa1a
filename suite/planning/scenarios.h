// The one table of what the suite runs. A row is a scenario: the servers it
// needs with their caps, its arguments (full and quick), its programs (one,
// or the crash pair's two, played one after the other against the same
// servers), a nemesis built into the row where the promise is about one (the
// crash pair's kill), and the nemesis cells it is played under. A program
// carries everything that is its own: the verdicts it can reach with their
// exit statuses, and how its verdict, evidence, charts and figures are read
// from its output. A program's position is its place in the table. No
// program is named anywhere else in the runner.
//
// Values only, built once; read-only after, so safe to share between threads.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "figures.h"
#include "nemesis.h"
#include "progress.h"
#include "readers.h"
#include "target.h"
#include "topology.h"

namespace suite {

using EvidenceReader = std::string (*)(const std::string& out);
using ChartReader = std::vector<Chart> (*)(const std::string& out);
// A figure's value in a program's output; none when the output does not show it.
using FigureValueReader = std::optional<double> (*)(const std::string& out);

struct VerdictStatus {
  std::string verdict;
  int status = 0;
};

// The status of an expected verdict that any exit status may carry: ERROR,
// the runner's word for a run whose server ended while a nemesis was applied.
constexpr int kAnyStatus = -1;
const char* const kServerEndedVerdict = "ERROR";
// What a program that does not judge shows when the runner stopped it because
// its server did not recover from a nemesis: no verdict of its own, none expected.
const char* const kStoppedVerdict = "STOPPED";

// A number a program reports, by the name the bench, report.json and comparisons use for it,
// with its unit and which way is better.
struct FigureReader {
  std::string name;  // "insert rate"
  std::string unit;  // "ops/s"
  Better better = Better::kNeither;
  FigureValueReader read = nullptr;
  double resolution = 0;  // Figure::resolution: the step the value moves in, in `unit`
};

struct Program {
  std::string name;
  // The verdicts it can reach and the exit status of each; the first keeps the promise.
  std::vector<VerdictStatus> verdicts;
  // A program's verdict is the word of its "Verdict: WORD" line (programVerdict). One that
  // can end without that line names the line (of standard output or error) that shows it
  // reached its end instead; its exit status then names the verdict among `verdicts`.
  std::string verdictByStatusAfter = "";
  EvidenceReader evidenceOf = nullptr;
  ChartReader chartsOf = nullptr;
  std::vector<FigureReader> figures = {};
  // A program that checks what a crash kept: the count of logged ids its output reports lost.
  EvidenceReader lostIdsOf = nullptr;
  // False for a program whose run only feeds the next one of its row (the
  // crash pair's inserter): any of its verdicts is as expected.
  bool judges = true;
  // A program that judges a rate: its calling threads. When its healthy run
  // fails, the runner measures the bare call with as many threads right
  // after and adds that ceiling to the evidence, so that a slow server can be
  // told from a busy machine. 0: judges no rate.
  int rateCallers = 0;
  // Its own arguments in place of the row's (the crash verifier: the log).
  std::optional<std::vector<std::string>> ownArgs = {};
  // The open-loop latency probe runs beside it (and beside every nemesis
  // cell of its row): the programs measure closed loop, so a server that
  // stalls slows them down instead of showing in their latencies. Given to
  // the programs that judge latency or a rate.
  bool openLoopProbed = false;
  // A promise about latency the suite also holds the probe to: the probe's
  // intended-time p99 must stay within this bound, else the run is not as
  // expected whatever the program's verdict. 0: the probe's figures are
  // reported only (a program that judges a rate, not a latency).
  int latencyBoundMs = 0;
  // The labels of its criteria that judge speed (a rate floor, a latency
  // bound), as its criteria block prints them (harness/labels.h); every other criterion judges
  // correctness. A run whose only failed criteria are these, while other work
  // took more than kBusyOthersPercent of the machine, is MACHINE BUSY.
  std::vector<std::string> speedCriteria = {};
};

// The servers a row runs against, on the programs' fixed ports.
// A nemesis applied while the row's first program runs, the verdict a sound
// server gives under it and why, written here before anything runs.
// Arguments replace the row's where given.
struct NemesisCell {
  Nemesis nemesis;
  Expectation expect;
  std::string reason;
  std::vector<std::string> args = {};
  std::vector<std::string> quickArgs = {};
  // In quick runs, when due by a file's line count: that count in place of the nemesis's.
  int quickDueLines = 0;
  // The probe's finding against the server (its intended-time p99 past the
  // program's latencyBoundMs) is expected: the cell is as expected only when
  // the program's verdict is and the probe caught the stalls. For a program
  // with a latency bound only.
  bool expectsStallFinding = false;
  // Told apart from other cells of the same kind on its row: "1.5s-every-5s"
  // names the cell "pause-1.5s-every-5s". Empty: the kind's name alone.
  std::string label = "";
  // The cell's name, as plans, folders and target files give it.
  std::string name() const;
  // The nemesis as played in this mode.
  Nemesis played(bool quick) const;
};

// A file the programs of a row share at a fixed path (the crash log): one
// found there before the run is moved aside; the run's own is kept in its
// folder under `keptAs`.
struct SharedFile {
  std::string path;
  std::string keptAs;
};

struct Scenario {
  std::string promise;
  std::string name = "";  // a row of several programs is named as one ("crash pair")
  Topology servers = Topology::kSingle;
  int serverCapMb = 32;
  int followerCapMb = 32;
  int quickServerCapMb = 32;    // quick runs shrink caps so eviction happens in seconds
  int quickFollowerCapMb = 32;
  std::vector<std::string> args;
  std::vector<std::string> quickArgs;
  std::vector<Program> programs;  // played in order against the same servers
  // After the run, read the follower's memory through the client library
  // and add what it shows to the evidence.
  bool readsFollowerMemory = false;
  // The nemesis the promise is about, applied on every run of the row.
  std::optional<NemesisCell> builtInNemesis = {};
  std::optional<SharedFile> sharedFile = {};
  std::vector<NemesisCell> nemeses = {};  // the row's cells of the nemesis matrix
};

// The rows in order; the crash pair is one row that yields two results.
const std::vector<Scenario>& scenarios();
const Scenario* findScenario(const std::string& program);
const Program* findProgram(const std::string& program);
// A program's place among all programs (1-based), and how many there are.
int positionOf(const std::string& program);
int programCount();

// The name a user gives a set-up with --external-setup ("single", "pinned", "pair").
std::string setupName(Topology servers);
// What the servers of a row must be, in words, with the caps given.
std::string setupDescription(const Scenario& scenario, int serverCapMb, int followerCapMb);

// The charts of a program's output, through its row ({} for a program without).
std::vector<Chart> programCharts(const std::string& program, const std::string& out);
// A figure of a program's output through its row, none when the output does not show it;
// throws std::invalid_argument for a program or figure the table does not have.
std::optional<double> programFigure(const std::string& program, const std::string& figure, const std::string& out);
// Every figure the program's output shows, in the table's order ({} for a program not in it).
std::vector<Figure> programFigures(const std::string& program, const std::string& out);
// The verdict of a run of `program` that ended with `status`: the word of its last "Verdict: "
// line; without one, the verdict its status names once its output shows the program's
// verdictByStatusAfter line; else ERROR.
std::string programVerdict(const Program& program, int status, const std::string& out, const std::string& err);
// The count of logged ids a program's output reports lost; "" for a program or output without one.
std::string programLostIds(const std::string& program, const std::string& out);
// The built program's path.
std::string builtProgramPath(const Program& program);

}  // namespace suite
