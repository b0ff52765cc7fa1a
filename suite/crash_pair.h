// The crash-durability scenario as an operator runs it: start a server of a
// target, start the inserter, kill the server with SIGKILL once enough ids are
// logged, restart it on the same data, let the inserter finish, then run the
// verifier on the log, and keep the log with the run's output. Shared by the
// suite runner and the tests.
#pragma once

#include <string>
#include <vector>

#include "process.h"
#include "target.h"

namespace suite {

struct CrashPairSettings {
  std::string workDir;          // server data, logs and program output go here
  const Target* target = nullptr;  // null: refserver of this checkout
  int capMb = 32;
  ServerChanges changes;        // a fault case's changes to the server
  std::vector<std::string> inserter;  // argv of the program that inserts and logs
  std::vector<std::string> verifier;  // argv of the program that checks the log
  int killAfterLogged = 6000;   // SIGKILL once the log holds this many new lines
  bool echo = false;            // stream the programs' output to ours
  std::vector<std::string> environment;  // NAME=value for both programs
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
  std::string serverCommand;    // the server's command line and set-up
};

// Moves an existing inserted-ids log aside (returns the new path, or "").
std::string moveLogAside();

CrashPairResult runCrashPair(const CrashPairSettings& settings);

}  // namespace suite
