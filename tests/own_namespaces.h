// Runs the current test again inside network and mount namespaces of its own
// (loopback up, a tmpfs on the fixed crash-log folder), so that port 9005 and
// the log are its alone: for tests that need root for namespaces anyway
// (mounting, firewall rules) and so can run beside the tests that hold the
// fixed-ports lock.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common.h"
#include "network_fault.h"
#include "process.h"

namespace testing_support {

// The command that runs PROGRAM ARGS... in network and mount namespaces of its
// own: loopback up, a tmpfs on the fixed crash-log folder.
inline std::vector<std::string> inNamespacesOfItsOwn(const std::string& program, const std::vector<std::string>& args) {
  const std::string crashDir = harness::kCrashLogDirectory;
  std::vector<std::string> argv = {"/usr/bin/unshare", "-n", "-m", "--propagation", "private", "/bin/sh", "-c",
                                   "ip link set lo up && mkdir -p '" + crashDir + "' && mount -t tmpfs none '" +
                                       crashDir + "' && exec \"$0\" \"$@\"",
                                   program};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// True in the inner run, which does the test's work. In the outer run it
// starts the inner one (marked by `innerVariable` in its environment), checks
// that it passed and was not skipped, and returns false.
inline bool runInNamespacesOfItsOwn(const std::string& innerVariable) {
  if (std::getenv(innerVariable.c_str())) return true;
  const auto* test = testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(test->test_suite_name()) + "." + test->name();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const suite::RunResult r = suite::run(inNamespacesOfItsOwn(self, {"--gtest_filter=" + filter}),
                                        std::chrono::seconds(280), "", false, {innerVariable + "=1"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("[  SKIPPED ]"), std::string::npos) << r.out;
  return false;
}

// Moves this whole process into a network namespace of its own, once, with
// loopback up: every thread and child started afterwards is in it too. Empty,
// or why it could not.
inline std::string enterNetworkNamespaceOfItsOwn() {
  static const std::string why = [] {
    if (geteuid() != 0) return std::string("needs root for a network namespace of its own");
    if (unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET) failed: ") + std::strerror(errno);
    const auto r = suite::run({"/usr/sbin/ip", "link", "set", "lo", "up"}, std::chrono::seconds(10));
    if (r.status != 0) return "ip link set lo up failed: " + r.err;
    return std::string();
  }();
  return why;
}

}  // namespace testing_support

// Skips the test unless it could move into a network namespace of its own in
// which the runner may apply network faults.
#define ENTER_NETWORK_NAMESPACE_OF_ITS_OWN()                                                   \
  do {                                                                                       \
    if (const std::string why = testing_support::enterNetworkNamespaceOfItsOwn(); !why.empty()) \
      GTEST_SKIP() << why;                                                                   \
    if (const std::string why = suite::whyNetworkFaultsUnavailable(); !why.empty())           \
      GTEST_SKIP() << why;                                                                   \
  } while (0)
