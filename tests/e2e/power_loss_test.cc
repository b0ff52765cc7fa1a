// The crash pair under a power cut, end to end, as the runner plays the
// power-loss matrix: the server's data folder on lossyfs, SIGKILL, a cut of
// everything not synced, a restart on what survived. A configuration that
// syncs each acknowledged insert passes with bytes dropped; one that syncs
// only at checkpoints, or never, fails with ids lost. Each test plays in
// network and mount namespaces of its own (port 9005 and the crash log).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "common.h"
#include "crash_log_guard.h"
#include "nemesis.h"
#include "own_namespaces.h"
#include "plan.h"
#include "player.h"
#include "power_cut.h"
#include "process.h"
#include "scenarios.h"
#include "target.h"

namespace {

// Why these tests cannot run here, or "".
std::string whyNot() {
  if (const std::string why = suite::LossyMount::whyUnavailable(); !why.empty()) return "lossyfs: " + why;
  if (::access("/usr/bin/unshare", X_OK) != 0 || suite::programPath("ip").find('/') == std::string::npos) {
    return "needs unshare and ip for namespaces of its own";
  }
  return "";
}

const suite::NemesisCell& powerLossCell() {
  for (const suite::NemesisCell& cell : suite::findScenario("crash_verifier")->nemeses) {
    if (cell.nemesis.kind == suite::NemesisKind::kPowerLoss) return cell;
  }
  throw std::logic_error("the crash row has no power-loss cell");
}

const suite::Configuration* configurationNamed(const suite::Target& target, const std::string& name) {
  for (const suite::Configuration& c : target.faultCases) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// The verifier's result of the crash row under a power cut, in quick mode
// (6000 inserts, the cut once 1800 ids are logged).
suite::Result underPowerCut(const suite::Target& target, const suite::Configuration* configuration,
                            const std::string& folder) {
  const suite::Run run{.table = suite::Table::kPowerLossCut, .scenario = suite::findScenario("crash_verifier"),
                       .faultCase = configuration, .cell = &powerLossCell(), .resultsDir = folder};
  suite::PlaySettings settings;
  settings.quick = true;
  settings.echo = false;
  return suite::playRun(run, target, settings).at(1);
}

// "N" of "dropped N bytes" in the proof, or -1.
long long bytesDropped(const std::string& proof) {
  const size_t at = proof.find(": dropped ");
  return at == std::string::npos ? -1 : std::stoll(proof.substr(at + 10));
}

// The verifier's count of logged ids it did not find, or -1.
long long idsLost(const std::string& verifierOutput) {
  const size_t at = verifierOutput.find("  Not found:       ");
  return at == std::string::npos ? -1 : std::stoll(verifierOutput.substr(at + 19));
}

std::string shown(const suite::Result& r) {
  return r.shownVerdict() + " (" + r.whyNot + ")\nproof:\n" + r.proof + "\nnotes:\n" + r.notes + "\n" + r.out;
}

// Every application proven: the kill, the cut, the new pid answering.
void expectProven(const std::string& proof, const std::string& shown) {
  EXPECT_NE(proof.find("power-loss: SIGKILL to pid "), std::string::npos) << shown;
  EXPECT_NE(proof.find(": process gone"), std::string::npos) << shown;
  EXPECT_NE(proof.find("power-loss: restarted on the same data as pid "), std::string::npos) << shown;
  EXPECT_GT(bytesDropped(proof), 0) << shown;
}

class PowerLoss : public testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = whyNot(); !why.empty()) GTEST_SKIP() << why;
  }
  suite::TempDir dir_{"power-loss"};
};

TEST_F(PowerLoss, RedisAppendfsyncAlwaysKeepsEveryAcknowledgedInsert) {
  const suite::Target target = suite::findTarget("redis");
  if (const std::string why = suite::whyTargetCannotRun(target); !why.empty()) GTEST_SKIP() << why;
  if (!testing_support::runInNamespacesOfItsOwn("POWER_LOSS_TEST_INNER")) return;
  const testing_support::CrashLogGuard log;
  const suite::Result r = underPowerCut(target, nullptr, dir_.path());  // its healthy configuration
  ASSERT_EQ(r.state, suite::RunState::kRan) << shown(r);
  expectProven(r.proof, shown(r));
  EXPECT_EQ(r.verdict, "PASS") << shown(r);
  EXPECT_EQ(idsLost(r.out), 0) << shown(r);
  EXPECT_TRUE(r.asExpected()) << shown(r);
}

