// Shared mechanics: arguments, a collection's counts, pressure renderings, pauses, and the shared phases.
#include "harness.h"
#include "phases.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <functional>
#include <thread>

namespace {

// The whole text need not be a number: blanks before it and letters after it are accepted, so
// "7abc" gives 7. Text with no leading number, or one outside the int range, gives no value
// instead of an exception.
TEST(Harness, ParsesArgumentsLikeStoi) {
  struct Case {
    const char* text;
    std::optional<int> expected;
  };
  // The smallest int is spelled -2147483647 - 1 because 2147483648 does not fit an int, so
  // negating it would give a wider type.
  const Case cases[] = {{"7", 7},          {"7abc", 7},          {" 42", 42},          {"-3", -3},
                        {"+5", 5},         {"abc", std::nullopt}, {"", std::nullopt}, {"99999999999", std::nullopt},
                        {"2147483647", 2147483647}, {"-2147483648", -2147483647 - 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(harness::parseIntArgument(c.text), c.expected);
  }
}

TEST(Harness, MissingArgumentTakesTheDefault) {
  char program[] = "prog";
  char first[] = "25abc";
  char* argv[] = {program, first, nullptr};
  // With argc 2, index 1 is present and its "25abc" parses to 25; index 2 is past the last
  // argument, so the default 3 comes back.
  EXPECT_EQ(harness::intArgument(2, argv, 1, 10, "a"), 25);
  EXPECT_EQ(harness::intArgument(2, argv, 2, 3, "b"), 3);
}

TEST(Harness, BadArgumentEndsTheProgramWithStatusOne) {
  char program[] = "prog";
  char bad[] = "abc";
  char* argv[] = {program, bad, nullptr};
  // The call ends its process, so EXPECT_EXIT runs it in a child. The expected text is a regular
  // expression matched against the child's stderr, hence the escaped parentheses.
  EXPECT_EXIT(harness::intArgument(2, argv, 1, 10, "docCount"), testing::ExitedWithCode(1),
              "prog: argument 1 \\(docCount\\) must be a whole number within the int range, got 'abc'");
}

TEST(Harness, CollectionCountsTakeTheLastExactMatch) {
  harness::Client::MemoryStats stats;
  // The second value of an entry is read back as live, the fourth as evicted. "settings" is listed
  // twice and the later 3 and 4 win over 1 and 2, with no summing; "Settings" and "settings2"
  // guard against matches that ignore case or compare prefixes.
  stats.collections = {{"bulk", 5, 0, 6, ""}, {"settings", 1, 0, 2, ""}, {"settings", 3, 0, 4, ""},
                       {"Settings", 9, 0, 9, ""}, {"settings2", 9, 0, 9, ""}};
  const harness::CollectionCounts settings = harness::countsOf(stats, "settings");
  EXPECT_EQ(settings.live, 3u);
  EXPECT_EQ(settings.evicted, 4u);
  const harness::CollectionCounts bulk = harness::countsOf(stats, "bulk");
  EXPECT_EQ(bulk.live, 5u);
  EXPECT_EQ(bulk.evicted, 6u);
  // A collection that is not listed counts as zero, so a caller cannot tell it from an empty one.
  const harness::CollectionCounts absent = harness::countsOf(stats, "integrity");
  EXPECT_EQ(absent.live, 0u);
  EXPECT_EQ(absent.evicted, 0u);
}

TEST(Harness, RendersPressure) {
  harness::Client::MemoryStats stats;
  stats.pressureLevel = "high";
  stats.pressurePercent = 87;
  EXPECT_EQ(harness::pressureSummary(stats), "high (87%)");
  // The level is right-aligned in nine columns and the percentage in three: "high" gets five
  // blanks, "critical" one.
  EXPECT_EQ(harness::pressureField(stats), "pressure=     high  87%");
  stats.pressureLevel = "critical";
  stats.pressurePercent = 100;
  EXPECT_EQ(harness::pressureField(stats), "pressure= critical 100%");
  // A level text of any length stays whole.
  stats.pressureLevel = std::string(100, 'z') + "end";
  EXPECT_EQ(harness::pressureField(stats), "pressure=" + stats.pressureLevel + " 100%");
}

TEST(Harness, Utf8PrefixNeverSplitsACharacter) {
  // The literals are split because a hex escape takes every hex digit after it: unsplit, the c and
  // d would be read as part of the escapes.
  const std::string text = "ab\xc3\xa9" "c\xe2\x82\xac" "d";  // "abécd" with é (2 bytes) and € (3 bytes)
  struct Case {
    size_t maxBytes;
    std::string prefix;
  };
  // In bytes, é takes 2 to 3, c is 4, € takes 5 to 7 and d is 8. A limit of 3 would halve é and
  // falls back to 2; limits 6 and 7 would cut € and fall back to 5.
  for (const Case& c : {Case{0, ""}, Case{2, "ab"}, Case{3, "ab"}, Case{4, "ab\xc3\xa9"}, Case{5, "ab\xc3\xa9" "c"},
                        Case{6, "ab\xc3\xa9" "c"}, Case{7, "ab\xc3\xa9" "c"}, Case{8, "ab\xc3\xa9" "c\xe2\x82\xac"},
                        Case{100, text}}) {
    SCOPED_TRACE(c.maxBytes);
    EXPECT_EQ(harness::utf8Prefix(text, c.maxBytes), c.prefix);
  }
}

// What the machine refuses ends the program with one line and status 1.
TEST(Harness, ResourceFailuresEndWithStatusOneAndOneLine) {
  struct Case {
    std::function<int()> body;
    const char* line;
  };
  const Case cases[] = {
      {[]() -> int { throw std::bad_alloc(); }, "prog: out of memory: std::bad_alloc\n"},
      {[]() -> int {
         std::string text;
         // Asking for more than max_size throws std::length_error, not std::bad_alloc, yet it must
         // be reported as out of memory too. The expected text after that prefix is libstdc++'s
         // own.
         text.reserve(text.max_size() + 1);
         return 0;
       },
       "prog: out of memory: basic_string::_M_create\n"},
      {[]() -> int { throw std::system_error(EAGAIN, std::generic_category(), "thread"); },
       "prog: out of resources: thread: Resource temporarily unavailable\n"},
      {[] { return 7; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    testing::internal::CaptureStderr();
    const int status = harness::runGuarded("prog", c.body);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    // An empty line marks the body that returns normally: its status 7 must pass through
    // unchanged, while each thrown exception gives 1.
    EXPECT_EQ(status, *c.line ? 1 : 7);
  }
}

// A worker that throws stops the others and its exception reaches the owner
// once every thread has ended.
TEST(Harness, WorkerFailureStopsTheOthersAndIsRethrownAfterTheJoin) {
  std::atomic<bool> stop{false};
  std::atomic<int> ended{0};
  // The callback is the only thing that sets stop. If a failing worker did not trigger it, the
  // three spinning threads would never end and the join below would hang.
  harness::WorkerThreads threads([&] { stop = true; });
  for (int i = 0; i < 3; ++i) {
    threads.start([&] {
      while (!stop) std::this_thread::yield();
      ++ended;
    });
  }
  threads.start([] { throw std::bad_alloc(); });
  EXPECT_THROW(threads.join(), std::bad_alloc);
  // The count is complete here only because join rethrows after every thread has finished; an
  // earlier rethrow could leave it below 3.
  EXPECT_EQ(ended, 3);
}

TEST(Harness, PauseInterruptedByASignalLastsItsFullLength) {
  struct sigaction action {};
  // An empty handler is needed because the default action of SIGUSR1 would kill the test process.
  action.sa_handler = [](int) {};
  sigaction(SIGUSR1, &action, nullptr);  // no SA_RESTART: nanosleep sees EINTR
  // Taken on the test's own thread, since pthread_self inside the lambda would name the
  // interrupter.
  const pthread_t sleeper = pthread_self();
  std::thread interrupter([sleeper] {
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      pthread_kill(sleeper, SIGUSR1);
    }
  });
  const harness::SteadyTime start = harness::now();
  harness::pauseMs(300);
  // Measured before the join, so time spent waiting for the interrupter cannot hide a pause that
  // ended early. A pause that gave up at the first signal would last about 20 ms.
  const int64_t slept = harness::elapsedMs(start);
  interrupter.join();
  EXPECT_GE(slept, 300);
}

TEST(Harness, RightAlignment) {
  EXPECT_EQ(harness::rightAligned(42, 5), "   42");
  // The width is a minimum: a number with more digits is kept whole.
  EXPECT_EQ(harness::rightAligned(1234567, 5), "1234567");
  EXPECT_EQ(harness::rightAligned(uint64_t{7}, 1), "7");
}

// The two meanings of a follower wait: replication_check counts its polls,
// multi_project_replication_check reads the clock (a poll may start while the
// whole seconds elapsed do not pass its limit).
TEST(Harness, FollowerWaitCountsPollsOrSeconds) {
  struct Case {
    const char* name;
    harness::FollowerWait wait;
    int caughtUpAtPoll;  // 0: never
    int polls;
    bool caughtUp;
  };
  // Where no poll is expected, caughtUpAtPoll is 1, so even a single stray poll would report
  // success and fail the case. With seconds(0), zero whole seconds have elapsed, which does not
  // pass the limit; with seconds(-1) it already does.
  const Case cases[] = {
      {"three polls, never caught up", harness::FollowerWait::polls(3), 0, 3, false},
      {"three polls, caught up at the second", harness::FollowerWait::polls(3), 2, 2, true},
      {"no poll allowed", harness::FollowerWait::polls(0), 1, 0, false},
      {"a negative count allows none", harness::FollowerWait::polls(-5), 1, 0, false},
      {"0 seconds still allow a poll in the first second", harness::FollowerWait::seconds(0), 1, 1, true},
      {"negative seconds allow none", harness::FollowerWait::seconds(-1), 1, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int polls = 0;
    const bool caughtUp = harness::waitForFollower(c.wait, [&](harness::SteadyTime) { return ++polls == c.caughtUpAtPoll; });
    EXPECT_EQ(polls, c.polls);
    EXPECT_EQ(caughtUp, c.caughtUp);
  }
}

TEST(Harness, VerificationKeepsTheFirstTenIdsOfEachLoss) {
  harness::Verification tally;
  // Twelve mismatches, m0 to m11, overflow the list of ten: the counter still reaches 12, but the
  // list stops at m9.
  for (int i = 0; i < 12; ++i) tally.count(harness::ReadBack::kMismatched, "m" + std::to_string(i));
  tally.count(harness::ReadBack::kNotFound, "n0");
  tally.count(harness::ReadBack::kReadError, "e0");
  tally.count(harness::ReadBack::kMatched, "ok");
  EXPECT_EQ(tally.mismatched, 12u);
  ASSERT_EQ(tally.firstMismatched.size(), 10u);
  EXPECT_EQ(tally.firstMismatched.back(), "m9");
  EXPECT_EQ(tally.firstNotFound, std::vector<std::string>{"n0"});
  EXPECT_EQ(tally.readErrors, 1u);
  EXPECT_EQ(tally.matched, 1u);
  // The verified figure comes from the argument 1000, not from the 15 results counted above. The
  // widths passed are 5 for the time and 6 for the verified count.
  EXPECT_EQ(tally.progressLine(1234, 5, 1000, 6, 6000),
            "  [t= 1234ms] verified=  1000/6000 matched=1 mismatch=12 not-found=1 errors=1\n");
}

TEST(Harness, ContentComparisons) {
  const nlohmann::json same = {{"content", "abc"}}, other = {{"content", "abd"}}, number = {{"content", 5}},
                       none = {{"i", 1}}, notObject = nlohmann::json::array({"abc"});
  // Looping over pointers lets the expectation be an identity check: only the document at &same
  // may match, and a number, a missing key or a non-object is a plain false.
  for (const nlohmann::json* document : {&same, &other, &number, &none, &notObject}) {
    SCOPED_TRACE(document->dump());
    EXPECT_EQ(harness::contentEquals(*document, "abc"), document == &same);
  }
  EXPECT_TRUE(harness::contentTextEquals(same, "abc"));
  EXPECT_FALSE(harness::contentTextEquals(other, "abc"));
  EXPECT_FALSE(harness::contentTextEquals(none, "abc"));
  EXPECT_FALSE(harness::contentTextEquals(notObject, "abc"));
  EXPECT_THROW(harness::contentTextEquals(number, "abc"), nlohmann::json::type_error);  // a read error, not a mismatch
}

}  // namespace
