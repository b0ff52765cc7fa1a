// The crash-durability scenario as an operator runs it: start a reference
// server, start crash_inserter, kill the server with SIGKILL once enough ids
// are logged, restart it on the same data, let the inserter finish, then run
// crash_verifier on the log, and keep the log with the run's output. Shared
// by the suite runner and the tests.
#pragma once

#include <string>
#include <vector>

#include "process.h"

namespace suite {

struct CrashPairSettings {
  std::string workDir;          // server data, logs and program output go here
  int targetDocs = 20000;
  int killAfterLogged = 6000;   // SIGKILL once the log holds this many new lines
  std::vector<std::string> faults;
  bool echo = false;            // stream the programs' output to ours
};

struct CrashPairResult {
  RunResult inserter;
  RunResult verifier;
  int64_t verifierMs = 0;
  bool killed = false;          // the server was killed and proven gone
  size_t loggedAtKill = 0;
  int64_t killAtMs = -1;        // since the inserter started
  int64_t restartAtMs = -1;
  std::string movedLogTo;       // where an earlier log was moved, if there was one
  std::string notes;            // what the scenario did, for the report
};

// Moves an existing inserted-ids log aside (returns the new path, or "").
std::string moveLogAside();

CrashPairResult runCrashPair(const CrashPairSettings& settings);

}  // namespace suite
