// Nemeses applied from outside: the quick nemesis matrix on refserver and on
// Redis with the proof of each nemesis, a nemesis that did not happen giving no verdict,
// one that cannot be applied to servers started by hand reported SKIPPED, and
// the small disk of a server's own taking its folder as one argument.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>

#include "nemesis.h"
#include "player.h"
#include "redis_target.h"
#include "process.h"
#include "report.h"
#include "scenarios.h"

namespace {

std::string tail(const std::string& text, size_t n = 6000) {
  return text.substr(text.size() > n ? text.size() - n : 0);
}

std::string runDirIn(const std::string& root) {
  for (const auto& entry : std::filesystem::directory_iterator(root)) {
    if (entry.path().filename().string().rfind("run-", 0) == 0) return entry.path().string();
  }
  return "";
}

// The programs with nemesis cells, and what each cell gives on a sound server.
const char* const kNemesisPrograms = "integrity_check,mixed_rw_check,replication_check";
const std::map<std::string, std::string> kCellVerdicts = {
    {"integrity_check/pause", "PASS"},           {"integrity_check/disk-full", "FAIL"},
    {"mixed_rw_check/pause", "FAIL"},            {"mixed_rw_check/pause-1.5s-every-5s", "PASS"},
    {"mixed_rw_check/pause-0.2s-every-5s", "PASS"}, {"replication_check/kill-restart-follower", "PASS"},
    {"replication_check/kill-restart-leader", "PASS"}, {"replication_check/pause-follower", "PASS"},
    {"replication_check/disk-full-follower", "PASS"}, {"replication_check/cut-replication", "PASS"},
    {"replication_check/cut-replication-to-end", "PARTIAL|FAIL"}, {"mixed_rw_check/cut-clients", "FAIL"},
    {"mixed_rw_check/packet-loss-clients-to-end=30", "FAIL"}, {"mixed_rw_check/bandwidth-clients-to-end=1mbit", "FAIL"},
};

// Checks a quick nemesis matrix run of kNemesisPrograms: every cell as
// expected (disk-full SKIPPED where no small disk can be had, network faults
// outside a network namespace of the runner's own), each with the
// proof its kind of nemesis leaves and its marks, the expectations printed
// before anything runs, and the matrix on the terminal and the page. Returns
// the run's report.json.
nlohmann::json checkQuickMatrix(const suite::RunResult& r, const std::string& resultsRoot) {
  const std::string noDisk = suite::whySmallDiskUnavailable();
  const std::string noNetwork = suite::whyNetworkFaultsUnavailable();
  EXPECT_EQ(r.status, noDisk.empty() && noNetwork.empty() ? 0 : 3) << tail(r.out) << r.err;
  // Each cell's expectation and reason are printed before anything runs.
  const size_t planned = r.out.find(
      "mixed_rw_check                   pause                       FAIL + stall finding the server stops for 3.5 s");
  EXPECT_NE(planned, std::string::npos) << r.out.substr(0, 3000);
  EXPECT_LT(planned, r.out.find("[1/9] integrity_check"));

  const std::string runDir = runDirIn(resultsRoot);
  const nlohmann::json report = nlohmann::json::parse(suite::readFileText(runDir + "/report.json"));
  // The proof each kind leaves, and the marks it puts on the charts.
  const std::map<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>> proofOf = {
      {"pause", {{", state T seen at ", ": stopped for "}, {"pause", "continue"}}},
      {"kill-restart", {{": process gone", "restarted on the same data as pid ", "answering on 127.0.0.1:"},
                        {"kill -9", "restart"}}},
      {"disk-full", {{"until No space left on device: 100% used", "disk-full: freed at "},
                     {"disk full", "disk freed"}}},
      {"cut", {{"nft dropped ", "table inet tarnwick_nemesis gone after the heal"}, {"cut", "healed"}}},
      {"packet-loss", {{"nft dropped ", "table inet tarnwick_nemesis gone after the heal"}, {"loss on", "loss off"}}},
      {"bandwidth", {{"the token bucket sent ", "and lo's qdisc gone after the heal"}, {"narrowed", "widened"}}},
  };
  size_t cells = 0;
  for (const auto& entry : report["programs"]) {
    const std::string nemesis = entry["nemesis"];
    if (nemesis.empty()) continue;
    ++cells;
    const std::string cell = entry["program"].get<std::string>() + "/" + nemesis;
    SCOPED_TRACE(cell);
    EXPECT_TRUE(kCellVerdicts.count(cell));
    if (!kCellVerdicts.count(cell)) continue;
    if (nemesis.rfind("disk-full", 0) == 0 && !noDisk.empty()) {
      EXPECT_EQ(entry["skipped"], noDisk);
      continue;
    }
    const bool network = nemesis.rfind("cut", 0) == 0 || nemesis.rfind("packet-loss", 0) == 0 ||
                         nemesis.rfind("bandwidth", 0) == 0;
    if (network && !noNetwork.empty()) {
      EXPECT_EQ(entry["skipped"], noNetwork);
      continue;
    }
    EXPECT_TRUE(std::regex_match(entry["verdict"].get<std::string>(), std::regex(kCellVerdicts.at(cell))))
        << entry["verdict"];
    EXPECT_TRUE(entry["asExpected"].get<bool>());
    EXPECT_EQ(entry["notExercised"], "");
    // A cell's failed rate is the nemesis's doing: no machine ceiling is measured for it.
    EXPECT_EQ(entry["evidence"].get<std::string>().find("machine ceiling"), std::string::npos) << entry["evidence"];
    for (const auto& [name, proof] : proofOf) {
      if (nemesis.rfind(name, 0) != 0) continue;
      for (const auto& text : proof.first) {
        EXPECT_NE(entry["nemesisProof"].get<std::string>().find(text), std::string::npos) << entry["nemesisProof"];
      }
      std::vector<std::string> labels;
      for (const auto& mark : entry["marks"]) labels.push_back(mark["label"]);
      labels.resize(std::max<size_t>(labels.size(), 2));
      EXPECT_EQ(std::vector<std::string>(labels.begin(), labels.begin() + 2), proof.second);
    }
  }
  EXPECT_EQ(cells, kCellVerdicts.size());
  EXPECT_NE(r.out.find("=== Nemesis matrix ===\n"), std::string::npos);
  EXPECT_NE(r.out.find("    proof: pause: SIGSTOP to pid "), std::string::npos) << tail(r.out);
  const std::string page = suite::readFileText(runDir + "/report.html");
  EXPECT_NE(page.find("<h2>Nemesis matrix</h2>"), std::string::npos);
  EXPECT_NE(page.find("mixed_rw_check under pause"), std::string::npos);
  return report;
}

const nlohmann::json* cellOf(const nlohmann::json& report, const std::string& program, const std::string& nemesis) {
  for (const auto& entry : report["programs"]) {
    if (entry["program"] == program && entry["nemesis"] == nemesis) return &entry;
  }
  return nullptr;
}

// Every cell as its row expects, each with the proof its kind of nemesis leaves.
TEST(NemesisMatrix, QuickMatrixOnRefserverEndsAsExpectedWithProof) {
  suite::TempDir results("tarnwick-nemesis");
  const auto r = suite::run({suite::binDir() + "/tarnwick_suite", "--quick", "--nemesis-matrix", "--only",
                             kNemesisPrograms, "--results", results.path()},
                            std::chrono::minutes(6));
  const nlohmann::json report = checkQuickMatrix(r, results.path());
  const nlohmann::json* leader = cellOf(report, "replication_check", "kill-restart-leader");
  ASSERT_NE(leader, nullptr);
  EXPECT_EQ((*leader)["expectationFrom"], "table");
}

// The same cells on Redis: the table's expectations, and the two the target
// file gives for its follower, which keeps nothing on disk.
TEST(NemesisMatrix, QuickMatrixOnRedisEndsAsExpectedWithProof) {
  if (const std::string why = testing_support::whyRedisTargetUnavailable(); !why.empty()) GTEST_SKIP() << why;
  suite::TempDir results("tarnwick-nemesis");
  const auto r = suite::run({suite::binDir() + "/tarnwick_suite", "--target", "redis", "--quick", "--nemesis-matrix",
                             "--only", kNemesisPrograms, "--results", results.path()},
                            std::chrono::minutes(6));
  const nlohmann::json report = checkQuickMatrix(r, results.path());
  // The target's own expectation is printed before anything runs, marked as the target's.
  const size_t planned = r.out.find(
      "replication_check                disk-full-follower          PASS (target)       the follower writes nothing");
  EXPECT_NE(planned, std::string::npos) << r.out.substr(0, 3000);
  EXPECT_LT(planned, r.out.find("[1/9] integrity_check"));
  for (const auto& [nemesis, from] : std::map<std::string, std::string>{{"kill-restart-follower", "target"},
                                                                       {"disk-full-follower", "target"},
                                                                       {"kill-restart-leader", "table"}}) {
    const nlohmann::json* cell = cellOf(report, "replication_check", nemesis);
    ASSERT_NE(cell, nullptr) << nemesis;
    EXPECT_EQ((*cell)["expectationFrom"], from) << nemesis;
  }
}

// A nemesis due after the program ended did not happen: the cell has no verdict.
// One that needs the server's process is SKIPPED on servers started by hand.
TEST(NemesisMatrix, UnappliedNemesisGivesNoVerdict) {
  const suite::Scenario* replication = suite::findScenario("replication_check");
  ASSERT_NE(replication, nullptr);
  suite::TempDir results("tarnwick-nemesis");
  suite::PlaySettings settings;
  settings.quick = true;
  settings.echo = false;
  suite::NemesisCell late{.nemesis = {.kind = suite::NemesisKind::kPause, .aim = suite::Aim::kFollower,
                                      .atMs = 600000},
                          .expect = {.verdicts = {"PASS"}},
                          .reason = "due long after the program ends"};
  const suite::Run run{replication, nullptr, &late, results.path()};
  const auto outcomes = suite::playRun(run, suite::findTarget("refserver"), settings);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].shownVerdict(), "NOT EXERCISED");
  EXPECT_EQ(outcomes[0].whyNotExercised(), "the program ended before 600000 ms, when the nemesis was due");
  EXPECT_FALSE(outcomes[0].asExpected());
  EXPECT_EQ(suite::resultText(outcomes[0]), "not exercised");

  settings.externalSetups = {"pair"};
  const auto external = suite::playRun(run, suite::findTarget("external"), settings);
  ASSERT_EQ(external.size(), 1u);
  EXPECT_EQ(external[0].shownVerdict(), "SKIPPED");
  EXPECT_EQ(external[0].whySkipped(),
            "pause-follower needs the server's process (and its data folder), which only servers the runner starts "
            "give it; servers started by hand cannot be paused, killed or filled up by the runner");
}

