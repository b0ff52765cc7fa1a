// Companions: what runs beside a program under test for its whole length —
// started just before it, finished just after it — and adds what it measured
// to the program's result. The player starts the row's companions around its
// first program; a companion that needs a process of its own starts it in
// start() and stops it in finish().
//
// The follower's memory against its cap and, for a healthy run that failed a
// rate, the machine's ceiling then, are read after the run. The open-loop
// latency probe runs for the program's whole length beside the programs the
// table marks openLoopProbed (mixed_rw_check, multi_project_stress) and
// beside every nemesis cell; its figures go to the evidence and the result.
//
// Driven from the player's thread; not thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "run.h"

namespace suite {

// What a companion may use: the environment the programs run with (the
// client library path) and the caps of the run's servers.
struct CompanionSettings {
  std::vector<std::string> environment;
  int followerCapMb = 32;
  std::string folder;  // the run's folder, for a companion's own output
};

class Companion {
 public:
  virtual ~Companion() = default;
  // Just before the program starts.
  virtual void start() {}
  // When the program started: times a companion measured from its own start
  // are offset by this to count from the program's.
  virtual void programStarted(std::chrono::steady_clock::time_point) {}
  // Just after it ended. `serversUp`: no server ended on its own meanwhile
  // (a reading would then only measure that it is gone).
  virtual void finish(Result& result, bool serversUp) = 0;
};

// The companions of a run's first program, from its row and its plan.
// The open-loop latency probe's command line as the runner starts it beside a
// program (the bench measures its cost with the same one).
std::vector<std::string> latencyProbeCommand(int p99BoundMs, const std::string& timelinePath);

std::vector<std::unique_ptr<Companion>> companionsOf(const Scenario& scenario, const Program& program,
                                                     const Plan& plan, const CompanionSettings& settings);

}  // namespace suite
