// The runner interrupted while a network nemesis is applied, on refserver, in
// a network namespace this test makes for itself (so the fixed ports are its
// own too): no rule left behind when the runner gets SIGTERM during a cut.
// Each kind of network cell is judged in the quick nemesis matrix
// (nemesis_test.cc).
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "network_fault.h"
#include "own_namespaces.h"
#include "process.h"

namespace {

// SIGTERM to the runner while the replication link is cut: it unwinds,
// healing the cut and removing the follower's address; a rule left behind fails.
TEST(NetworkNemesis, SigtermDuringACutLeavesNoRuleBehind) {
  ENTER_NETWORK_NAMESPACE_OF_ITS_OWN();
  suite::TempDir results("tarnwick-network");
  suite::Process runner({suite::binDir() + "/tarnwick_suite", "--quick", "--nemesis-matrix", "--only",
                         "replication_check", "--results", results.path()},
                        {results.path() + "/runner.out", results.path() + "/runner.err", false, ""});
  // The cut cells are the last of replication_check's; the fault table appears when a cut begins.
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(8);
  bool cutSeen = false;
  while (!cutSeen && runner.running() && std::chrono::steady_clock::now() < until) {
    cutSeen = suite::faultTableExists();
    if (!cutSeen) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(cutSeen) << suite::readFileText(results.path() + "/runner.out").substr(0, 4000);
  EXPECT_TRUE(suite::linkTableExists());
  runner.signal(SIGTERM);
  const auto status = runner.wait(std::chrono::seconds(60));
  EXPECT_EQ(status, std::optional<int>(130));
  EXPECT_NE(suite::readFileText(results.path() + "/runner.err").find("interrupted"), std::string::npos);
  EXPECT_FALSE(suite::faultTableExists()) << "the cut was left applied";
  EXPECT_FALSE(suite::linkTableExists()) << "the follower's address was left behind";
  EXPECT_FALSE(suite::narrowingQdiscExists());
}

}  // namespace
