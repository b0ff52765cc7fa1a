// mixed_rw_check's histogram, percentiles and error classification.
#include "mixed_rw/stats.h"

#include <gtest/gtest.h>

#include "harness.h"

namespace {

using mixed_rw::Counters;

TEST(MixedRwStats, Percentiles) {
  struct Case {
    const char* label;
    std::vector<int64_t> latenciesMs;
    uint64_t p50;
    uint64_t p99;
  };
  // Expected values are upper edges of 100 ms buckets: 550 ms reports 600, and ten seconds or more
  // report 10000.
  const Case cases[] = {
      {"no reads", {}, 0, 0},
      {"all under 100 ms", {0, 5, 99, 42}, 100, 100},
      {"three fast, one at 500 ms", {1, 2, 3, 550}, 100, 600},
      {"900-999 ms bucket", {950}, 1000, 1000},
      {"ten seconds and more", {10000, 250000}, 10000, 10000},
      {"negative difference", {-5}, 100, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Counters counters;
    // Nanoseconds, set to the last one of their millisecond: 99 ms goes in as 99,999,999 and must
    // still count as under 100 ms.
    for (int64_t ms : c.latenciesMs) mixed_rw::recordLatency(counters, ms * 1000000 + (ms < 0 ? 0 : 999999));
    EXPECT_EQ(mixed_rw::percentile(counters, 0.5), c.p50);
    EXPECT_EQ(mixed_rw::percentile(counters, 0.99), c.p99);
  }
}

TEST(MixedRwStats, ClassifiesFailuresByTheFirstMatchingRule) {
  using mixed_rw::ReadFailure;
  EXPECT_EQ(mixed_rw::classifyReadFailure("RESOURCE_EXHAUSTED: full"), ReadFailure::kResourceExhausted);
  // Both words match and Deadline comes first in the text, so the order of the rules decides, not
  // the position.
  EXPECT_EQ(mixed_rw::classifyReadFailure("Deadline and RESOURCE_EXHAUSTED"), ReadFailure::kResourceExhausted);
  EXPECT_EQ(mixed_rw::classifyReadFailure("DEADLINE_EXCEEDED: Deadline Exceeded"), ReadFailure::kDeadline);
  EXPECT_EQ(mixed_rw::classifyReadFailure("DEADLINE_EXCEEDED: x"), ReadFailure::kDeadline);
  EXPECT_EQ(mixed_rw::classifyReadFailure("UNAVAILABLE: gone"), ReadFailure::kOther);
}

TEST(RecentIds, KeepsTheNewestAndTrimsTheOldest) {
  harness::RecentIds window(1000);
  std::mt19937 engine(1);
  EXPECT_FALSE(window.pick(engine));
  // One append more than the window holds, so w0-0 is dropped and w0-1 becomes the oldest.
  for (int i = 0; i < 1001; ++i) window.append("w0-" + std::to_string(i));
  EXPECT_EQ(window.size(), 1000u);
  EXPECT_EQ(window.oldest(2), (std::vector<std::string>{"w0-1", "w0-2"}));
  // Asking an empty window for five ids gives an empty list.
  EXPECT_EQ(harness::RecentIds(5).oldest(5).size(), 0u);
  for (int i = 0; i < 100; ++i) EXPECT_NE(*window.pick(engine), "w0-0");
}

}  // namespace
