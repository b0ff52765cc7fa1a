// The player: plays one run against a target. It starts the row's servers
// with the run's configuration (and its nemesis's changes to the aimed
// server), runs the row's programs in order against them — the first with
// the run's nemesis applied on its schedule and its companions beside it —,
// judges each program's output through the table, and keeps server data only
// where something did not end as expected. It echoes what it does to the
// console unless told not to.
//
// Plays on the calling thread, which must outlive the servers it starts.
#pragma once

#include <set>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "run.h"
#include "target.h"

namespace suite {

struct PlaySettings {
  bool quick = false;
  bool echo = true;         // stream the programs' output to ours
  bool keepData = false;    // keep server data even when every program ended as expected
  std::set<std::string> externalSetups;  // external target: the set-ups the user says hold
};

// A set-up the user vouched for (--external-setup) that the servers started
// by hand do not have: the run stops, naming what differs.
class SetUpMismatch : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Waits, up to `patience`, until other work takes no more than
// kBusyOthersPercent of the machine over a few seconds; says whether it did,
// how long it waited and what it saw. Throws Interrupted when the runner is
// interrupted.
struct CalmerMachine {
  bool calm = false;
  std::string said;
};
CalmerMachine waitForCalmerMachine(std::chrono::seconds patience);

// One result per program of the run's row, in the row's order. Throws
// Interrupted when the runner is interrupted, SetUpMismatch as above.
std::vector<Result> playRun(const Run& run, const Target& target, const PlaySettings& settings);

}  // namespace suite
