// The runner's check of a client library it did not build: before any
// program runs, the conformance kit (contract/kit.h) checks the library the
// programs would load against a server of the target, so that a verdict
// never blames the server for what the library does (docs/client-contract.md).
#pragma once

#include <set>
#include <string>

#include "target.h"

namespace suite {

// Whether the programs load a client library this project built: the build
// links none of a server maker's, and every folder of the target's
// clientLibraryDirs lies in client/ or backends/ of the runner's own
// library folder (libDir()).
bool clientLibraryBuiltHere(const Target& target);

// For a library not built here: starts the target's servers on 9005 (and a
// follower on 9006 where the target describes one; servers started by hand
// for an external target, the follower where `externalSetups` has "pair"),
// runs the kit against them and stops them. Returns "" when the library is
// ours or keeps the contract, else why the programs must not run. Throws
// Interrupted when the runner is interrupted.
std::string clientContractRefusal(const Target& target, const std::set<std::string>& externalSetups);

}  // namespace suite
