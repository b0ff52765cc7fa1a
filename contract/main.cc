// tarnwick_client_check (installed as tarnwick-client-check): checks a
// client library against the rules of docs/client-contract.md, through a
// running server. See kUsage.
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "kit.h"

namespace {

// Turns the command line into a list of library folders and passes it, with the server addresses,
// to contract::checkClientContract, whose status becomes the exit status. The folders come either
// straight from --library-dir or from a target that is looked up and checked first. Bad arguments
// and a target that cannot be loaded both end with kContractNotChecked before any rule is checked.
const char* const kUsage =
    "usage: NAME (--library-dir DIR [--library-dir DIR]... | --target NAME|FILE)\n"
    "            --address HOST:PORT [--follower HOST:PORT]\n"
    "\n"
    "Checks the client library libtarnwick-db-client.so.1 and .so.2 against each rule of the client\n"
    "contract (client-contract.md), through the server at --address: one line a rule, PASS, FAIL with\n"
    "the call, what came back and what the rule expects, or SKIP with the reason.\n"
    "\n"
    "  --library-dir  a folder of the library; each revision loads from the first folder that has it\n"
    "  --target       the folders of a target's clientLibraryDirs (a name of targets/ or a target file)\n"
    "  --address      a running server; the kit writes only into collections contract_<random>* of\n"
    "                 project \"default\" and creates no project\n"
    "  --follower     a follower of that server; without it the follower's rules are skipped\n"
    "\n"
    "exit status: 0 every rule checked holds; 1 some do not; 2 the kit could not run (bad arguments,\n"
    "no server, a revision's library missing or refused by the loader)\n";

std::string usage(const std::string& name) {
  std::string text = kUsage;
  // Only the first "NAME" is replaced, so the program's placeholder must stay ahead of the
  // "NAME|FILE" of --target in kUsage.
  text.replace(text.find("NAME"), 4, name);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string name = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "tarnwick_client_check";
  std::vector<std::string> libraryDirs;
  std::string target, address, follower;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << usage(name);
      return contract::kContractHolds;
    }
    if (i + 1 >= argc || (arg != "--library-dir" && arg != "--target" && arg != "--address" && arg != "--follower")) {
      std::cerr << name << ": " << (i + 1 >= argc ? arg + " needs a value" : "unknown option '" + arg + "'") << "\n"
                << usage(name);
      return contract::kContractNotChecked;
    }
    // Steps over the value, so the loop's own ++i lands on the next option. Whatever follows an
    // option is its value, even text that starts with dashes.
    const std::string value = argv[++i];
    // Repeated folders add up in the order given, which is their search order; for the other
    // options the last value wins.
    if (arg == "--library-dir") libraryDirs.push_back(value);
    if (arg == "--target") target = value;
    if (arg == "--address") address = value;
    if (arg == "--follower") follower = value;
  }
  // The two empty() results are equal when both sources are given or neither is, so exactly one of
  // them gets past this check.
  if (address.empty() || libraryDirs.empty() == target.empty()) {
    std::cerr << name << ": give --address and either --library-dir or --target\n" << usage(name);
    return contract::kContractNotChecked;
  }
  if (!target.empty()) {
    try {
      const suite::Target loaded = suite::findTarget(target);
      suite::checkClientLibraryDirs(loaded);
      // Overwrites nothing: with a target given, the check above has left libraryDirs empty.
      libraryDirs = contract::libraryDirsOf(loaded);
    } catch (const std::exception& e) {
      std::cerr << name << ": " << e.what() << "\n";
      return contract::kContractNotChecked;
    }
  }
  return contract::checkClientContract(libraryDirs, address, follower).status;
}
