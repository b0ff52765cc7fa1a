// The conformance kit's front: runs the checker of each interface revision
// (tarnwick_client_check_rev1 and _rev2, in the contract/ folder of the
// build tree or of the installation's lib/tarnwick) with a client library's
// folders first in LD_LIBRARY_PATH, echoing their lines, and sums up.
#pragma once

#include <string>
#include <vector>

#include "target.h"

namespace contract {

// Exit statuses of the kit.
constexpr int kContractHolds = 0;
constexpr int kContractBroken = 1;
constexpr int kContractNotChecked = 2;

struct KitResult {
  int status = kContractNotChecked;
  std::vector<std::string> brokenRules;  // each once, in the order first reported
};

// The folders the programs would load a target's client library from, in order.
std::vector<std::string> libraryDirsOf(const suite::Target& target);

// Checks the libraries libtarnwick-db-client.so.1 and .so.2 found first in
// `libraryDirs` against the server at `address` (and the follower, if given).
// Prints the checkers' lines and a last line "client contract: ...".
KitResult checkClientContract(const std::vector<std::string>& libraryDirs, const std::string& address,
                              const std::string& follower);

}  // namespace contract
