// The README's commands as a new user types them: scripts/run-suite.sh from
// the checkout's root, with the default results folder (relative paths all
// the way to the servers, set-up commands and nemeses), and the refusal of a
// stray server on the port the runner's server needs. These run the real
// script, which builds the plain build first: plain only.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "crash_log_guard.h"
#include "process.h"
#include "redis_target.h"
#include "target.h"
#include "topology.h"

namespace {

struct ScriptRun {
  suite::RunResult result;
  std::string runDir;  // from the first line, "...; results in DIR"
};

// scripts/run-suite.sh ARGS from the checkout's root; the run's folder is removed afterwards.
class ReadmeCommand : public testing::Test {
 protected:
  ScriptRun runSuite(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"scripts/run-suite.sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    ScriptRun r{suite::run(argv, std::chrono::minutes(4), std::string(TARNWICK_SOURCE_DIR)), ""};
    const size_t at = r.result.out.find("; results in ");
    if (at != std::string::npos) {
      const size_t from = at + 13;
      r.runDir = r.result.out.substr(from, r.result.out.find('\n', from) - from);
      runDirs_.push_back(r.runDir);
    }
    return r;
  }
  void TearDown() override {
    std::error_code ec;
    for (const auto& dir : runDirs_) std::filesystem::remove_all(dir, ec);
  }
  static std::string tail(const std::string& text) { return text.substr(text.size() > 6000 ? text.size() - 6000 : 0); }

  // Ended 0 with everything run, under the default results folder of the checkout.
  static void expectEverythingRanAsExpected(const ScriptRun& r) {
    EXPECT_EQ(r.result.status, 0) << tail(r.result.out) << r.result.err;
    EXPECT_NE(r.result.out.find("\nsuite: every program ended as expected\n"), std::string::npos) << tail(r.result.out);
    EXPECT_EQ(r.result.out.find("SKIPPED"), std::string::npos) << tail(r.result.out);
    EXPECT_EQ(r.result.out.find("NOT EXERCISED"), std::string::npos) << tail(r.result.out);
    EXPECT_EQ(r.runDir.rfind(std::string(TARNWICK_SOURCE_DIR) + "/results/run-", 0), 0u) << r.runDir;
  }

 private:
  std::vector<std::string> runDirs_;
};

TEST_F(ReadmeCommand, RedisQuickIntegrityAndCrashPairFromTheCheckoutRoot) {
  if (const std::string why = testing_support::whyRedisTargetUnavailable(); !why.empty()) GTEST_SKIP() << why;
  testing_support::CrashLogGuard usersLog;
  const ScriptRun r = runSuite({"--target", "redis", "--quick", "--only", "integrity_check,crash_inserter,crash_verifier"});
  expectEverythingRanAsExpected(r);
}

TEST_F(ReadmeCommand, QuickNemesisMatrixFromTheCheckoutRoot) {
  const ScriptRun r = runSuite({"--quick", "--nemesis-matrix", "--only", "integrity_check"});
  expectEverythingRanAsExpected(r);
  EXPECT_NE(r.result.out.find("disk-full"), std::string::npos) << tail(r.result.out);
}

TEST_F(ReadmeCommand, AStrayListenerOn9005IsRefused) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(suite::kServerPort));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(fd, 16), 0);
  const ScriptRun r = runSuite({"--quick", "--only", "integrity_check"});
  close(fd);
  EXPECT_EQ(r.result.status, 4) << tail(r.result.out) << r.result.err;
  EXPECT_NE(r.result.err.find("is already held by pid " + std::to_string(getpid())), std::string::npos) << r.result.err;
  EXPECT_EQ(r.result.out.find("PASS (as expected)"), std::string::npos) << tail(r.result.out);
}

}  // namespace
