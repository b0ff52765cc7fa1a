// Network nemeses through the runner, on refserver, in a network namespace
// this test makes for itself (so the fixed ports are its own too): the
// replication link cut for 2 s mid-run, with the dropped packets counted and
// the follower catching up; and no rule left behind when the runner gets
// SIGTERM while a cut is applied.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <thread>

#include "network_fault.h"
#include "process.h"
#include "scenarios.h"
#include "topology.h"

namespace {

std::string enterOwnNamespace() {
  static const std::string why = [] {
    if (geteuid() != 0) return std::string("needs root for a network namespace of its own");
    if (unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET) failed: ") + std::strerror(errno);
    const auto r = suite::run({"/usr/sbin/ip", "link", "set", "lo", "up"}, std::chrono::seconds(10));
    if (r.status != 0) return "ip link set lo up failed: " + r.err;
    return std::string();
  }();
  return why;
}

#define ENTER_OWN_NAMESPACE()                                                         \
  do {                                                                                \
    if (const std::string why = enterOwnNamespace(); !why.empty()) GTEST_SKIP() << why; \
    if (const std::string why = suite::whyNetworkFaultsUnavailable(); !why.empty())    \
      GTEST_SKIP() << why;                                                            \
  } while (0)

const suite::NemesisCell& cellNamed(const suite::Scenario& scenario, const std::string& name) {
  for (const auto& cell : scenario.nemeses) {
    if (suite::nemesisName(cell.nemesis) == name) return cell;
  }
  throw std::runtime_error("no cell " + name);
}

// The follower cut off from its leader for 2 s catches up: PASS, with the
// packets nft dropped on that link alone, and nothing left after the run.
TEST(NetworkNemesis, ReplicationLinkCutFor2sCatchesUpWithDroppedPacketsCounted) {
  ENTER_OWN_NAMESPACE();
  const suite::Scenario* replication = suite::findScenario("replication_check");
  ASSERT_NE(replication, nullptr);
  const suite::NemesisCell& cut = cellNamed(*replication, "cut-replication");
  suite::TempDir results("tarnwick-network");
  suite::RunSettings settings;
  settings.quick = true;
  settings.resultsDir = results.path();
  settings.echo = false;
  const auto outcomes = suite::runNemesis(*replication, cut, suite::defaultTarget(), settings);
  ASSERT_EQ(outcomes.size(), 1u);
  const suite::Outcome& o = outcomes.front();
  SCOPED_TRACE(o.notes + o.evidence + "\n" + o.out.substr(o.out.size() > 3000 ? o.out.size() - 3000 : 0));
  EXPECT_EQ(o.verdict, "PASS");
  EXPECT_EQ(o.status, 0);
  EXPECT_TRUE(o.asExpected());
  EXPECT_EQ(o.notExercised, "");
  // The follower dialled the leader through its own address.
  EXPECT_NE(o.settings.find("--follow 127.0.0.2:9005"), std::string::npos);
  EXPECT_NE(o.notes.find("network: the follower dials the leader at 127.0.0.2:9005, which nft (table inet "
                         "tarnwick_link) sends to 127.0.0.1:9005"),
            std::string::npos);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(o.nemesisProof, m,
                                std::regex("cut-replication: applied at (\\d+) ms, healed at (\\d+) ms: nft dropped "
                                           "(\\d+) packets \\([^)]*\\); table inet tarnwick_nemesis gone after the heal")))
      << o.nemesisProof;
  EXPECT_GT(std::stoll(m[3]), 0);
  EXPECT_GE(std::stoll(m[2]) - std::stoll(m[1]), 2000);
  ASSERT_EQ(o.marks.size(), 2u);
  EXPECT_EQ(o.marks[0].label, "cut");
  EXPECT_EQ(o.marks[1].label, "healed");
  EXPECT_FALSE(suite::faultTableExists());
  EXPECT_FALSE(suite::linkTableExists());
  std::cout << "proof: " << o.nemesisProof << "evidence: " << o.evidence << "\n";
}

// SIGTERM to the runner while the replication link is cut: it unwinds,
// healing the cut and removing the follower's address; a rule left behind fails.
TEST(NetworkNemesis, SigtermDuringACutLeavesNoRuleBehind) {
  ENTER_OWN_NAMESPACE();
  suite::TempDir results("tarnwick-network");
  suite::Process runner({suite::binDir() + "/tarnwick_suite", "--quick", "--nemesis-matrix", "--only",
                         "replication_check", "--results", results.path()},
                        {results.path() + "/runner.out", results.path() + "/runner.err"});
  // The cut cell is the last of replication_check's; its table appears when the cut begins.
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
