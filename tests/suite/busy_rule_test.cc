// The rule that tells a busy machine from a slow server: a run that is not as
// expected is MACHINE BUSY only when every criterion it failed judges speed
// and other work both took the machine and made the run's threads wait.
#include <gtest/gtest.h>

#include "plan.h"
#include "scenarios.h"

namespace {

const char* const kSlowOutput =
    "PASS criteria:\n"
    "  writer ops/s > 500:       FAIL (actual 156)\n"
    "  reader ops/s > 1000:      PASS (actual 9000)\n"
    "  reader p99 < 1000ms:      PASS (actual ~100ms)\n"
    "  zero reader hard fails:   PASS (actual 0)\n\n"
    "Verdict: FAIL — see criteria above\n";

const char* const kHardFailOutput =
    "PASS criteria:\n"
    "  writer ops/s > 500:       FAIL (actual 156)\n"
    "  reader ops/s > 1000:      PASS (actual 9000)\n"
    "  reader p99 < 1000ms:      PASS (actual ~100ms)\n"
    "  zero reader hard fails:   FAIL (actual 3)\n\n"
    "Verdict: FAIL — see criteria above\n";

suite::Result healthyRun(const std::string& program, const std::string& out, double othersPercent,
                         double waitedPercent, double idlePercent = 0) {
  const suite::Scenario* row = suite::findScenario(program);
  suite::Result r;
  r.plan = suite::planRun({.scenario = row}, suite::defaultTarget()).front();
  r.out = out;
  r.verdict = "FAIL";
  r.status = 2;
  r.machine = suite::MachineLoad{
      .othersCpuPercent = othersPercent, .idleCpuPercent = idlePercent, .waitedPercent = waitedPercent};
  return r;
}

TEST(MachineBusy, OnlyASpeedCriterionFailedOnAStarvedMachineIsNoVerdict) {
  const suite::Program& program = *suite::findProgram("mixed_rw_check");
  struct Case {
    const char* name;
    const char* out;
    double others, waited;
    bool busy;
    double idle = 0;
  };
  const Case cases[] = {
      {"speed only, busy machine", kSlowOutput, 61, 38, true},
      {"speed only, quiet machine", kSlowOutput, 3, 2, false},
      // Seen: a healthy run at 429 inserts/s with a build at idle priority beside it.
      {"speed only, work at idle priority beside", kSlowOutput, 9, 76, true, 28},
      {"speed only, a little work at idle priority beside", kSlowOutput, 9, 76, false, 12},
      {"a correctness criterion failed too", kHardFailOutput, 61, 38, false},
      {"no criterion at all (an error)", "Verdict: FAIL — the server went away\n", 61, 38, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const suite::Result r = healthyRun("mixed_rw_check", c.out, c.others, c.waited, c.idle);
    const std::string why = suite::whyMachineBusy(r, program);
    EXPECT_EQ(!why.empty(), c.busy) << why;
    if (c.busy && c.idle == 0) {
      EXPECT_EQ(why, "speed criteria failed (writer ops/s > 500) while others took 61 % of the CPU; the run's "
                     "threads waited 38 % of their run time; other work over the threshold of 25 %");
    }
  }
  // A run as expected keeps its verdict, busy machine or not.
  suite::Result passed = healthyRun("mixed_rw_check", kSlowOutput, 61, 38);
  passed.verdict = "PASS";
  passed.status = 0;
  EXPECT_EQ(suite::whyMachineBusy(passed, program), "");
}

// pinned_check's bulk writers run for a set time: too little written to reach the cap on a starved
// machine is its speed; a pinned document evicted is never excused.
TEST(MachineBusy, PinnedCheckExcusesTooLittlePressureButNeverAnEvictedPinnedDocument) {
  const suite::Program& program = *suite::findProgram("pinned_check");
  const std::string noPressure =
      "PASS criteria:\n"
      "  settings live == 200:   PASS\n"
      "  settings evicted == 0:      PASS\n"
      "  bulk evicted > 0:           FAIL\n"
      "  settings round-trip clean:  PASS\n"
      "  no shrink during run:       PASS\n\n"
      "Verdict: FAIL — pinned guarantee violated\n";
  std::string pinnedEvicted = noPressure;
  pinnedEvicted.replace(pinnedEvicted.find("settings evicted == 0:      PASS"), 32, "settings evicted == 0:      FAIL");
  EXPECT_EQ(suite::whyMachineBusy(healthyRun("pinned_check", noPressure, 72, 83), program),
            "speed criteria failed (bulk evicted > 0) while others took 72 % of the CPU; the run's threads waited 83 % "
            "of their run time; other work over the threshold of 25 %");
  EXPECT_EQ(suite::whyMachineBusy(healthyRun("pinned_check", noPressure, 4, 60), program), "");
  EXPECT_EQ(suite::whyMachineBusy(healthyRun("pinned_check", pinnedEvicted, 72, 83), program), "");
}

TEST(MachineBusy, FailedCriteriaAreReadFromTheBlock) {
  EXPECT_EQ(suite::failedCriteria(kHardFailOutput),
            (std::vector<std::string>{"writer ops/s > 500:", "zero reader hard fails:"}));
  EXPECT_EQ(suite::failedCriteria("  settings live == 40:   UNKNOWN\n  Latency p99:              ~100ms\n"),
            std::vector<std::string>{"settings live == 40:"});
}

}  // namespace
