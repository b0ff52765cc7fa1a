// mixed_rw_check end to end: PASS on a healthy server, FAIL on slow or
// failing reads, and the runs without readers or writers.
#include "e2e/e2e.h"

namespace {

// Each test runs mixed_rw_check to its end and checks its exit status and the criteria lines of
// its report. The second argument sets the writers, the third the readers and the fourth the
// document size. Status 0 is a pass and 2 a missed criterion; 1 means the run stopped at its
// arguments or at the connection, which the last two tests reach by starting no server.
class MixedRwCheck : public e2e::EndToEnd {};

const std::string kPass = "Verdict: PASS — reads stay responsive while writes + eviction run";
const std::string kFail = "Verdict: FAIL — see criteria above";

TEST_F(MixedRwCheck, PassesOnAHealthyServerWithEviction) {
  leader(2);
  const auto r = runProgram("mixed_rw_check", {"3"});
  EXPECT_EQ(r.status, 0);
  EXPECT_OUTPUT(r, hasLine(r.out, kPass));
  EXPECT_OUTPUT(r, hasLine(r.out, "  zero reader hard fails:   PASS (actual 0)"));
  EXPECT_OUTPUT(r, r.out.find("Evicted stubs:            0\n") == std::string::npos);
}

TEST_F(MixedRwCheck, FailsOnSlowOrFailingReads) {
  struct Case {
    const char* fault;
    const char* line;
  };
  // Each line breaks off where the measured value begins, so it is searched for as a part of the
  // output and not with hasLine.
  for (const Case& c : {Case{"slow-reads=1000", "  reader p99 < 1000ms:      FAIL (actual ~"},
                        Case{"fail-reads=100", "  zero reader hard fails:   FAIL (actual "}}) {
    SCOPED_TRACE(c.fault);
    servers_.clear();
    leader(32, {c.fault});
    const auto r = runProgram("mixed_rw_check", {"3", "1", "3", "100"});
    EXPECT_EQ(r.status, 2);
    EXPECT_OUTPUT(r, r.out.find(c.line) != std::string::npos);
    EXPECT_OUTPUT(r, hasLine(r.out, kFail));
    if (std::string(c.fault).rfind("slow-reads=", 0) == 0) {
      // Every read waits the injected second first: p99 is at least that.
      const std::string label = "\nLatency p99:              ~";
      const size_t at = r.out.find(label);
      ASSERT_NE(at, std::string::npos) << r.out;
      // stoi stops at the first character that is not a digit, so "1003 ms" reads as 1003.
      EXPECT_GE(std::stoi(r.out.substr(at + label.size())), 1000) << r.out.substr(at, 40);
    }
  }
}

TEST_F(MixedRwCheck, NoReadersOrNoWritersFail) {
  leader();
  // With no reads at all, the percentage and p99 still print as 0, and the run fails because 0
  // ops/s is not above 1000.
  const auto noReaders = runProgram("mixed_rw_check", {"1", "1", "0", "0"});
  EXPECT_EQ(noReaders.status, 2);
  EXPECT_OUTPUT(noReaders, hasLine(noReaders.out, "Not-found (cold miss):    0 (0%)"));
  EXPECT_OUTPUT(noReaders, hasLine(noReaders.out, "Latency p99:              ~0 ms"));
  EXPECT_OUTPUT(noReaders, hasLine(noReaders.out, "  reader ops/s > 1000:      FAIL (actual 0)"));
  // This must follow the run above on the same server: that run created the collection reported
  // here as existing. Without writers the two readers count no reads.
  const auto noWriters = runProgram("mixed_rw_check", {"1", "0", "2"});
  EXPECT_EQ(noWriters.status, 2);
  EXPECT_OUTPUT(noWriters, hasLine(noWriters.out, "Total reads:              0 (0 ops/s)"));
  EXPECT_OUTPUT(noWriters, hasLine(noWriters.out, "(collection mixed already exists, continuing)"));
}

TEST_F(MixedRwCheck, ConnectFailureEndsTheRun) {
  const auto r = runProgram("mixed_rw_check", {"1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "connect failed\n");
}

TEST_F(MixedRwCheck, RefusesANegativeDocSize) {
  const auto r = runProgram("mixed_rw_check", {"1", "1", "1", "-5"});
  EXPECT_EQ(r.status, 1);
  // No server is running, so this message in place of "connect failed" shows that arguments are
  // checked before connecting.
  EXPECT_OUTPUT(r, r.err.find("argument 4 (docSize) must not be negative, got -5\n") != std::string::npos);
  EXPECT_EQ(r.out, "");
}

}  // namespace
