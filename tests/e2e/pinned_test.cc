// pinned_check end to end: PASS on a healthy server with the pinned
// configuration, FAIL when pinned documents get evicted, and its setup checks.
#include "e2e/e2e.h"

#include "client.h"
#include "e2e/stats_failing_proxy.h"

namespace {

class PinnedCheck : public e2e::EndToEnd {};

// A 2 MB cap: about 450 bulk documents start eviction, within the 3 s run
// even of an instrumented build on a busy machine.
TEST_F(PinnedCheck, PassesWhileBulkIsEvicted) {
  leader(2, {}, suite::Role::kPinned);
  const auto r = runProgram("pinned_check", {"3", "2", "50"});
  EXPECT_EQ(r.status, 0);
  for (const char* line : {"OK — 'settings' collection exists (created by migration).",
                           "Seed OK: settings has 50 live docs.", "  settings live == 50:   PASS",
                           "  settings evicted == 0:      PASS", "  bulk evicted > 0:           PASS",
                           "  settings round-trip clean:  PASS", "  no shrink during run:       PASS",
                           "Matched content:           50/50",
                           "Verdict: PASS — pinned=true holds under sustained non-pinned pressure"}) {
    EXPECT_OUTPUT(r, hasLine(r.out, line));
  }
}

TEST_F(PinnedCheck, FailsWhenPinnedDocumentsAreEvicted) {
  leader(2, {"evict-pinned"}, suite::Role::kPinned);
  const auto r = runProgram("pinned_check", {"3", "2", "50"});
  EXPECT_EQ(r.status, 2);
  EXPECT_OUTPUT(r, hasLine(r.out, "Note: sampler saw settings shrink mid-run — pinned guarantee broken."));
  EXPECT_OUTPUT(r, hasLine(r.out, "  no shrink during run:       FAIL"));
  EXPECT_OUTPUT(r, hasLine(r.out, "Verdict: FAIL — pinned guarantee violated"));
}

// Statistics that fail once the shrink was seen: the shrink is evidence, so
// the verdict stays FAIL (status 2) and the failed call is reported too.
TEST_F(PinnedCheck, ShrinkSeenStaysAFailWhenStatisticsFailAfterIt) {
  // Each call crosses the proxy too: a 1 MB cap and 6 s leave room for a slow machine.
  startServer(suite::Role::kPinned, suite::kFollowerPort, 1, {"evict-pinned"});
  e2e::StatsFailingProxy proxy("127.0.0.1:9005", "127.0.0.1:9006", "settings");
  const auto r = runProgram("pinned_check", {"6", "2", "50"});
  EXPECT_EQ(r.status, 2);
  EXPECT_GT(proxy.refused(), 0);
  // The final call fails for certain; the sampler's too when it sampled again after the shrink.
  const std::string failed = "getMemoryStats failed: INTERNAL: statistics unavailable\n";
  EXPECT_TRUE(r.err == failed || r.err == failed + failed) << r.err;
  for (const char* line : {"-- Final collection state --", "unknown: getMemoryStats failed",
                           "  settings live == 50:   UNKNOWN", "  no shrink during run:       FAIL",
                           "Note: sampler saw settings shrink mid-run — pinned guarantee broken.",
                           "Verdict: FAIL — pinned guarantee violated"}) {
    EXPECT_OUTPUT(r, hasLine(r.out, line));
  }
}

TEST_F(PinnedCheck, StopsWithoutTheMigratedCollection) {
  leader(4);
  const auto r = runProgram("pinned_check", {"1", "1", "5"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "FAIL — 'settings' collection not present. Did the migration run?\n"
            "       Make sure config_pinned.json points at the migrations dir and that "
            "001_create_pinned_settings.json is there.\n");
  tarnwick::database::Client::Config c;
  c.address = "127.0.0.1:9005";
  tarnwick::database::Client client(c);
  ASSERT_TRUE(client.connect());
  EXPECT_TRUE(client.listCollections().empty());  // "bulk" was not created
}

TEST_F(PinnedCheck, SeedChecks) {
  leader(1, {}, suite::Role::kPinned);
  // More settings stored than asked for: the seed count check fails.
  ASSERT_EQ(runProgram("pinned_check", {"0", "0", "11"}).status, 2);  // no bulk stubs, but seeded 11
  const auto more = runProgram("pinned_check", {"0", "0", "10"});
  EXPECT_EQ(more.status, 1);
  EXPECT_EQ(more.err, "FAIL — seeded 10 but see 11 in getMemoryStats\n");
  // Pinned data past the cap cannot be seeded.
  const auto full = runProgram("pinned_check", {"0", "0", "1000"});
  EXPECT_EQ(full.status, 1);
  EXPECT_OUTPUT(full, full.err.rfind("FAIL — could not seed settings/setting-", 0) == 0);
  EXPECT_OUTPUT(full, full.err.find(": RESOURCE_EXHAUSTED: memory cap reached") != std::string::npos);
}

}  // namespace
