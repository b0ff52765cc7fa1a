// The main of the tests that need the fixed ports 9005/9006 or the fixed
// crash-log path. Where CTest asks for it (TARNWICK_TEST_NAMESPACES=own in
// the test's environment), it starts the test program again inside network
// and mount namespaces of its own (loopback only, a tmpfs on the crash log's
// folder), so that those are the test's alone: CTest runs each test as a
// program of its own, so such tests can run side by side. Otherwise the test
// runs where it was started.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "own_namespaces.h"

namespace {

constexpr char kNamespaces[] = "TARNWICK_TEST_NAMESPACES";

// Replaces this process with itself in namespaces of its own; returns only on failure.
void execInNamespacesOfItsOwn(int argc, char** argv) {
  std::error_code ec;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) {
    std::fprintf(stderr, "cannot run the test in namespaces of its own: /proc/self/exe: %s\n", ec.message().c_str());
    return;
  }
  const std::vector<std::string> command =
      testing_support::inNamespacesOfItsOwn(self, std::vector<std::string>(argv + 1, argv + argc));
  std::vector<char*> args;
  for (const std::string& arg : command) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  setenv(kNamespaces, "entered", 1);
  execv(args[0], args.data());
  std::fprintf(stderr, "cannot run the test in namespaces of its own: %s: %s\n", args[0], std::strerror(errno));
}

// Listing the tests (CTest's discovery) needs no namespaces.
bool namespacesWanted(int argc, char** argv) {
  const char* wanted = std::getenv(kNamespaces);
  if (!wanted || std::strcmp(wanted, "own") != 0) return false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--gtest_list_tests") == 0) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (namespacesWanted(argc, argv)) {
    execInNamespacesOfItsOwn(argc, argv);
    return 1;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
