// Reading a program's verdict and the ids a crash lost through the table: the
// endings each program can have, as the programs print them (harness/labels.h).
#include <gtest/gtest.h>

#include "labels.h"
#include "scenarios.h"

namespace {

namespace labels = harness::labels;

std::string line(const std::string& label, const std::string& value) { return label + value + "\n"; }

TEST(ProgramVerdict, EachEndingOfEachProgram) {
  const std::string verdictHeading = std::string("\n") + labels::kVerdictHeading + "\n";
  const std::string inserterSummary = std::string("\n") + labels::crash_inserter::kSummaryHeading + "\n" +
                                      line(labels::crash_inserter::kLogged, "6000");
  struct Case {
    const char* program;
    int status;
    std::string out, err;
    const char* verdict;
  };
  const Case cases[] = {
      // The verdict line decides, whatever the status.
      {"integrity_check", 0, "=== Summary ===\n\n" + line(labels::kVerdict, "PASS — every doc retrieved"), "", "PASS"},
      {"replication_check", 2, "Catch-up time:          NOT REACHED\n\n" + line(labels::kVerdict, "PARTIAL — 3/5 replicated"), "",
       "PARTIAL"},
      {"multi_project_replication_check", 1, verdictHeading + "  projects caught up: 0/3\n" + line(labels::kVerdict, "FAIL"),
       "", "FAIL"},
      // integrity_check stops before its verdict line when phase 1 lost inserts.
      {"integrity_check", 2, "Phase 1 done: 10 inserted, 5 failed, 3ms\n\n",
       std::string(labels::kEarlyFail) + "phase 1 had insert failures; cannot assess integrity\n", "FAIL"},
      {"integrity_check", 1, "", "connect failed\n", "ERROR"},
      {"integrity_check", 2, "", "", "ERROR"},
      // The same early line from a program that does not end that way proves nothing.
      {"pinned_check", 1, "", std::string(labels::kEarlyFail) + "'settings' collection not present.\n", "ERROR"},
      // crash_inserter: its status, once its summary is out.
      {"crash_inserter", 0, inserterSummary, "", "OK"},
      {"crash_inserter", 2, inserterSummary, "WARN: some inserts failed permanently\n", "SOME FAILED"},
      {"crash_inserter", 1, inserterSummary, "ERROR: could not write the log\n", "ERROR"},
      {"crash_inserter", 0, "", "", "ERROR"},
      // multi_project_stress: its status under its verdict heading.
      {"multi_project_stress", 0, verdictHeading + "  no cross-project leaks:      PASS\n", "", "PASS"},
      {"multi_project_stress", 1, verdictHeading + "  no cross-project leaks:      FAIL\n", "", "FAIL"},
      {"multi_project_stress", 1, "", "bootstrap connect failed\n", "ERROR"},
      {"multi_project_stress", 139, verdictHeading, "", "ERROR"},  // a status it never ends with
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " status " + std::to_string(c.status) + ": " + c.out + c.err);
    const suite::Program* program = suite::findProgram(c.program);
    ASSERT_NE(program, nullptr);
    EXPECT_EQ(suite::programVerdict(*program, c.status, c.out, c.err), c.verdict);
  }
}

TEST(ProgramLostIds, OnlyTheCrashVerifierReportsThem) {
  const std::string verifierSummary = "\n=== Verify summary ===\n" + line(labels::crash_verifier::kMatched, "3") +
                                      line(labels::crash_verifier::kNotFound, "13");
  EXPECT_EQ(suite::programLostIds("crash_verifier", verifierSummary), "13");
  EXPECT_EQ(suite::programLostIds("crash_verifier", "ERROR: connect failed\n"), "");
  EXPECT_EQ(suite::programLostIds("integrity_check", "  Not found:          13\n"), "");
  EXPECT_EQ(suite::programLostIds("no_such_program", verifierSummary), "");
}

}  // namespace