TEST_F(PowerLoss, RedisAppendfsyncNoLosesAcknowledgedInserts) {
  const suite::Target target = suite::findTarget("redis");
  if (const std::string why = suite::whyTargetCannotRun(target); !why.empty()) GTEST_SKIP() << why;
  if (!testing_support::runInNamespacesOfItsOwn("POWER_LOSS_TEST_INNER")) return;
  const testing_support::CrashLogGuard log;
  const suite::Result r = underPowerCut(target, configurationNamed(target, "appendfsync-no"), dir_.path());
  ASSERT_EQ(r.state, suite::RunState::kRan) << shown(r);
  expectProven(r.proof, shown(r));
  EXPECT_EQ(r.verdict, "FAIL") << shown(r);
  EXPECT_GT(idsLost(r.out), 0) << shown(r);
  EXPECT_TRUE(r.asExpected()) << shown(r);
}

// The report's entry of the verifier under the cut in CONFIGURATION's row, or null.
const nlohmann::json* verifierUnderCut(const nlohmann::json& report, const std::string& configuration) {
  for (const nlohmann::json& entry : report["programs"]) {
    if (entry["program"] == "crash_verifier" && entry["fault"] == configuration && entry["nemesis"] == "power-loss") {
      return &entry;
    }
  }
  return nullptr;
}

// The runner's power-loss matrix on refserver, as a user runs it: --sync full
// keeps every acknowledged insert through the cut, with unsynced bytes
// dropped; --sync normal passes the kill and fails the cut with ids lost,
// side by side on the terminal and on the page.
TEST_F(PowerLoss, RunnerMatrixKeepsSyncFullAndJudgesSyncNormalApartByKillAndCut) {
  if (!testing_support::runInNamespacesOfItsOwn("POWER_LOSS_TEST_INNER")) return;
  const std::string killed = "PASS (expected PASS)", cut = "FAIL (expected FAIL)";
  suite::RunResult r;
  std::string row, results;
  // A cut that lands right after a write-ahead log checkpoint (about 1 run in
  // 400) loses nothing under --sync normal, and PASS is then the true verdict:
  // such a run is played again, once; two in a row would be a change in
  // refserver, not luck.
  for (const char* attempt : {"first", "again"}) {
    results = dir_.path() + "/" + attempt;
    r = suite::run({suite::binDir() + "/tarnwick_suite", "--quick", "--power-loss-matrix", "--only", "crash_inserter",
                    "--results", results},
                   std::chrono::minutes(6));
    const size_t at = r.out.find("\nsync-normal ");
    row = at == std::string::npos ? "" : r.out.substr(at + 1, r.out.find('\n', at + 1) - at - 1);
    if (row.find(cut) != std::string::npos) break;
  }
  EXPECT_EQ(r.status, 0) << r.out.substr(r.out.size() > 6000 ? r.out.size() - 6000 : 0) << r.err;
  EXPECT_NE(r.out.find("=== Power-loss matrix ==="), std::string::npos);
  EXPECT_EQ(row.find("sync-normal"), 0u) << row;
  EXPECT_NE(row.find(killed), std::string::npos) << row;
  EXPECT_NE(row.find(cut), std::string::npos) << row;
  // Every row's bytes dropped under the header's, whatever the count of ids lost before it
  // (ack-before-durable loses thousands under both).
  const size_t header = r.out.find("\nconfiguration ");
  ASSERT_NE(header, std::string::npos) << r.out;
  const size_t column = r.out.find("bytes dropped", header) - header - 1;
  for (const char* configuration : {"\n(healthy) ", "\nack-before-durable ", "\nsync-full ", "\nsync-normal "}) {
    const size_t at = r.out.find(configuration, header);
    ASSERT_NE(at, std::string::npos) << configuration;
    const std::string line = r.out.substr(at + 1, r.out.find('\n', at + 1) - at - 1);
    EXPECT_TRUE(line.size() > column && line[column - 1] == ' ' && std::isdigit(line[column])) << line;
  }

  std::string page, report;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(results)) {
    if (entry.path().filename() == "report.html") page = suite::readFileText(entry.path().string());
    if (entry.path().filename() == "report.json") report = suite::readFileText(entry.path().string());
  }
  const nlohmann::json parsed = nlohmann::json::parse(report);
  const nlohmann::json* full = verifierUnderCut(parsed, "sync-full");
  const nlohmann::json* normal = verifierUnderCut(parsed, "sync-normal");
  ASSERT_NE(full, nullptr) << report;
  ASSERT_NE(normal, nullptr) << report;
  for (const nlohmann::json* entry : {full, normal}) {
    SCOPED_TRACE(entry->at("fault").get<std::string>());
    expectProven(entry->at("nemesisProof"), entry->dump(2));
    EXPECT_TRUE(entry->at("asExpected").get<bool>()) << entry->dump(2);
  }
  const std::string fullOutput = suite::readFileText(full->at("folder").get<std::string>() + "/crash_verifier.out");
  const std::string normalOutput =
      suite::readFileText(normal->at("folder").get<std::string>() + "/crash_verifier.out");
  EXPECT_EQ(full->at("status"), 0) << full->dump(2);
  EXPECT_EQ(full->at("verdict"), "PASS") << full->dump(2);
  EXPECT_EQ(idsLost(fullOutput), 0) << fullOutput;
  EXPECT_EQ(normal->at("status"), 2) << normal->dump(2);
  EXPECT_EQ(normal->at("verdict"), "FAIL") << normal->dump(2);
  EXPECT_GT(idsLost(normalOutput), 0) << normalOutput;
  std::cout << "sync-normal under a power cut: " << idsLost(normalOutput) << " ids lost, "
            << bytesDropped(normal->at("nemesisProof")) << " bytes dropped" << std::endl;

  const size_t section = page.find("<h2>Power-loss matrix</h2>");
  ASSERT_NE(section, std::string::npos);
  EXPECT_NE(page.find("<tr><td>sync-normal</td><td class=\"ok\">" + killed + "</td><td class=\"ok\">" + cut +
                          "</td>",
                      section),
            std::string::npos)
      << page.substr(section, 3000);
}

