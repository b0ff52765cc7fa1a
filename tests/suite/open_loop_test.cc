// The open-loop arithmetic on a fake clock: a server paused for a known time,
// calls sent late, a busy probe, no calls, failing calls and calls still
// unanswered at the end; the judgement and the report's lines.
#include "open_loop.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using open_loop::Call;
using open_loop::Judgement;
using open_loop::Stall;
using open_loop::Summary;

constexpr int64_t kMs = 1000;
constexpr int64_t kPeriod = 5 * kMs;  // 200 calls a second
constexpr int64_t kEnd = 3000 * kMs;

// As many senders as calls: each of the 600 calls due 0, 5, ..., 2995 ms goes
// out at its due time. A server paused over [from, to) answers what arrives
// then at `to`, the rest after `serviceUs` (or refuses them: `fail`).
std::vector<Call> idealSenders(int64_t from, int64_t to, int64_t serviceUs = 300, bool fail = false) {
  std::vector<Call> calls;
  for (int64_t due = 0; due < kEnd; due += kPeriod) {
    const int64_t ended = due >= from && due < to ? to : due + serviceUs;
    if (ended <= kEnd)
      calls.push_back(Call{due, due, due, ended, fail});
    else
      calls.push_back(Call{due, due, due, std::nullopt, false});
  }
  return calls;
}

class FakeClock final : public open_loop::Clock {
 public:
  int64_t now = 0;
  // When a sleep until `target` that began at `now` ends: on time by default.
  std::function<int64_t(int64_t target, int64_t now)> wake = [](int64_t target, int64_t) { return target; };
  int64_t nowUs() override { return now; }
  void sleepUntilUs(int64_t target) override { now = std::max(now, wake(target, now)); }
};

// One sender through the real loop on the fake clock, until 3000 ms (601
// calls due); `answerAt(sent)` is when the server answers a call sent then.
Summary oneSender(FakeClock& clock, const std::function<int64_t(int64_t)>& answerAt) {
  open_loop::Schedule schedule(kPeriod, 1);
  open_loop::runSender(
      schedule, 0, clock,
      [&] {
        clock.now = answerAt(clock.now);
        return true;
      },
      [&] { return clock.now >= kEnd; });
  return open_loop::summarize(schedule.callsDueBy(kEnd), kEnd);
}

int64_t pausedFrom1000To2500(int64_t sent) { return sent >= 1000 * kMs && sent < 2500 * kMs ? 2500 * kMs : sent + 300; }

struct Expected {
  uint64_t answered, failed, unanswered;
  std::optional<int64_t> intendedP99Min, intendedP99Max;  // a range where the exact value is not the point
  std::vector<Stall> stalls;                              // lengths within 100 ms
  Judgement::Kind kind;
};

struct Case {
  const char* name;
  std::function<Summary()> run;
  Expected expected;
};

