// The open-loop probe beside mixed_rw_check: a finding where none is expected
// makes the run not as expected. The findings of the pause cells, end to end
// through the runner, are judged in the quick nemesis matrix (nemesis_test.cc).
#include <gtest/gtest.h>

#include "player.h"
#include "process.h"
#include "report.h"
#include "scenarios.h"

namespace {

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
  const auto outcomes = suite::playRun({.table = suite::Table::kNemesis, .scenario = mixed, .cell = &naive, .resultsDir = results.path()},
                     suite::findTarget("refserver"), settings);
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