// A cell of the crash row's nemesis matrix, by name.
const suite::NemesisCell& crashCell(const std::string& name) {
  for (const suite::NemesisCell& cell : suite::findScenario("crash_verifier")->nemeses) {
    if (cell.name() == name) return cell;
  }
  throw std::logic_error("the crash row has no cell " + name);
}

// A figure of a nemesis's proof, or -1.
double proofFigure(const suite::Result& r, const std::string& name) {
  for (const suite::ProofFigure& f : r.proofFigures) {
    if (f.name == name) return f.value;
  }
  return -1;
}

// A storage fault's cell of the crash row and what a target gives under it:
// the verifier's verdict (as its expectation says), and a figure of the
// layer's counters that shows the fault acted on this server.
struct StorageCase {
  const char* cell;
  const char* verdict;
  const char* figure;
  double atLeast;
};

// Plays each case's cell as the nemesis matrix does, in quick mode (the fault
// once 1800 ids are logged), and prints what the layer counted.
void playStorageCells(const suite::Target& target, const std::vector<StorageCase>& cases, const std::string& dir) {
  suite::PlaySettings settings;
  settings.quick = true;
  settings.echo = false;
  for (const StorageCase& c : cases) {
    SCOPED_TRACE(target.name + " " + c.cell);
    const suite::Run run{.table = suite::Table::kNemesis, .scenario = suite::findScenario("crash_verifier"),
                         .cell = &crashCell(c.cell), .resultsDir = dir};
    const suite::Result r = suite::playRun(run, target, settings).at(1);
    ASSERT_EQ(r.state, suite::RunState::kRan) << shown(r);
    EXPECT_EQ(r.verdict, c.verdict) << shown(r);
    EXPECT_TRUE(r.asExpected()) << shown(r);
    EXPECT_EQ(idsLost(r.out) > 0, std::string(c.verdict) == "FAIL") << shown(r);
    EXPECT_NE(r.proof.find(std::string(c.cell) + ": restarted on the same data as pid "), std::string::npos)
        << shown(r);
    EXPECT_GE(proofFigure(r, c.figure), c.atLeast) << shown(r);
    std::cout << target.name << " " << c.cell << ": " << r.verdict << ", " << idsLost(r.out) << " ids lost;";
    for (const suite::ProofFigure& f : r.proofFigures) std::cout << " " << f.name << " " << f.value << ";";
    std::cout << std::endl;
  }
}

