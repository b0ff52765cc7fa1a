// multi_project_stress and multi_project_replication_check end to end:
// isolation holds on a healthy server and pair; leaks, read failures, slow
// writes and dropped replication are each caught.
#include "e2e/e2e.h"

namespace {

// Two programs are tested here: multi_project_stress against one server, and
// multi_project_replication_check against a leader and its follower. Both end with 0 on a pass and
// with 1 on a broken criterion as well as on a failed connection, so the status alone does not
// tell why a run failed and the tests also look for the line that names the cause. Faults go to
// the single server in the stress tests and to the follower in the replication tests.
class MultiProjectStress : public e2e::EndToEnd {};

TEST_F(MultiProjectStress, PassesOnAHealthyServer) {
  leader();
  const auto r = runProgram("multi_project_stress", {"3"});
  EXPECT_EQ(r.status, 0);
  EXPECT_OUTPUT(r, hasLine(r.out, "  no cross-project leaks:      PASS"));
  EXPECT_OUTPUT(r, hasLine(r.out, "  no hard read failures:       PASS"));
  EXPECT_OUTPUT(r, r.out.find("  total writers > 600/s:       PASS (actual ") != std::string::npos);
  EXPECT_OUTPUT(r, r.out.find("[gamma]  inserts=") != std::string::npos);
  EXPECT_EQ(r.err, "");
}

TEST_F(MultiProjectStress, EachBrokenPromiseFailsItsCriterion) {
  struct Case {
    const char* fault;
    std::string failingLine;
  };
  for (const Case& c : {Case{"leak-projects", "  no cross-project leaks:      FAIL"},
                        Case{"fail-reads=100", "  no hard read failures:       FAIL"},
                        Case{"slow-writes=20", "  total writers > 600/s:       FAIL (actual "}}) {
    SCOPED_TRACE(c.fault);
    servers_.clear();
    leader(32, {c.fault});
    const auto r = runProgram("multi_project_stress", {"2"});
    EXPECT_EQ(r.status, 1);
    // The leading newline ties the text to the start of a line but leaves its end open, because a
    // measured rate may follow; hasLine would demand the whole line.
    EXPECT_OUTPUT(r, r.out.find("\n" + c.failingLine) != std::string::npos);
    if (std::string(c.fault) == "leak-projects") {
      EXPECT_OUTPUT(r, r.err.find("] LEAK: saw foreign id ") != std::string::npos);
    }
  }
}

TEST_F(MultiProjectStress, RunsWithoutWritersOrWithoutTime) {
  leader();
  // The second argument is the number of writers. With none, nothing is read either, so the leak
  // criterion passes on zero reads and the throughput criterion fails with 0 against 600.
  const auto noWriters = runProgram("multi_project_stress", {"1", "0"});
  EXPECT_EQ(noWriters.status, 1);
  EXPECT_OUTPUT(noWriters, hasLine(noWriters.out, "[alpha]  inserts=0  insertFails=0  reads=0  found=0  not-found=0  readFails=0  leaks=0"));
  EXPECT_OUTPUT(noWriters, hasLine(noWriters.out, "  no cross-project leaks:      PASS"));
  EXPECT_OUTPUT(noWriters, hasLine(noWriters.out, "  total writers > 600/s:       FAIL (actual 0)"));
  // A run of zero seconds must still report a rate, printed as 0.
  const auto noTime = runProgram("multi_project_stress", {"0", "1", "1"});
  EXPECT_EQ(noTime.status, 1);
  EXPECT_OUTPUT(noTime, hasLine(noTime.out, "Total writers ops/s: 0"));
  EXPECT_OUTPUT(noTime, hasLine(noTime.out, "  total writers > 600/s:       FAIL (actual 0)"));
  // Dropping the server leaves port 9005 unanswered, so this step has to come after the runs that
  // need it.
  servers_.clear();
  const auto noServer = runProgram("multi_project_stress", {"1"});
  EXPECT_EQ(noServer.status, 1);
  EXPECT_EQ(noServer.err, "bootstrap connect failed\n");
}

class MultiProjectReplication : public e2e::EndToEnd {};

TEST_F(MultiProjectReplication, PassesOnAHealthyPair) {
  leader();
  follower();
  const auto r = runProgram("multi_project_replication_check", {"50", "10"});
  EXPECT_EQ(r.status, 0);
  EXPECT_OUTPUT(r, hasLine(r.out, "  projects caught up: 3/3"));
  EXPECT_OUTPUT(r, hasLine(r.out, "Verdict: PASS"));
  // The count is per project: 50 asked for means 50 inserted and seen in beta alone. The text ends
  // before the catch-up time, which varies.
  EXPECT_OUTPUT(r, r.out.find("--- beta ---\n  inserted=50 failures=0 seen=50 mismatches=0 catchup_ms=") !=
                       std::string::npos);
  // This run meets the documents of the one before on both servers, and asking for none still
  // counts as a pass.
  const auto empty = runProgram("multi_project_replication_check", {"0", "1"});
  EXPECT_EQ(empty.status, 0);
}

TEST_F(MultiProjectReplication, CatchesDroppedDocumentsAndLeaks) {
  struct Case {
    const char* fault;
    std::string line;
    std::string err;
  };
  // Dropping documents keeps all three projects from catching up, hence 0/3. A leak is named on
  // stderr by the project that saw it and the foreign id; an empty err means stderr is not
  // checked.
  for (const Case& c : {Case{"replication-skip=5", "  projects caught up: 0/3", ""},
                        Case{"leak-projects", "  isolation leaks:    ", "[beta] LEAK: follower returned foreign id 'alpha-doc-0'\n"}}) {
    SCOPED_TRACE(c.fault);
    servers_.clear();
    leader();
    // The leader stays healthy, so whatever the program reports comes from the follower's side.
    follower(32, {c.fault});
    const auto r = runProgram("multi_project_replication_check", {"30", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_OUTPUT(r, r.out.find("\n" + c.line) != std::string::npos);
    EXPECT_OUTPUT(r, hasLine(r.out, "Verdict: FAIL"));
    if (!c.err.empty()) {
      EXPECT_OUTPUT(r, r.err.find(c.err) != std::string::npos);
    }
  }
}

TEST_F(MultiProjectReplication, UnreachableServersFail) {
  const auto r = runProgram("multi_project_replication_check", {"5", "0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_OUTPUT(r, r.err.find("[alpha] leader connect failed\n") != std::string::npos);
  // A catch-up time of -1 stands for never caught up. Failures stay 0 although 5 documents were
  // asked for, because no insert is tried without a connection.
  EXPECT_OUTPUT(r, hasLine(r.out, "  inserted=0 failures=0 seen=0 mismatches=0 catchup_ms=-1 leaks=0"));
}

}  // namespace
