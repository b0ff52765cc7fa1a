// Shared mechanics: arguments, the probe, pressure renderings, pauses.
#include "harness.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <functional>
#include <thread>

namespace {

// Blanks before the number and text after it are accepted, so "7abc" gives 7. Text without a
// leading number, and a number outside the int range, give nullopt.
TEST(Harness, ParsesArgumentsLikeStoi) {
  struct Case {
    const char* text;
    std::optional<int> expected;
  };
  // The smallest int is written as a subtraction because 2147483648 does not fit an int, so its
  // negation would have a wider type.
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
  EXPECT_EQ(harness::intArgument(2, argv, 1, 10, "a"), 25);
  // With argc 2 the last valid index is 1, so index 2 is missing and yields the default 3.
  EXPECT_EQ(harness::intArgument(2, argv, 2, 3, "b"), 3);
}

TEST(Harness, BadArgumentEndsTheProgramWithStatusOne) {
  char program[] = "prog";
  char bad[] = "abc";
  char* argv[] = {program, bad, nullptr};
  // The exit happens in a child process, so the test runner survives it. The expected text is a
  // regular expression matched against stderr, hence the escaped parentheses.
  EXPECT_EXIT(harness::intArgument(2, argv, 1, 10, "docCount"), testing::ExitedWithCode(1),
              "prog: argument 1 \\(docCount\\) must be a whole number within the int range, got 'abc'");
}

TEST(Harness, ProbeTakesTheLastExactMatch) {
  harness::Client::MemoryStats stats;
  // Two rows share the name "settings": taking the first would give 1 and 2, adding them up 4 and
  // 6. The rows with 9 catch a match that ignores case or accepts a prefix.
  stats.collections = {{"bulk", 5, 0, 6, ""}, {"settings", 1, 0, 2, ""}, {"settings", 3, 0, 4, ""},
                       {"Settings", 9, 0, 9, ""}, {"settings2", 9, 0, 9, ""}};
  const harness::Probe settings = harness::probe(stats, "settings");
  EXPECT_EQ(settings.live, 3u);
  EXPECT_EQ(settings.evicted, 4u);
  const harness::Probe bulk = harness::probe(stats, "bulk");
  EXPECT_EQ(bulk.live, 5u);
  EXPECT_EQ(bulk.evicted, 6u);
  // An unknown name reads as zeros, just like a listed collection with nothing live or evicted.
  const harness::Probe absent = harness::probe(stats, "integrity");
  EXPECT_EQ(absent.live, 0u);
  EXPECT_EQ(absent.evicted, 0u);
}

TEST(Harness, RendersPressure) {
  harness::Client::MemoryStats stats;
  stats.pressureLevel = "high";
  stats.pressurePercent = 87;
  EXPECT_EQ(harness::pressureSummary(stats), "high (87%)");
  // The level is right-aligned in nine columns and the number in the next four, so "high" and
  // "critical" lines end in the same column.
  EXPECT_EQ(harness::pressureField(stats), "pressure=     high  87%");
  stats.pressureLevel = "critical";
  stats.pressurePercent = 100;
  EXPECT_EQ(harness::pressureField(stats), "pressure= critical 100%");
  // A level text of any length stays whole.
  stats.pressureLevel = std::string(100, 'z') + "end";
  EXPECT_EQ(harness::pressureField(stats), "pressure=" + stats.pressureLevel + " 100%");
}

TEST(Harness, Utf8PrefixNeverSplitsACharacter) {
  // The literal is split because a hex escape swallows every hex digit after it, and both c and d
  // are hex digits.
  const std::string text = "ab\xc3\xa9" "c\xe2\x82\xac" "d";  // "abécd" with é (2 bytes) and € (3 bytes)
  struct Case {
    size_t maxBytes;
    std::string prefix;
  };
  // The euro sign fills bytes 5 to 7, so limits 6 and 7 fall back to the five bytes before it and
  // limit 8 is the first to include it.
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
         // Reserving past max_size throws std::length_error, whose text here is libstdc++'s own;
         // it is reported as out of memory too.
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
    // An empty expected line marks the body that succeeds, whose own result 7 must come through
    // unchanged.
    EXPECT_EQ(status, *c.line ? 1 : 7);
  }
}

// A worker that throws stops the others and its exception reaches the owner
// once every thread has ended.
TEST(Harness, WorkerFailureStopsTheOthersAndIsRethrownAfterTheJoin) {
  std::atomic<bool> stop{false};
  std::atomic<int> ended{0};
  // The callback is the only thing that sets the stop flag, so if the failing worker did not
  // trigger it, the three spinning workers would never end and join would hang.
  harness::WorkerThreads threads([&] { stop = true; });
  for (int i = 0; i < 3; ++i) {
    threads.start([&] {
      while (!stop) std::this_thread::yield();
      ++ended;
    });
  }
  threads.start([] { throw std::bad_alloc(); });
  EXPECT_THROW(threads.join(), std::bad_alloc);
  // A count of 3 right after the throw shows that join waited for each spinning worker before
  // rethrowing.
  EXPECT_EQ(ended, 3);
}

TEST(Harness, PauseInterruptedByASignalLastsItsFullLength) {
  struct sigaction action {};
  // A handler must be installed, even an empty one, because SIGUSR1 ends the process by default.
  action.sa_handler = [](int) {};
  sigaction(SIGUSR1, &action, nullptr);  // no SA_RESTART: nanosleep sees EINTR
  // Taken here, on the thread that will pause; inside the lambda it would name the interrupter
  // itself.
  const pthread_t sleeper = pthread_self();
  std::thread interrupter([sleeper] {
    // The signals arrive from about 20 ms to 100 ms, well inside the 300 ms pause, so a pause cut
    // short by one would measure far too little.
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      pthread_kill(sleeper, SIGUSR1);
    }
  });
  const harness::SteadyTime start = harness::now();
  harness::pauseMs(300);
  // Read before the join, so that waiting for the interrupter cannot lengthen the measured time.
  const int64_t slept = harness::elapsedMs(start);
  interrupter.join();
  EXPECT_GE(slept, 300);
}

TEST(Harness, RightAlignment) {
  EXPECT_EQ(harness::rightAligned(42, 5), "   42");
  // The width is a minimum: seven digits in five columns are printed whole.
  EXPECT_EQ(harness::rightAligned(1234567, 5), "1234567");
  EXPECT_EQ(harness::rightAligned(uint64_t{7}, 1), "7");
}

}  // namespace