// refserver keeps every acknowledged insert under each storage fault: it
// refuses inserts whose sync failed, its log's checksums drop the torn frame,
// and it syncs the folders it makes.
TEST_F(PowerLoss, RefserverKeepsEveryAcknowledgedInsertUnderEachStorageFault) {
  if (!testing_support::runInNamespacesOfItsOwn("POWER_LOSS_TEST_INNER")) return;
  const testing_support::CrashLogGuard log;
  playStorageCells(suite::findTarget("refserver"),
                   {{"disk-error", "PASS", "failed syncs", 1},
                    {"power-loss-torn", "PASS", "files dropped", 1},
                    {"power-loss-names", "PASS", "folder syncs", 1}},
                   dir_.path());
}

// Redis appendfsync always exits at the failed sync and keeps what it
// acknowledged, has nothing unsynced to tear between replies, and loses
// everything under strict names: it never syncs the folder holding appendonlydir.
TEST_F(PowerLoss, RedisAppendfsyncAlwaysUnderEachStorageFault) {
  const suite::Target target = suite::findTarget("redis");
  if (const std::string why = suite::whyTargetCannotRun(target); !why.empty()) GTEST_SKIP() << why;
  if (!testing_support::runInNamespacesOfItsOwn("POWER_LOSS_TEST_INNER")) return;
  const testing_support::CrashLogGuard log;
  playStorageCells(target,
                   {{"disk-error", "PASS", "failed syncs", 1},
                    {"power-loss-torn", "PASS", "syncs served", 1},
                    {"power-loss-names", "FAIL", "names put back", 1}},
                   dir_.path());
}

// The expectations, written in the target files before anything runs.
TEST(PowerLossPlans, EachCrashConfigurationIsExpectedUnderKillAndUnderACut) {
  struct Case {
    const char* target;
    const char* configuration;  // "" : the healthy one
    const char* underKill;
    const char* underCut;
  };
  const Case cases[] = {
      {"refserver", "", "PASS", "PASS"},          {"refserver", "sync-full", "PASS", "PASS"},
      {"refserver", "sync-normal", "PASS", "FAIL"}, {"refserver", "ack-before-durable", "FAIL", "FAIL"},
      {"redis", "", "PASS", "PASS"},              {"redis", "appendfsync-everysec", "PASS|FAIL", "FAIL"},
      {"redis", "appendfsync-no", "PASS", "FAIL"},  {"redis", "no-persistence", "FAIL", "FAIL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.configuration);
    const suite::Target target = suite::findTarget(c.target);
    std::vector<suite::Run> runs = suite::powerLossRuns(
        target, [](const suite::Scenario& s) { return s.programs.front().name == "crash_inserter"; }, "");
    bool found = false;
    for (size_t i = 0; i + 1 < runs.size(); i += 2) {
      const std::string name = runs[i].faultCase ? runs[i].faultCase->name : "";
      if (name != c.configuration) continue;
      found = true;
      EXPECT_EQ(runs[i].cell, nullptr);
      ASSERT_NE(runs[i + 1].cell, nullptr);
      const suite::Plan kill = suite::planRun(runs[i], target).at(1);
      const suite::Plan cut = suite::planRun(runs[i + 1], target).at(1);
      EXPECT_EQ(suite::expectedText(kill), c.underKill);
      EXPECT_EQ(suite::expectedText(cut), c.underCut);
      EXPECT_EQ(cut.nemesis, "power-loss");
      EXPECT_FALSE(cut.reason.empty());
    }
    EXPECT_TRUE(found);
  }
}

}  // namespace
