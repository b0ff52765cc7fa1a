// The client contract's gate in front of the runner's programs.
#include "contract_gate.h"

#include <algorithm>
#include <filesystem>
#include <iostream>

#include "kit.h"
#include "process.h"
#include "server.h"
#include "topology.h"

namespace suite {

namespace {

namespace fs = std::filesystem;

bool inside(const fs::path& folder, const fs::path& base) {
  return std::mismatch(base.begin(), base.end(), folder.begin(), folder.end()).first == base.end();
}

bool describesFollower(const ServerChanges& follower) {
  return follower.start || !follower.extraArgs.empty() || !follower.setup.empty();
}

}  // namespace

bool clientLibraryBuiltHere(const Target& target) {
  if (!makerClientDir().empty()) return false;
  const fs::path lib = fs::weakly_canonical(libDir());
  return std::all_of(target.clientLibraryDirs.begin(), target.clientLibraryDirs.end(), [&](const std::string& dir) {
    const fs::path folder = fs::weakly_canonical(expand(dir, folderPlaceholders(target)));
    return inside(folder, lib / "client") || inside(folder, lib / "backends");
  });
}

std::string clientContractRefusal(const Target& target, const std::set<std::string>& externalSetups) {
  if (clientLibraryBuiltHere(target)) return "";
  const std::vector<std::string> dirs = contract::libraryDirsOf(target);
  std::string shownDirs;
  for (const auto& dir : dirs) shownDirs += (shownDirs.empty() ? "" : ", ") + dir;
  std::cout << "client contract: the programs load a client library this project did not build (" << shownDirs
            << "); the kit checks it first (--ignore-client-contract skips this)\n"
            << std::flush;
  const std::string address = "127.0.0.1:" + std::to_string(kServerPort);
  const std::string followerAddress = "127.0.0.1:" + std::to_string(kFollowerPort);
  contract::KitResult result;
  try {
    if (target.external) {
      result = contract::checkClientContract(dirs, address, externalSetups.count("pair") ? followerAddress : "");
    } else {
      TempDir folder("tarnwick-client-contract");
      TopologyOptions options;
      options.folder = folder.path();
      const bool pair = describesFollower(target.follower);
      const auto servers = startTopology(target, pair ? Topology::kPair : Topology::kSingle, options);
      result = contract::checkClientContract(dirs, address, pair ? followerAddress : "");
    }
  } catch (const Interrupted&) {
    throw;
  } catch (const std::exception& e) {
    return "the client library of target " + target.name + " could not be checked against the client contract: " +
           e.what() + " (--ignore-client-contract runs the programs anyway)";
  }
  if (result.status == contract::kContractHolds) return "";
  std::string rules;
  for (const auto& rule : result.brokenRules) rules += (rules.empty() ? "" : ", ") + rule;
  if (result.status == contract::kContractBroken) {
    return "the client library of target " + target.name + " does not keep the client contract (" + rules +
           "); a verdict through it would judge the library, not the server (--ignore-client-contract runs the "
           "programs anyway)";
  }
  return "the client library of target " + target.name +
         " could not be checked against the client contract (--ignore-client-contract runs the programs anyway)";
}

}  // namespace suite