TEST(OpenLoop, FiguresStallsAndJudgementOfEachCase) {
  const Case cases[] = {
      {"healthy server", [] { return open_loop::summarize(idealSenders(0, 0), kEnd); },
       {600, 0, 0, 300, 300, {}, Judgement::Kind::kWithinBound}},
      // 300 calls due in the pause wait 1500, 1495, ... 5 ms; the 7th longest of 600 is the p99.
      {"server paused 1.5 s", [] { return open_loop::summarize(idealSenders(1000 * kMs, 2500 * kMs), kEnd); },
       {600, 0, 0, 1470 * kMs, 1470 * kMs, {{1000 * kMs, 1500 * kMs, true}}, Judgement::Kind::kServerTooSlow}},
      // One sender: the calls due in the pause go out after it, one by one;
      // counted from their due times they are as late as the paused one.
      {"one sender behind a pause",
       [] {
         FakeClock clock;
         return oneSender(clock, pausedFrom1000To2500);
       },
       {600, 0, 1, 1400 * kMs, 1500 * kMs, {{1000 * kMs, 1580 * kMs, true}}, Judgement::Kind::kServerTooSlow}},
      // The probe's thread wakes 300 ms late once: the calls wait on the probe, not on the server.
      {"probe woken late once",
       [] {
         FakeClock clock;
         clock.wake = [](int64_t target, int64_t) { return target == 1000 * kMs ? 1300 * kMs : target; };
         return oneSender(clock, [](int64_t sent) { return sent + 300; });
       },
       {600, 0, 1, 0, 300 * kMs, {{1000 * kMs, 300 * kMs, false}}, Judgement::Kind::kWithinBound}},
      // Every wake-up 60 ms late: the schedule is lost, so no verdict on the server.
      {"probe always late",
       [] {
         FakeClock clock;
         clock.wake = [](int64_t target, int64_t now) { return std::max(target, now) + 60 * kMs; };
         return oneSender(clock, [](int64_t sent) { return sent + 300; });
       },
       {49, 0, 552, std::nullopt, std::nullopt, {{15 * kMs, 2985 * kMs, false}}, Judgement::Kind::kProbeLate}},
      {"no calls", [] { return open_loop::summarize({}, kEnd); }, {0, 0, 0, std::nullopt, std::nullopt, {}, Judgement::Kind::kNoEvidence}},
      // Refused calls never answered: one stall over the whole run.
      {"every call failed", [] { return open_loop::summarize(idealSenders(0, 0, kMs, true), kEnd); },
       {0, 600, 0, 1 * kMs, 1 * kMs, {{0, 3000 * kMs, true}}, Judgement::Kind::kNoEvidence}},
      // Paused from 2500 ms to past the end: those calls count until the end.
      {"paused at the end", [] { return open_loop::summarize(idealSenders(2500 * kMs, 9000 * kMs), kEnd); },
       {500, 0, 100, 470 * kMs, 470 * kMs, {{2500 * kMs, 500 * kMs, true}}, Judgement::Kind::kWithinBound}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Summary s = c.run();
    const Expected& e = c.expected;
    EXPECT_EQ(s.answered, e.answered);
    EXPECT_EQ(s.failed, e.failed);
    EXPECT_EQ(s.unanswered, e.unanswered);
    EXPECT_EQ(s.callsDue, s.answered + s.failed + s.unanswered);
    if (e.intendedP99Min) {
      ASSERT_TRUE(s.intended);
      EXPECT_GE(s.intended->p99, *e.intendedP99Min);
      EXPECT_LE(s.intended->p99, *e.intendedP99Max);
    }
    ASSERT_EQ(s.stalls.size(), e.stalls.size());
    for (size_t i = 0; i < e.stalls.size(); ++i) {
      EXPECT_NEAR(s.stalls[i].startUs, e.stalls[i].startUs, 10 * kMs);
      EXPECT_NEAR(s.stalls[i].lengthUs, e.stalls[i].lengthUs, 100 * kMs);
      EXPECT_EQ(s.stalls[i].onServer, e.stalls[i].onServer);
    }
    EXPECT_EQ(open_loop::judge(s, 1000 * kMs).kind, e.kind) << open_loop::judge(s, 1000 * kMs).line;
  }
}

TEST(OpenLoop, SendingLateIsCountedFromTheDueTime) {
  // Plain latency sees one slow call among fast ones; intended time sees the queue behind it.
  FakeClock clock;
  const Summary s = oneSender(clock, pausedFrom1000To2500);
  ASSERT_TRUE(s.plain && s.intended && s.lag);
  EXPECT_EQ(s.plain->p99, 300);
  EXPECT_EQ(s.plain->max, 1500 * kMs);
  EXPECT_EQ(s.intended->max, 1500 * kMs);
  EXPECT_GT(s.intended->p50, 300) << "the calls due in the pause go out late";
  EXPECT_EQ(s.lag->max, 0) << "the sender was never free and late";
}

TEST(OpenLoop, BusyProbeShowsAsLag) {
  FakeClock clock;
  clock.wake = [](int64_t target, int64_t) { return target == 1000 * kMs ? 1300 * kMs : target; };
  const Summary s = oneSender(clock, [](int64_t sent) { return sent + 300; });
  ASSERT_TRUE(s.lag);
  EXPECT_EQ(s.lag->max, 300 * kMs);
  EXPECT_EQ(s.lag->p99, 0);
  EXPECT_EQ(open_loop::judge(s, 1000 * kMs).line,
            "server did not stall (the probe itself was late 1 time); open-loop p99 272 ms (bound 1 s)");
}

TEST(OpenLoop, FindingLines) {
  const Summary paused = open_loop::summarize(idealSenders(1000 * kMs, 2500 * kMs), kEnd);
  EXPECT_EQ(open_loop::judge(paused, 1000 * kMs).line,
            "server stalled 1 time, longest 1,500 ms; open-loop p99 1.47 s (bound 1 s)");
  EXPECT_EQ(open_loop::judge(open_loop::summarize({}, kEnd), 1000 * kMs).line, "latency probe: no call was due");
  EXPECT_EQ(open_loop::judge(open_loop::summarize(idealSenders(0, 0, kMs, true), kEnd), kMs).line,
            "latency probe: no call was answered (600 failed, 0 unanswered)");
  FakeClock clock;
  clock.wake = [](int64_t target, int64_t now) { return std::max(target, now) + 60 * kMs; };
  const std::string late = open_loop::judge(oneSender(clock, [](int64_t sent) { return sent + 300; }), 1000 * kMs).line;
  EXPECT_EQ(late.rfind("latency probe could not keep its schedule (its own lag p99 60 ms, limit 50 ms): "
                       "the machine is busy, no verdict on the server; open-loop p99 ",
                       0),
            0u)
      << late;
}

TEST(OpenLoop, HumanDurations) {
  const struct {
    int64_t us;
    bool seconds;
    const char* text;
  } cases[] = {{400, true, "0.4 ms"},          {950 * kMs, true, "950 ms"},        {1503 * kMs, false, "1,503 ms"},
               {1420 * kMs, true, "1.42 s"},   {1000 * kMs, true, "1 s"},          {1500 * kMs, true, "1.5 s"},
               {1234567 * kMs, false, "1,234,567 ms"}};
  for (const auto& c : cases) EXPECT_EQ(open_loop::humanMs(c.us, c.seconds), c.text) << c.us;
}

TEST(OpenLoop, ReportLinesParseAsKeyAndValue) {
  open_loop::Options options;
  options.bucketUs = 1000 * kMs;
  const Summary s = open_loop::summarize(idealSenders(1000 * kMs, 2500 * kMs), kEnd, options);
  const std::string report = open_loop::reportLines(s, options);
  for (const char* line : {"callsDue: 600\n", "intendedP99Ms: 1470.0\n", "intendedMaxMs: 1500.0\n",
                           "plainP50Ms: 0.3\n", "lagMaxMs: 0.0\n", "scheduleKept: yes\n", "stalls: 1\n",
                           "stall: start 1000 ms, length 1500 ms, on server\n", "timelineBucketMs: 1000.0\n",
                           "timelineMaxIntendedMs: 0.3 1500.0 500.0\n"})
    EXPECT_NE(report.find(line), std::string::npos) << line << "in\n" << report;
  const std::string empty = open_loop::reportLines(open_loop::summarize({}, kEnd), options);
  EXPECT_NE(empty.find("intendedP99Ms: none\n"), std::string::npos) << empty;
  EXPECT_EQ(open_loop::timelineFile(s), "0.0 0.3\n1000.0 1500.0\n2000.0 500.0\n");
}

}  // namespace
