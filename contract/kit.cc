// Running the checkers: one process per interface revision, since each
// revision's symbols load only into a program of that revision.
#include "kit.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "process.h"

namespace contract {

namespace {

// A checker ends well within this even when every call meets its bound.
constexpr auto kCheckerPatience = std::chrono::minutes(10);

// The revision number is the file name's suffix, so each revision listed in checkClientContract
// needs a program of that name in this folder.
std::string checkerPath(int revision) {
  return suite::libDir() + "/contract/tarnwick_client_check_rev" + std::to_string(revision);
}

// The separator goes in only once text is non-empty, so an empty list gives "" and leading empty
// items leave no stray separator.
std::string joined(const std::vector<std::string>& items, const std::string& separator) {
  std::string text;
  for (const auto& item : items) text += (text.empty() ? "" : separator) + item;
  return text;
}

// The library a checker reported loading ("revN library PATH"), or "".
std::string loadedLibrary(const std::string& output) {
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find(" library ");
    // In "rev1 library /a/libx.so.1" the marker is found at 4 and the path starts at 13, after its
    // 9 characters. The limit of 4 leaves room for a one-digit revision only. The first match
    // wins.
    if (line.rfind("rev", 0) == 0 && at != std::string::npos && at <= 4) return line.substr(at + 9);
  }
  return "";
}

// Compares folders, not files: the parent is taken before symlinks are resolved, so a library that
// is itself a link still counts as being in the folder that holds the link.
bool inOneOf(const std::string& library, const std::vector<std::string>& dirs) {
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::weakly_canonical(std::filesystem::path(library).parent_path(), ec);
  return std::any_of(dirs.begin(), dirs.end(), [&](const std::string& dir) {
    std::error_code ignored;
    return std::filesystem::weakly_canonical(dir, ignored) == folder;
  });
}

// "revN FAIL <rule>: ..." lines: their rules.
void collectBrokenRules(const std::string& output, std::vector<std::string>* rules) {
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    const size_t fail = line.find(" FAIL ");
    if (line.rfind("rev", 0) != 0 || fail == std::string::npos || fail > 4) continue;
    // For "rev2 FAIL order: late", fail is 4, the rule starts at 10 and the colon is at 15, giving
    // 15 - 4 - 6 = 5 characters, "order". Without a colon the length is huge and substr takes the
    // rest of the line.
    const std::string rule = line.substr(fail + 6, line.find(':', fail) - fail - 6);
    // The list is shared by both revisions' runs, so a rule broken in both is named once.
    if (std::find(rules->begin(), rules->end(), rule) == rules->end()) rules->push_back(rule);
  }
}

}  // namespace

std::vector<std::string> libraryDirsOf(const suite::Target& target) {
  std::vector<std::string> dirs;
  std::istringstream path(suite::libraryPath(target, ""));
  for (std::string dir; std::getline(path, dir, ':');) {
    if (!dir.empty()) dirs.push_back(dir);
  }
  return dirs;
}

KitResult checkClientContract(const std::vector<std::string>& libraryDirs, const std::string& address,
                              const std::string& follower) {
  KitResult result;
  std::vector<std::string> problems;
  std::vector<std::string> dirs;
  // Absolute paths keep their meaning whatever folder a process runs in.
  for (const auto& dir : libraryDirs) dirs.push_back(std::filesystem::absolute(dir).lexically_normal().string());
  const char* current = std::getenv("LD_LIBRARY_PATH");
  // An unset or empty variable adds no colon, since the loader reads an empty entry as the current
  // folder.
  const std::string path = joined(dirs, ":") + (current && *current ? std::string(":") + current : "");
  bool broken = false;
  // A problem with one revision doesn't stop the loop, so the last line can report the problems of
  // both.
  for (int revision : {1, 2}) {
    const std::string library = "libtarnwick-db-client.so." + std::to_string(revision);
    const bool present = std::any_of(dirs.begin(), dirs.end(), [&](const std::string& dir) {
      return std::filesystem::exists(std::filesystem::path(dir) / library);
    });
    if (!present) {
      problems.push_back("no " + library + " in " + (dirs.empty() ? "(no folder)" : joined(dirs, ", ")));
      continue;
    }
    const std::string checker = checkerPath(revision);
    if (::access(checker.c_str(), X_OK) != 0) {
      problems.push_back("no checker " + checker);
      continue;
    }
    std::vector<std::string> argv = {checker, "--address", address};
    if (!follower.empty()) argv.insert(argv.end(), {"--follower", follower});
    const suite::RunResult run = suite::run(argv, kCheckerPatience, "", true, {"LD_LIBRARY_PATH=" + path});
    // Rules are gathered before the run is judged, so even a checker that timed out adds those it
    // had reported.
    collectBrokenRules(run.out, &result.brokenRules);
    const std::string loaded = loadedLibrary(run.out);
    // Tested before the exit status, because a verdict on some other library says nothing about
    // the ones given. A checker that reported no library is judged by its status alone.
    if (!loaded.empty() && !inOneOf(loaded, dirs)) {
      problems.push_back("revision " + std::to_string(revision) + " loaded " + loaded +
                         ", not a library of the folders given");
    } else if (run.timedOut) {
      problems.push_back("the revision " + std::to_string(revision) + " checker did not end");
    } else if (run.status == 1) {
      broken = true;
    } else if (run.status != 0) {
      // The loader's refusal (a missing symbol) or a checker that could not start.
      const std::string err = run.err.substr(0, run.err.find('\n'));
      problems.push_back("revision " + std::to_string(revision) + " could not be checked (status " +
                         std::to_string(run.status) + (err.empty() ? "" : ": " + err) + ")");
    }
  }
  // Problems outrank broken rules: if revision 1 fails a rule and revision 2 can't be checked, the
  // status is kContractNotChecked, though brokenRules still holds the rule.
  if (!problems.empty()) {
    result.status = kContractNotChecked;
    std::cout << "client contract: not checked: " << joined(problems, "; ") << "\n";
  } else if (broken) {
    result.status = kContractBroken;
    std::cout << "client contract: does not hold: " << joined(result.brokenRules, ", ") << "\n";
  } else {
    result.status = kContractHolds;
    std::cout << "client contract: holds in revisions 1 and 2\n";
  }
  std::cout << std::flush;
  return result;
}

}  // namespace contract
