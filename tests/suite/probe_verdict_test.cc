// The open-loop probe beside mixed_rw_check, end to end through the runner:
// stalls the program passes through are the suite's finding, short pauses
// and a healthy server give none, and a finding where none is expected makes
// the run not as expected.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "player.h"
#include "process.h"
#include "run_folder.h"
#include "redis_target.h"
#include "report.h"
#include "scenarios.h"

namespace {

using testing_support::reportIn;
using testing_support::tail;

const nlohmann::json& entryOf(const nlohmann::json& report, const std::string& nemesis) {
  for (const auto& entry : report["programs"]) {
    if (entry["program"] == "mixed_rw_check" && entry["nemesis"] == nemesis) return entry;
  }
  static const nlohmann::json none;
  return none;
}

int stallsOnServer(const nlohmann::json& probe) {
  int count = 0;
  for (const auto& stall : probe["stalls"]) count += stall["onServer"].get<bool>();
  return count;
}

// The quick matrix of mixed_rw_check: the healthy run and the 0.2 s pauses
// give no finding; the 1.5 s pauses give PASS and the finding; the 3.5 s
// pause FAIL and the finding. Every run as expected: status 0, or 3 where
// the network cells are SKIPPED (outside a network namespace of the runner's own).
void checkPauseCells(const std::string& target) {
  suite::TempDir results("tarnwick-probe-verdict");
  const auto r = suite::run({suite::binDir() + "/tarnwick_suite", "--target", target, "--quick", "--nemesis-matrix",
                             "--only", "mixed_rw_check", "--results", results.path()},
                            std::chrono::minutes(8));
  EXPECT_TRUE(r.status == 0 || r.status == 3) << tail(r.out) << r.err;
  // The cell's expectation, with the finding it needs, is printed before anything runs.
  const size_t planned = r.out.find("mixed_rw_check                   pause-1.5s-every-5s         PASS + stall finding");
  EXPECT_NE(planned, std::string::npos) << r.out.substr(0, 3000);
  EXPECT_NE(r.out.find(">>> suite: mixed_rw_check ended with status 0, verdict PASS and the probe's finding (as "
                       "expected)\n>>> suite: latency probe: judgement serverTooSlow, "),
            std::string::npos)
      << tail(r.out);

  const nlohmann::json report = reportIn(results.path());
  ASSERT_FALSE(report.is_null());
  for (const auto& entry : report["programs"]) {
    if (entry["skipped"] == "") continue;
    const std::string nemesis = entry["nemesis"].is_string() ? entry["nemesis"].get<std::string>() : "";
    EXPECT_TRUE(nemesis.rfind("cut-", 0) == 0 || nemesis.rfind("packet-loss-", 0) == 0 ||
                nemesis.rfind("bandwidth-", 0) == 0)
        << nemesis << " SKIPPED: " << entry["skipped"];
  }
  struct Case {
    std::string nemesis;
    std::string verdict;
    bool finding;
  };
  for (const Case& c : {Case{"", "PASS", false}, Case{"pause-0.2s-every-5s", "PASS", false},
                        Case{"pause-1.5s-every-5s", "PASS", true}, Case{"pause", "FAIL", true}}) {
    SCOPED_TRACE(c.nemesis);
    const nlohmann::json& entry = entryOf(report, c.nemesis);
    ASSERT_TRUE(entry.is_object());
    const nlohmann::json& probe = entry["probe"];
    ASSERT_TRUE(probe.is_object()) << entry["evidence"];
    EXPECT_EQ(probe["failure"], "");
    EXPECT_TRUE(probe["judged"].get<bool>());
    EXPECT_EQ(entry["verdict"], c.verdict);
    EXPECT_TRUE(entry["asExpected"].get<bool>()) << entry["evidence"];
    EXPECT_EQ(probe["suiteFoundStalls"].get<bool>(), c.finding) << entry["evidence"];
    const std::string evidence = entry["evidence"];
    EXPECT_NE(evidence.find("; open-loop p99 "), std::string::npos) << evidence;
    EXPECT_EQ(evidence.find("finding: server stalled") != std::string::npos, c.finding) << evidence;
    if (c.finding) {
      EXPECT_EQ(probe["judgement"], "serverTooSlow");
      EXPECT_GE(stallsOnServer(probe), 1) << probe.dump();
      EXPECT_EQ(probe["finding"].get<std::string>().rfind("server stalled ", 0), 0u) << probe["finding"];
    }
  }
  // Two 1.5 s pauses in the 10 s run: two stalls on the server.
  EXPECT_GE(stallsOnServer(entryOf(report, "pause-1.5s-every-5s")["probe"]), 2);
  // The healthy run's server did not stall past the bound as the probe saw it.
  const nlohmann::json& healthy = entryOf(report, "")["probe"];
  EXPECT_NE(healthy["judgement"], "serverTooSlow") << healthy.dump();
}

TEST(ProbeVerdict, PauseCellsOnRefserver) { checkPauseCells("refserver"); }

TEST(ProbeVerdict, PauseCellsOnRedis) {
  if (const std::string why = testing_support::whyRedisTargetUnavailable(); !why.empty()) GTEST_SKIP() << why;
  checkPauseCells("redis");
}

// A cell that expects a healthy server's PASS under 1.5 s pauses: the program
// passes, the probe finds the stalls, and the run is not as expected, so the
// runner would exit 1.
TEST(ProbeVerdict, StallFindingWhereNoneIsExpectedIsNotAsExpected) {
  const suite::Scenario* mixed = suite::findScenario("mixed_rw_check");
  ASSERT_NE(mixed, nullptr);
  suite::TempDir results("tarnwick-probe-verdict");
  suite::PlaySettings settings;
  settings.quick = true;
  settings.echo = false;
  const suite::NemesisCell naive{
      .nemesis = {.kind = suite::NemesisKind::kPause, .atMs = 1000, .lengthMs = 1500, .everyMs = 5000},
      .expect = {.verdicts = {"PASS"}},
      .reason = "expects a healthy server's PASS through 1.5 s stalls",
      .quickArgs = {"10"}};
  const auto outcomes = suite::playRun({mixed, nullptr, &naive, results.path()}, suite::findTarget("refserver"), settings);
  ASSERT_EQ(outcomes.size(), 1u);
  const suite::Result& r = outcomes[0];
  EXPECT_EQ(r.verdict, "PASS") << r.evidence;
  EXPECT_EQ(r.status, 0);
  ASSERT_TRUE(r.probe.has_value());
  // A probe that ran late on a busy machine gives no finding against the server, by design.
  if (!r.probe->scheduleKept) GTEST_SKIP() << "the probe could not keep its schedule here: " << r.evidence;
  EXPECT_TRUE(r.suiteFoundStalls()) << r.evidence;
  EXPECT_EQ(r.judgedVerdict(), "PASS + stall finding");
  EXPECT_FALSE(r.asExpected());
  EXPECT_FALSE(suite::allAsExpected(outcomes));
}

}  // namespace
