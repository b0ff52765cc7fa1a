// integrity_check end to end: PASS under real eviction, FAIL under the faults
// that lose or corrupt evicted documents, and its early exits.
#include "e2e/e2e.h"

#include "client.h"

namespace {

// Each test runs the integrity_check program to its end and judges it by exit status and printed
// text. leader() supplies the server, with a 1 MB cap or a fault where documents must be evicted
// or damaged; EarlyExits starts none. The first argument is the document count, the second the
// seconds of stabilizing. Status 0 goes with a pass, 2 with failed inserts or verification, 1 with
// a run that could not begin.
class IntegrityCheck : public e2e::EndToEnd {};

const std::string kPass = "Verdict: PASS — every doc retrieved with byte-exact content";
const std::string kFail = "Verdict: FAIL — data lost or corrupted across eviction boundary";

TEST_F(IntegrityCheck, PassesWithEvictionUnderASmallCap) {
  leader(1);
  const auto r = runProgram("integrity_check", {"3000", "1"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_OUTPUT(r, e2e::EndToEnd::hasLine(r.out, kPass));
  EXPECT_OUTPUT(r, r.out.find("WARNING") == std::string::npos);
  // A pass proves nothing about paging in unless something was evicted, so a stub count of exactly
  // 0 fails the test.
  EXPECT_OUTPUT(r, r.out.find("  Evicted stubs:      0\n") == std::string::npos);
  EXPECT_OUTPUT(r, e2e::EndToEnd::hasLine(r.out, "  Matched content:    3000"));
  EXPECT_OUTPUT(r, e2e::EndToEnd::hasLine(r.out, "Phase 2: stabilizing for 1s..."));
}

TEST_F(IntegrityCheck, FailsWhenEvictedDocumentsAreDamaged) {
  for (const char* fault : {"corrupt-page-in", "lose-evicted"}) {
    SCOPED_TRACE(fault);
    // The old server must be gone before the next one takes port 9005. serversStarted_ keeps
    // counting, so the second fault runs as server1 and not on server0's data.
    servers_.clear();
    leader(1, {fault});
    const auto r = runProgram("integrity_check", {"3000", "0"});
    EXPECT_EQ(r.status, 2);
    EXPECT_OUTPUT(r, e2e::EndToEnd::hasLine(r.out, kFail));
    // Both faults give the same verdict; the list tells lost from altered. The text stops at the
    // id prefix because which documents get evicted is not fixed.
    const std::string list = std::string(fault) == "lose-evicted" ? "First not-found (ids): integ-"
                                                                  : "First mismatches (ids): integ-";
    EXPECT_OUTPUT(r, r.out.find(list) != std::string::npos);
  }
}

TEST_F(IntegrityCheck, EdgeCounts) {
  leader();
  struct Case {
    const char* docCount;
    int status;
    const char* line;
  };
  // Leading digits are enough for a count: 5abc runs as 5, while -3 is taken as it is and ends in
  // status 2.
  for (const Case& c : {Case{"0", 0, "Total docs:           0"}, Case{"-3", 2, "Total docs:           -3"},
                        Case{"5abc", 0, "  Matched content:    5"}}) {
    SCOPED_TRACE(c.docCount);
    const auto r = runProgram("integrity_check", {c.docCount, "0"});
    EXPECT_EQ(r.status, c.status);
    EXPECT_OUTPUT(r, e2e::EndToEnd::hasLine(r.out, c.line));
    EXPECT_OUTPUT(r, r.out.find("WARNING: no eviction stubs present — test may not have exercised the "
                                "evict-then-page-in path. Consider a tighter memory budget.") != std::string::npos);
  }
  // The same odd count again: the collection exists and identical inserts succeed.
  const auto again = runProgram("integrity_check", {"5", "0"});
  EXPECT_EQ(again.status, 0);
  EXPECT_OUTPUT(again, e2e::EndToEnd::hasLine(again.out, "(collection integrity already exists, continuing)"));
}

TEST_F(IntegrityCheck, InsertFailuresEndTheRunAfterPhaseOne) {
  leader();
  {
    // A conflicting document under one of the ids makes that insert fail.
    tarnwick::database::Client::Config c;
    c.address = "127.0.0.1:9005";
    tarnwick::database::Client client(c);
    ASSERT_TRUE(client.connect());
    // The body has to differ from the program's own, since an identical insert succeeds. One clash
    // among 4 documents gives 3 inserted and 1 failed.
    client.insert("integrity", {{"i", 2}, {"content", "something else"}}, "integ-2", 0, "");
  }
  const auto r = runProgram("integrity_check", {"4", "0"});
  EXPECT_EQ(r.status, 2);
  EXPECT_OUTPUT(r, r.out.find("\nPhase 1 done: 3 inserted, 1 failed, ") != std::string::npos);
  EXPECT_EQ(r.err, "FAIL — phase 1 had insert failures; cannot assess integrity\n");
  EXPECT_OUTPUT(r, r.out.find("=== Summary ===") == std::string::npos);
}

TEST_F(IntegrityCheck, EarlyExits) {
  const auto noServer = runProgram("integrity_check", {"10", "0"});
  EXPECT_EQ(noServer.status, 1);
  EXPECT_EQ(noServer.err, "connect failed\n");
  const auto badArgument = runProgram("integrity_check", {"lots"});
  EXPECT_EQ(badArgument.status, 1);
  EXPECT_NE(badArgument.err.find("argument 1 (docCount) must be a whole number within the int range, got 'lots'"),
            std::string::npos);
  // A single line on stderr shows the run ended at the argument, with no connection error after
  // it.
  EXPECT_EQ(std::count(badArgument.err.begin(), badArgument.err.end(), '\n'), 1);
}

}  // namespace
