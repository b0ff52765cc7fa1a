// Open-loop latency: small calls sent on a fixed schedule and measured from
// the moment each was due (wrk2's model), so that a server that stalls shows
// in the figures instead of merely slowing the caller down (coordinated
// omission). This header offers the schedule that senders share, one
// sender's loop, and the pure arithmetic over the calls' times: percentiles,
// the probe's own scheduling lag, the stalls, a timeline for charts, the
// report's lines and a judgement against a p99 bound.
//
// Nothing here reads a clock: times are microseconds since the probe started,
// given by the caller or by an injected Clock, so tests run on a fake one.
// Schedule is thread-safe (one mutex guards its records); the functions are
// pure and thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace open_loop {

// One due call. readyUs is when the call could first have gone out: its due
// time, or later when every sender was still busy with earlier calls (the
// server's doing). What passes between ready and sent is the probe's own lag:
// a sleeping thread woken late, the machine busy.
struct Call {
  int64_t dueUs = 0;
  int64_t readyUs = 0;
  std::optional<int64_t> sentUs;   // empty: never sent before the run ended
  std::optional<int64_t> endedUs;  // empty: no answer before the run ended
  bool failed = false;             // the call ended with an error
};

struct Options {
  int64_t stallBoundUs = 200'000;  // a call not answered this long after it was due is late
  int64_t bucketUs = 100'000;      // width of a timeline bucket
  // Scheduling lag p99 above which the probe did not keep its schedule (the
  // reason for the default is written at judge() in open_loop.cc).
  int64_t lagLimitUs = 50'000;
};

// Nearest-rank percentiles, in microseconds.
struct Percentiles {
  int64_t p50 = 0;
  int64_t p99 = 0;
  int64_t p999 = 0;
  int64_t max = 0;
};

// An interval in which calls that were due went unanswered past the bound.
// Overlapping late calls make one stall: from the first one's due time to
// the last one's answer (or failure, or the end of the run).
struct Stall {
  int64_t startUs = 0;
  int64_t lengthUs = 0;
  // True when a call of the stall waited on the server itself (from its send
  // to its answer, error or the end) past the bound, or failed. False when
  // the calls only waited to be sent: the probe's threads ran late (a busy
  // machine) or its senders were too few for the server's pace.
  bool onServer = true;
};

struct Summary {
  int64_t endUs = 0;
  uint64_t callsDue = 0;
  uint64_t answered = 0;
  uint64_t failed = 0;
  uint64_t unanswered = 0;  // sent or not, no answer before the end
  // Intended-time latency (end - due) over every due call: a failed call
  // counts until its error, one without an answer until the end of the run
  // (a lower bound). Plain latency (end - sent) over the calls that ended.
  // Lag (sent - ready) over the calls sent. Empty when there was none.
  std::optional<Percentiles> intended;
  std::optional<Percentiles> plain;
  std::optional<Percentiles> lag;
  std::vector<Stall> stalls;
  // Per bucket of options.bucketUs from 0 to endUs: the largest intended-time
  // latency of the calls due in it; empty for a bucket without calls.
  int64_t bucketUs = 0;
  std::vector<std::optional<int64_t>> timeline;
};

// The figures of a run that ended at `endUs`; calls due after it are ignored.
Summary summarize(std::vector<Call> calls, int64_t endUs, const Options& options = {});

// What the probe says about a latency promise "intended-time p99 <= bound".
struct Judgement {
  enum class Kind {
    kWithinBound,    // the promise held as seen from the intended times
    kServerTooSlow,  // the intended-time p99 passed the bound: the promise is broken
    kProbeLate,      // the probe could not keep its schedule: no verdict on the server
    kNoEvidence,     // no call was due, or none was answered
  };
  Kind kind = Kind::kNoEvidence;
  std::string line;  // e.g. "server stalled 3 times, longest 1,503 ms; open-loop p99 1.42 s (bound 1 s)"
};
Judgement judge(const Summary& summary, int64_t p99BoundUs, const Options& options = {});

// The report as "key: value" lines, one figure a line (see the program's
// --help for the keys). The timeline line is left out when `withTimeline` is
// false (it then goes to a file of its own: timelineFile).
std::string reportLines(const Summary& summary, const Options& options, bool withTimeline = true);
// The timeline as two columns, "startMs maxIntendedMs", "-" for a bucket without calls.
std::string timelineFile(const Summary& summary);

// A duration for people: "950 ms", "1,503 ms", "1.42 s" (seconds from 1 s up
// when `seconds`), "0.4 ms" below 1 ms.
std::string humanMs(int64_t us, bool seconds);

// Source of time for the senders: the steady clock in the program, a fake one
// in tests.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t nowUs() = 0;
  virtual void sleepUntilUs(int64_t us) = 0;
};

// The fixed schedule the senders share: call i is due at i * periodUs. A
// sender that is free claims the next call; calls fall behind their due time
// only while every sender is busy. Keeps every call's record. Thread-safe.
class Schedule {
 public:
  Schedule(int64_t periodUs, int senders);

  // Claims the next call for sender `sender`, free since `freeUs`; returns its due time.
  int64_t claim(int sender, int64_t freeUs);
  void sent(int sender, int64_t sentUs);
  void ended(int sender, int64_t endedUs, bool failed);
  // The claimed call of `sender` is dropped: the run ended before it was due.
  void dropClaim(int sender);
  // Every call due by `endUs`: those that ended, those in flight and those
  // no sender claimed in time.
  std::vector<Call> callsDueBy(int64_t endUs) const;

 private:
  const int64_t periodUs_;
  mutable std::mutex mutex_;
  // Guarded by mutex_:
  int64_t nextIndex_ = 0;
  std::vector<Call> done_;
  std::vector<std::optional<Call>> inFlight_;  // per sender
};

// One sender: claims calls from `schedule`, waits for each one's due time on
// `clock`, makes it with `call` (true: answered, false: failed) and records
// the times, until `stopRequested` holds when it is free or when it wakes.
void runSender(Schedule& schedule, int sender, Clock& clock, const std::function<bool()>& call,
               const std::function<bool()>& stopRequested);

}  // namespace open_loop
