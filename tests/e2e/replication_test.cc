// replication_check and replica_eviction_check end to end against a real
// leader and follower: PASS when replication is whole, PARTIAL or FAIL when
// the follower drops or corrupts documents, INCONCLUSIVE without eviction.
#include "e2e/e2e.h"

#include "client.h"

namespace {

// These tests run replication_check and replica_eviction_check against a leader on 9005 and a
// follower on 9006, and judge them by exit status and report. Faults and small caps are given to
// the follower, so the leader's copy stays the reference. Status 2 is the middle result in both
// programs, PARTIAL in one and INCONCLUSIVE in the other, while 1 covers corruption and runs that
// could not start.
class Replication : public e2e::EndToEnd {};

TEST_F(Replication, CheckPassesOnAHealthyPair) {
  leader();
  follower();
  const auto r = runProgram("replication_check", {"300", "10"});
  EXPECT_EQ(r.status, 0);
  EXPECT_OUTPUT(r, r.out.find("\nVerdict: PASS — all 300 docs replicated in ") != std::string::npos);
  EXPECT_OUTPUT(r, hasLine(r.out, "Content matches:        300"));
}

TEST_F(Replication, CheckReportsDroppedAndCorruptedDocuments) {
  struct Case {
    const char* fault;
    int status;
    std::vector<std::string> lines;
  };
  // The first fault drops every seventh document: 300 / 7 gives 42 dropped and 258 seen, which is
  // incomplete but not corrupt, so status 2. The second delivers all 300 with altered content, so
  // status 1.
  const Case cases[] = {
      {"replication-skip=7", 2,
       {"Seen on follower:       258", "Catch-up time:          NOT REACHED",
        "Verdict: PARTIAL — 258/300 replicated, no corruption (replication functional but slow)"}},
      {"replication-corrupt", 1,
       {"  mismatch: id=r0 body={\"content\":\"sepl-0\",\"seq\":0}", "Verdict: FAIL — finalFound=300 mismatches=300"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    servers_.clear();
    leader();
    follower(32, {c.fault});
    const auto r = runProgram("replication_check", {"300", "1"});
    EXPECT_EQ(r.status, c.status);
    for (const auto& line : c.lines) EXPECT_OUTPUT(r, hasLine(r.out, line));
  }
}

TEST_F(Replication, CheckStopsWithoutServersOrInserts) {
  // Servers are added one at a time, so each run gets one step further than the last: no leader,
  // no follower, then no inserts. The order of these steps matters.
  const auto noLeader = runProgram("replication_check", {"10", "1"});
  EXPECT_EQ(noLeader.status, 1);
  EXPECT_EQ(noLeader.err, "leader connect failed at localhost:9005\n");
  leader();
  const auto noFollower = runProgram("replication_check", {"10", "1"});
  EXPECT_EQ(noFollower.status, 1);
  EXPECT_EQ(noFollower.err, "follower connect failed at localhost:9006\n");
  follower();
  // Zero documents is an error here, unlike in multi_project_replication_check, where it passes.
  const auto zero = runProgram("replication_check", {"0", "1"});
  EXPECT_EQ(zero.status, 1);
  EXPECT_EQ(zero.err, "zero successful inserts on leader — cannot test replication\n");
}

TEST_F(Replication, FollowerIsReadOnlyAndResumesAfterRestarts) {
  // This reference stays valid when follower() grows servers_, because the vector holds pointers
  // and the Server objects do not move.
  suite::Server& first = leader();
  suite::Server& second = follower();
  tarnwick::database::Client::Config c;
  c.address = "127.0.0.1:9006";
  {
    tarnwick::database::Client onFollower(c);
    ASSERT_TRUE(onFollower.connect());
    try {
      onFollower.insert("x", {{"a", 1}}, "1", 0, "");
      // Reached only if the insert did not throw.
      ADD_FAILURE() << "a follower accepted a write";
    } catch (const tarnwick::database::ClientError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("FAILED_PRECONDITION: this server is a read-only follower", 0), 0u);
    }
  }
  ASSERT_EQ(runProgram("replication_check", {"100", "10"}).status, 0);
  // Stopping and starting the same Server objects keeps their data, where a new call to leader()
  // would begin with an empty folder. The leader is back before the follower that reads from it.
  second.stop();
  first.stop();
  first.start();
  second.start();
  const auto again = runProgram("replication_check", {"200", "10"});  // r0..r99 exist; r100.. are new
  EXPECT_EQ(again.status, 0) << again.out;
}

class ReplicaEviction : public e2e::EndToEnd {};

TEST_F(ReplicaEviction, PassesWhenTheSmallFollowerEvicts) {
  leader(32);
  follower(2);
  const auto r = runProgram("replica_eviction_check", {"2000", "1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_OUTPUT(r, r.out.find("\nVerdict: PASS — all 2000 docs replicated, eviction fired on follower (") !=
                       std::string::npos);
  EXPECT_OUTPUT(r, hasLine(r.out, "  Content matches:        2000"));
}

TEST_F(ReplicaEviction, InconclusiveOnARoomyFollower) {
  leader(32);
  follower(32);
  // 300 documents fit in the follower's 32 MB, so nothing is evicted and the run can neither pass
  // nor fail.
  const auto r = runProgram("replica_eviction_check", {"300", "0"});
  EXPECT_EQ(r.status, 2);
  EXPECT_OUTPUT(r, hasLine(r.out, "Verdict: INCONCLUSIVE — follower had enough room; eviction never fired. "
                                  "Raise numDocs or lower follower cap."));
}

TEST_F(ReplicaEviction, FailsWhenTheFollowerDamagesDocuments) {
  // One fault damages documents as they are paged back in, the other as they are replicated.
  // Either way all 2000 are found, so only the content comparison catches it; the number of
  // mismatches is left open.
  for (const char* fault : {"corrupt-page-in", "replication-corrupt"}) {
    SCOPED_TRACE(fault);
    servers_.clear();
    leader(32);
    follower(2, {fault});
    const auto r = runProgram("replica_eviction_check", {"2000", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_OUTPUT(r, r.out.find("\nVerdict: FAIL — found=2000/2000 mismatches=") != std::string::npos);
    EXPECT_OUTPUT(r, r.out.find("  mismatch id=repl-") != std::string::npos);
  }
}

}  // namespace
