// Network nemeses through the runner, on refserver, in a network namespace
// this test makes for itself (so the fixed ports are its own too): each kind
// once (cut, packet loss and bandwidth on mixed_rw_check's clients' link, the
// replication link cut short and to the end), each proven by the counters of
// nft and tc and judged by the program's verdict; and no rule left behind when
// the runner gets SIGTERM while a cut is applied.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "network_fault.h"
#include "own_namespaces.h"
#include "process.h"
#include "run_folder.h"

namespace {

using testing_support::reportIn;
using testing_support::tail;

// Runs the quick nemesis matrix of `programs`; the report of the run.
nlohmann::json runMatrix(const std::string& programs, const std::string& resultsDir) {
  const auto r = suite::run({suite::binDir() + "/tarnwick_suite", "--quick", "--nemesis-matrix", "--only", programs,
                             "--results", resultsDir},
                            std::chrono::minutes(8));
  EXPECT_EQ(r.status, 0) << tail(r.out) << r.err;
  EXPECT_FALSE(suite::faultTableExists());
  EXPECT_FALSE(suite::linkTableExists());
  EXPECT_FALSE(suite::narrowingQdiscExists());
  return reportIn(resultsDir);
}

struct NetworkCell {
  std::string verdict;  // a regular expression: the program's verdict
  std::string proof;    // a regular expression whose first group counts what the fault did
  std::vector<std::string> marks;
};

void checkCells(const nlohmann::json& report, const std::string& program,
                const std::map<std::string, NetworkCell>& cells) {
  size_t seen = 0;
  for (const auto& entry : report["programs"]) {
    if (entry["program"] != program || !cells.count(entry["nemesis"])) continue;
    ++seen;
    const NetworkCell& cell = cells.at(entry["nemesis"]);
    SCOPED_TRACE(program + "/" + entry["nemesis"].get<std::string>());
    const std::string proof = entry["nemesisProof"];
    EXPECT_TRUE(std::regex_match(entry["verdict"].get<std::string>(), std::regex(cell.verdict))) << entry["verdict"];
    EXPECT_TRUE(entry["asExpected"].get<bool>());
    EXPECT_EQ(entry["notExercised"], "");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(proof, m, std::regex(cell.proof))) << proof;
    EXPECT_GT(std::stoll(m[1]), 0) << proof;
    std::vector<std::string> labels;
    for (const auto& mark : entry["marks"]) labels.push_back(mark["label"]);
    EXPECT_EQ(labels, cell.marks);
    std::cout << program << "/" << entry["nemesis"].get<std::string>() << ": " << entry["verdict"].get<std::string>()
              << "; " << proof;
  }
  EXPECT_EQ(seen, cells.size());
}

const char* const kGone = "; table inet tarnwick_nemesis gone after the heal";

// A cut, 30 % loss and a narrow link on the clients' link each break
// mixed_rw_check's promise, each with its counters: dropped packets, or a
// bucket that held packets back.
TEST(NetworkNemesis, EachKindOnTheClientsLinkFailsMixedRwWithCountersAsProof) {
  ENTER_NETWORK_NAMESPACE_OF_ITS_OWN();
  suite::TempDir results("tarnwick-network");
  const nlohmann::json report = runMatrix("mixed_rw_check", results.path());
  checkCells(report, "mixed_rw_check",
             {{"cut-clients", {"FAIL", "cut-clients: applied at \\d+ ms, healed at \\d+ ms: nft dropped (\\d+) packets "
                                       "\\([^)]*\\)" + std::string(kGone),
                               {"cut", "healed"}}},
              {"packet-loss-clients-to-end=30",
               {"FAIL", "nft dropped (\\d+) of \\d+ packets \\([0-9.]+ %, [^)]*\\)" + std::string(kGone),
                {"loss on", "loss off"}}},
              {"bandwidth-clients-to-end=1mbit",
               {"FAIL", "the token bucket sent \\d+ packets \\([^)]*\\), held back (\\d+) times, dropped \\d+; table "
                        "inet tarnwick_nemesis and lo's qdisc gone after the heal",
                {"narrowed", "widened"}}}});
}

// The replication link cut for 2 s: the follower catches up; cut to the end,
// past the wait: it cannot. The follower dials its own address all along.
TEST(NetworkNemesis, ReplicationLinkCutShortCatchesUpAndCutToTheEndDoesNot) {
  ENTER_NETWORK_NAMESPACE_OF_ITS_OWN();
  suite::TempDir results("tarnwick-network");
  const nlohmann::json report = runMatrix("replication_check", results.path());
  const std::string dropped = ": nft dropped (\\d+) packets \\([^)]*\\)" + std::string(kGone);
  checkCells(report, "replication_check",
             {{"cut-replication", {"PASS", "cut-replication: applied at \\d+ ms, healed at \\d+ ms" + dropped,
                                   {"cut", "healed"}}},
              {"cut-replication-to-end", {"PARTIAL|FAIL", "cut-replication-to-end: applied at \\d+ ms, healed at \\d+ ms" +
                                                              dropped,
                                          {"cut", "healed"}}}});
  for (const auto& entry : report["programs"]) {
    if (!entry["nemesis"].is_string() || entry["nemesis"].get<std::string>().rfind("cut-", 0) != 0) continue;
    EXPECT_NE(entry.dump().find("--follow 127.0.0.2:9005"), std::string::npos) << entry.dump();
  }
}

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
