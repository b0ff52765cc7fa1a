// Nemeses applied from outside: the quick nemesis matrix on refserver (in a
// network namespace of its own, so that its network cells run too) and on
// Redis, with the proof of each nemesis, the counters of nft and tc behind
// each network cell and of lossyfs behind each slow disk, and the open-loop
// probe's finding in each pause cell; a nemesis that did not happen giving no
// verdict, one that cannot be applied to servers started by hand reported
// SKIPPED, and the small disk of a server's own taking its folder as one
// argument.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "nemesis.h"
#include "network_fault.h"
#include "own_namespaces.h"
#include "player.h"
#include "power_cut.h"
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
    {"integrity_check/slow-disk", "PASS"},       {"mixed_rw_check/slow-disk", "FAIL"},
    {"replication_check/disk-error-follower", "PASS"}, {"replication_check/slow-disk-follower", "PASS"},
    {"replication_check/power-loss-follower", "PASS"},
};

// The kinds that put the aimed server's data folder on lossyfs.
bool onLossyfs(const std::string& nemesis) {
  for (const char* kind : {"slow-disk", "disk-error", "power-loss"}) {
    if (nemesis.rfind(kind, 0) == 0) return true;
  }
  return false;
}

// Checks a quick nemesis matrix run of kNemesisPrograms: every cell as
// expected (kCellVerdicts, or the target's own in `own`; disk-full SKIPPED
// where no small disk can be had, a slow disk where lossyfs cannot mount,
// network faults outside a network namespace of the runner's own), each with
// the proof its kind of nemesis leaves and its marks, the expectations
// printed before anything runs, and the matrix on the terminal and the page.
// Returns the run's report.json.
nlohmann::json checkQuickMatrix(const suite::RunResult& r, const std::string& resultsRoot,
                                const std::map<std::string, std::string>& own = {}) {
  const std::string noDisk = suite::whySmallDiskUnavailable();
  const std::string noNetwork = suite::whyNetworkFaultsUnavailable();
  const std::string noLayer = suite::LossyMount::whyUnavailable();
  EXPECT_EQ(r.status, noDisk.empty() && noNetwork.empty() && noLayer.empty() ? 0 : 3) << tail(r.out) << r.err;
  // Each cell's expectation and reason are printed before anything runs.
  const size_t planned = r.out.find(
      "mixed_rw_check                   pause                          FAIL + stall finding the server stops for 3.5 s");
  EXPECT_NE(planned, std::string::npos) << r.out.substr(0, 3000);
  EXPECT_LT(planned, r.out.find("[1/9] integrity_check"));

  const std::string runDir = runDirIn(resultsRoot);
  const nlohmann::json report = nlohmann::json::parse(suite::readFileText(runDir + "/report.json"));
  // The proof each kind leaves, and the marks it puts on the charts.
  const std::map<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>> proofOf = {
      {"pause", {{" and every process of its group stopped at ", ": stopped for "}, {"pause", "continue"}}},
      {"kill-restart", {{": process gone", "restarted on the same data as pid ", "answering on 127.0.0.1:"},
                        {"kill -9", "restart"}}},
      {"disk-full", {{"until No space left on device: 100% used", "disk-full: freed at "},
                     {"disk full", "disk freed"}}},
      {"cut", {{"nft dropped ", "table inet tarnwick_nemesis gone after the heal"}, {"cut", "healed"}}},
      {"packet-loss", {{"nft dropped ", "table inet tarnwick_nemesis gone after the heal"}, {"loss on", "loss off"}}},
      {"bandwidth", {{"the token bucket sent ", "and lo's qdisc gone after the heal"}, {"narrowed", "widened"}}},
      {"slow-disk", {{"slow-disk: every sync waited 20 ms from ", " syncs slowed", "; healed: nothing armed"},
                     {"slow disk", "disk fast"}}},
      {"disk-error", {{"disk-error: every sync failed with EIO from ", ": process gone", "disk-error: cut at ",
                       "disk-error: healed at ", ": nothing armed", "restarted on the same data as pid "},
                      {"disk error", "power cut"}}},
      {"power-loss", {{": process gone", "power-loss: cut at ", "restarted on the same data as pid "},
                      {"power cut", "restart"}}},
  };
  const std::pair<std::vector<std::string>, std::vector<std::string>> endedAtFullDisk = {
      {"until No space left on device: 100% used", "disk-full: the server ended (status "},
      {"disk full", "server ended"}};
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
    if (onLossyfs(nemesis) && !noLayer.empty()) {
      EXPECT_EQ(entry["skipped"], noLayer);
      continue;
    }
    const bool network = nemesis.rfind("cut", 0) == 0 || nemesis.rfind("packet-loss", 0) == 0 ||
                         nemesis.rfind("bandwidth", 0) == 0;
    if (network && !noNetwork.empty()) {
      EXPECT_EQ(entry["skipped"], noNetwork);
      continue;
    }
    const std::string verdict = own.count(cell) ? own.at(cell) : kCellVerdicts.at(cell);
    EXPECT_TRUE(std::regex_match(entry["verdict"].get<std::string>(), std::regex(verdict))) << entry["verdict"];
    EXPECT_TRUE(entry["asExpected"].get<bool>());
    EXPECT_EQ(entry["notExercised"], "");
    // A cell's failed rate is the nemesis's doing: no machine ceiling is measured for it.
    EXPECT_EQ(entry["evidence"].get<std::string>().find("machine ceiling"), std::string::npos) << entry["evidence"];
    if (onLossyfs(nemesis)) {
      std::cout << cell << ": " << entry["verdict"].get<std::string>() << "; " << entry["evidence"].get<std::string>()
                << "; " << entry["nemesisProof"].get<std::string>();
    }
    for (const auto& [name, kindProof] : proofOf) {
      if (nemesis.rfind(name, 0) != 0) continue;
      // A server that ended under a full disk (an ERROR the target expects) had nothing freed.
      const bool ended = name == "disk-full" && entry["verdict"] == "ERROR";
      const auto& proof = ended ? endedAtFullDisk : kindProof;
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
  EXPECT_NE(r.out.find("    proof: pause: pid "), std::string::npos) << tail(r.out);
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

// A figure of a cell's nemesis proof ("slowed syncs"), or -1.
double proofFigure(const nlohmann::json& report, const std::string& program, const std::string& nemesis,
                   const std::string& name) {
  const nlohmann::json* entry = cellOf(report, program, nemesis);
  if (!entry) return -1;
  for (const auto& figure : (*entry)["nemesisFigures"]) {
    if (figure["name"] == name) return figure["value"].get<double>();
  }
  return -1;
}

// The follower's disk acted on: its syncs failed, then were slowed; the cut
// found it had synced (what it had not is the cut's to drop, if anything).
void expectFollowerDiskCounted(const nlohmann::json& report) {
  EXPECT_GT(proofFigure(report, "replication_check", "disk-error-follower", "failed syncs"), 0);
  EXPECT_GT(proofFigure(report, "replication_check", "slow-disk-follower", "slowed syncs"), 0);
  EXPECT_GT(proofFigure(report, "replication_check", "power-loss-follower", "syncs served"), 0);
}

struct NetworkCell {
  std::string verdict;  // a regular expression: the program's verdict
  std::string proof;    // a regular expression whose first group counts what the fault did
  std::vector<std::string> marks;
};

// Each network cell of `program` with the counters that prove what the fault
// did (packets dropped, or held back by the token bucket) and its marks.
void checkNetworkCells(const nlohmann::json& report, const std::string& program,
                       const std::map<std::string, NetworkCell>& cells) {
  size_t seen = 0;
  for (const auto& entry : report["programs"]) {
    if (entry["program"] != program || !cells.count(entry["nemesis"])) continue;
    ++seen;
    const NetworkCell& cell = cells.at(entry["nemesis"]);
    SCOPED_TRACE(program + "/" + entry["nemesis"].get<std::string>());
    const std::string proof = entry["nemesisProof"];
    EXPECT_TRUE(std::regex_match(entry["verdict"].get<std::string>(), std::regex(cell.verdict))) << entry["verdict"];
    std::smatch m;
    ASSERT_TRUE(std::regex_search(proof, m, std::regex(cell.proof))) << proof;
    EXPECT_GT(std::stoll(m[1]), 0) << proof;
    std::vector<std::string> labels;
    for (const auto& mark : entry["marks"]) labels.push_back(mark["label"]);
    EXPECT_EQ(labels, cell.marks);
    std::cout << program << "/" << entry["nemesis"].get<std::string>() << ": " << entry["verdict"].get<std::string>()
              << "; " << proof << "\n";
  }
  EXPECT_EQ(seen, cells.size());
}

int stallsOnServer(const nlohmann::json& probe) {
  int count = 0;
  for (const auto& stall : probe["stalls"]) count += stall["onServer"].get<bool>();
  return count;
}

// The open-loop probe beside mixed_rw_check: the healthy run and the 0.2 s
// pauses give no finding; the 1.5 s pauses give PASS and the finding (as the
// cell expects, printed before anything runs); the 3.5 s pause FAIL and the finding.
void checkProbeFindings(const suite::RunResult& r, const nlohmann::json& report) {
  const size_t planned = r.out.find("mixed_rw_check                   pause-1.5s-every-5s            PASS + stall finding");
  EXPECT_NE(planned, std::string::npos) << r.out.substr(0, 3000);
  EXPECT_NE(r.out.find(">>> suite: mixed_rw_check ended with status 0, verdict PASS and the probe's finding (as "
                       "expected)\n>>> suite: latency probe: judgement serverTooSlow, "),
            std::string::npos)
      << tail(r.out);
  struct Case {
    std::string nemesis;
    std::string verdict;
    bool finding;
  };
  for (const Case& c : {Case{"", "PASS", false}, Case{"pause-0.2s-every-5s", "PASS", false},
                        Case{"pause-1.5s-every-5s", "PASS", true}, Case{"pause", "FAIL", true}}) {
    SCOPED_TRACE("mixed_rw_check/" + c.nemesis);
    const nlohmann::json* entry = cellOf(report, "mixed_rw_check", c.nemesis);
    ASSERT_NE(entry, nullptr);
    const nlohmann::json& probe = (*entry)["probe"];
    ASSERT_TRUE(probe.is_object()) << (*entry)["evidence"];
    EXPECT_EQ(probe["failure"], "");
    EXPECT_TRUE(probe["judged"].get<bool>());
    EXPECT_EQ((*entry)["verdict"], c.verdict);
    EXPECT_TRUE((*entry)["asExpected"].get<bool>()) << (*entry)["evidence"];
    EXPECT_EQ(probe["suiteFoundStalls"].get<bool>(), c.finding) << (*entry)["evidence"];
    const std::string evidence = (*entry)["evidence"];
    EXPECT_NE(evidence.find("; open-loop p99 "), std::string::npos) << evidence;
    EXPECT_EQ(evidence.find("finding: server stalled") != std::string::npos, c.finding) << evidence;
    if (c.finding) {
      EXPECT_EQ(probe["judgement"], "serverTooSlow");
      EXPECT_GE(stallsOnServer(probe), 1) << probe.dump();
      EXPECT_EQ(probe["finding"].get<std::string>().rfind("server stalled ", 0), 0u) << probe["finding"];
    }
  }
  // Two 1.5 s pauses in the 10 s run: two stalls on the server.
  EXPECT_GE(stallsOnServer((*cellOf(report, "mixed_rw_check", "pause-1.5s-every-5s"))["probe"]), 2);
  // The healthy run's server did not stall past the bound as the probe saw it.
  EXPECT_NE((*cellOf(report, "mixed_rw_check", ""))["probe"]["judgement"], "serverTooSlow");
}

const char* const kGone = "; table inet tarnwick_nemesis gone after the heal";

// Every cell as its row expects, each with the proof its kind of nemesis
// leaves. In a network namespace of its own (root), the runner applies the
// network cells: a cut, 30 % loss and a narrow link on the clients' link each
// break mixed_rw_check's promise, each with its counters; the replication link
// cut for 2 s catches up, cut to the end it cannot, the follower dialling its
// own address all along; and no rule, address or qdisc is left behind.
// Elsewhere they are SKIPPED, with the reason.
TEST(NemesisMatrix, QuickMatrixOnRefserverEndsAsExpectedWithProof) {
  const std::string noNamespace = testing_support::enterNetworkNamespaceOfItsOwn();
  if (!noNamespace.empty()) std::cout << "network cells stay SKIPPED: " << noNamespace << "\n";
  suite::TempDir results("tarnwick-nemesis");
  const auto r = suite::run({suite::binDir() + "/tarnwick_suite", "--quick", "--nemesis-matrix", "--only",
                             kNemesisPrograms, "--results", results.path()},
                            std::chrono::minutes(8));
  const nlohmann::json report = checkQuickMatrix(r, results.path());
  const nlohmann::json* leader = cellOf(report, "replication_check", "kill-restart-leader");
  ASSERT_NE(leader, nullptr);
  EXPECT_EQ((*leader)["expectationFrom"], "table");
  checkProbeFindings(r, report);
  // Each commit waits for its sync, so the slow disk slows refserver's commits in both cells.
  if (suite::LossyMount::whyUnavailable().empty()) {
    for (const char* program : {"integrity_check", "mixed_rw_check"}) {
      EXPECT_GT(proofFigure(report, program, "slow-disk", "slowed syncs"), 0) << program;
    }
    expectFollowerDiskCounted(report);
  }

  if (!suite::whyNetworkFaultsUnavailable().empty()) return;
  EXPECT_FALSE(suite::faultTableExists());
  EXPECT_FALSE(suite::linkTableExists());
  EXPECT_FALSE(suite::narrowingQdiscExists());
  checkNetworkCells(
      report, "mixed_rw_check",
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
  const std::string dropped = ": nft dropped (\\d+) packets \\([^)]*\\)" + std::string(kGone);
  checkNetworkCells(
      report, "replication_check",
      {{"cut-replication", {"PASS", "cut-replication: applied at \\d+ ms, healed at \\d+ ms" + dropped, {"cut", "healed"}}},
       {"cut-replication-to-end",
        {"PARTIAL|FAIL", "cut-replication-to-end: applied at \\d+ ms, healed at \\d+ ms" + dropped, {"cut", "healed"}}}});
  for (const char* cut : {"cut-replication", "cut-replication-to-end"}) {
    const nlohmann::json* cell = cellOf(report, "replication_check", cut);
    ASSERT_NE(cell, nullptr) << cut;
    EXPECT_NE(cell->dump().find("--follow 127.0.0.2:9005"), std::string::npos) << cell->dump();
  }
}

// The same cells on Redis (the network cells SKIPPED): the table's
// expectations, those the target file gives for its follower, which keeps an
// append-only file synced as the leader's (so that it stops at a full disk,
// and its failed and slow syncs are counted), and the probe's findings.
TEST(NemesisMatrix, QuickMatrixOnRedisEndsAsExpectedWithProof) {
  if (const std::string why = testing_support::whyRedisTargetUnavailable(); !why.empty()) GTEST_SKIP() << why;
  suite::TempDir results("tarnwick-nemesis");
  const auto r = suite::run({suite::binDir() + "/tarnwick_suite", "--target", "redis", "--quick", "--nemesis-matrix",
                             "--only", kNemesisPrograms, "--results", results.path()},
                            std::chrono::minutes(6));
  // mixed_rw_check's Redis keeps nothing on disk: a slow disk does not slow it.
  const nlohmann::json report = checkQuickMatrix(
      r, results.path(), {{"mixed_rw_check/slow-disk", "PASS"}, {"replication_check/disk-full-follower", "ERROR"}});
  if (suite::LossyMount::whyUnavailable().empty()) {
    EXPECT_EQ(proofFigure(report, "mixed_rw_check", "slow-disk", "slowed syncs"), 0);
    // integrity_check's append-only file is synced every second, each sync slowed.
    EXPECT_GT(proofFigure(report, "integrity_check", "slow-disk", "slowed syncs"), 0);
    expectFollowerDiskCounted(report);
    // With appendfsync always the follower exits at its first failed fsync, as documented.
    const nlohmann::json* failed = cellOf(report, "replication_check", "disk-error-follower");
    ASSERT_NE(failed, nullptr);
    const std::string proof = (*failed)["nemesisProof"];
    for (const char* said : {"the server had ended by itself (status 1): ", "Can't persist AOF for fsync error"}) {
      EXPECT_NE(proof.find(said), std::string::npos) << proof;
    }
  }
  // A full disk ends the follower, as its append-only file cannot be written.
  const nlohmann::json* full = cellOf(report, "replication_check", "disk-full-follower");
  ASSERT_NE(full, nullptr);
  EXPECT_NE((*full)["evidence"].get<std::string>().find("follower ended with status 1"), std::string::npos)
      << (*full)["evidence"];
  // The target's own expectation is printed before anything runs, marked as the target's.
  const size_t planned = r.out.find(
      "replication_check                disk-error-follower            PASS (target)       with appendfsync always the "
      "follower exits");
  EXPECT_NE(planned, std::string::npos) << r.out.substr(0, 3000);
  EXPECT_LT(planned, r.out.find("[1/9] integrity_check"));
  EXPECT_EQ((*cellOf(report, "mixed_rw_check", "slow-disk"))["expectationFrom"], "target");
  for (const auto& [nemesis, from] : std::map<std::string, std::string>{{"kill-restart-follower", "target"},
                                                                       {"disk-full-follower", "target"},
                                                                       {"disk-error-follower", "target"},
                                                                       {"kill-restart-leader", "table"}}) {
    const nlohmann::json* cell = cellOf(report, "replication_check", nemesis);
    ASSERT_NE(cell, nullptr) << nemesis;
    EXPECT_EQ((*cell)["expectationFrom"], from) << nemesis;
  }
  checkProbeFindings(r, report);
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
  const suite::Run run{.table = suite::Table::kNemesis, .scenario = replication, .cell = &late,
                       .resultsDir = results.path()};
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