TEST(Nemesis, SmallDiskTakesItsFolderAsOneArgument) {
  if (const std::string why = suite::whySmallDiskUnavailable(); !why.empty()) GTEST_SKIP() << why;
  suite::TempDir dir("tarnwick-nemesis");
  const std::string folder = dir.path() + "/a b; $(touch pwned) \"q\"";
  const auto r = suite::run(suite::onSmallDisk({"/usr/bin/stat", "-f", "-c", "%T %b %S", folder}, folder, 8),
                            std::chrono::seconds(20), dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "tmpfs 2048 4096\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/pwned"));
  // The tmpfs lived only in the namespace of that process.
  EXPECT_TRUE(std::filesystem::is_empty(folder));
}

TEST(Nemesis, ProcessStateShowsAStoppedProcess) {
  suite::Process sleeper({"/bin/sleep", "30"}, {});
  sleeper.signal(SIGSTOP);
  char state = 0;
  for (int i = 0; i < 1000 && state != 'T'; ++i) {
    state = suite::processState(sleeper.pid());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(state, 'T');
  sleeper.signal(SIGCONT);
  sleeper.signal(SIGKILL);
  sleeper.wait(std::chrono::seconds(10));
  EXPECT_EQ(suite::processState(sleeper.pid()), 0);
}

}  // namespace
