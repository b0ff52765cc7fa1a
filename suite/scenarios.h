// The one table of what the suite runs: for every program, the servers it
// needs with their settings, its arguments (full and quick), the outcome a
// healthy server must give, and the faults it must catch. runScenario()
// plays one row, against healthy servers or with one fault switched on.
// Used by the runner and by the tests.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "process.h"

namespace suite {

enum class Servers {
  kSingle,           // one server on 9005
  kPinned,           // one server on 9005 from configs/config_pinned.json
  kPair,             // leader on 9005, follower on 9006
  kCrashPair,        // one server, killed with SIGKILL and restarted mid-run
};

struct FaultCase {
  std::string fault;         // the --fault value
  bool onFollower = false;   // switched on in the follower rather than the leader
};

struct Scenario {
  std::string program;       // for the crash pair: "crash_inserter" and "crash_verifier" share one row
  std::string promise;
  Servers servers = Servers::kSingle;
  int leaderCapMb = 32;
  int followerCapMb = 32;
  int quickLeaderCapMb = 32;   // quick runs shrink caps so eviction happens in seconds
  int quickFollowerCapMb = 32;
  std::vector<std::string> args;
  std::vector<std::string> quickArgs;
  std::vector<FaultCase> faults;
};

// The nine programs in order; the crash pair is one row that yields two outcomes.
const std::vector<Scenario>& scenarios();
const Scenario* findScenario(const std::string& program);

struct RunSettings {
  bool quick = false;
  std::string resultsDir;   // each run writes into a folder of its own below this
  bool echo = true;         // stream the programs' output to ours
};

struct Outcome {
  std::string program;
  std::string promise;
  std::string fault;          // empty for a healthy run
  int status = -1;
  std::vector<int> expected;  // statuses that count as the expected result
  std::string verdict;
  std::string evidence;
  int64_t durationMs = 0;
  std::string out;
  std::string err;
  std::string notes;          // what the runner did around the program (servers, kill, restart)
  std::string folder;         // where its output and the server logs are kept
  std::string settings;       // servers and arguments, as run
  double killAtMs = -1;       // crash pair: when the server was killed and restarted,
  double restartAtMs = -1;    // in ms since the inserter started
  bool asExpected() const;
};

// Plays a scenario; `fault` null means healthy servers. A healthy run expects
// PASS (status 0; crash_inserter also 2); a fault run expects anything else.
std::vector<Outcome> runScenario(const Scenario& scenario, const RunSettings& settings, const FaultCase* fault,
                                 int index = 0, int count = 0);

// Reading a program's report: the text after `label` up to the end of its
// line ("" when absent), and the number in the parentheses of that text
// ("2353" from "Successful inserts:       9999 (2353 ops/s)"; "?" when absent).
std::string valueAfter(const std::string& out, const std::string& label);
std::string parenthesisedAfter(const std::string& out, const std::string& label);

// The verdict word and one line of evidence, read from a program's own output.
std::string verdictOf(const std::string& program, int status, const std::string& out);
std::string evidenceOf(const std::string& program, const std::string& out);

}  // namespace suite
