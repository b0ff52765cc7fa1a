// The arithmetic of open-loop latency, and the schedule its senders share.
#include "open_loop.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <sstream>

namespace open_loop {

namespace {

// Nearest rank: the smallest value with at least q of the values at or below it.
int64_t rank(const std::vector<int64_t>& sorted, double q) {
  const auto n = static_cast<double>(sorted.size());
  const auto index = static_cast<size_t>(std::max(1.0, std::ceil(q * n - 1e-9)));
  return sorted[std::min(index, sorted.size()) - 1];
}

std::optional<Percentiles> percentilesOf(std::vector<int64_t> values) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  return Percentiles{rank(values, 0.5), rank(values, 0.99), rank(values, 0.999), values.back()};
}

// Milliseconds with one decimal, as the report's figures are written.
std::string ms(int64_t us) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(us) / 1000.0);
  return text;
}

std::string wholeMs(int64_t us) { return std::to_string((us + 500) / 1000); }

std::string withThousands(int64_t value) {
  std::string digits = std::to_string(value);
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(static_cast<size_t>(at), ",");
  return digits;
}

std::string times(size_t n) { return std::to_string(n) + (n == 1 ? " time" : " times"); }

}  // namespace

Summary summarize(std::vector<Call> calls, int64_t endUs, const Options& options) {
  Summary summary;
  summary.endUs = endUs;
  summary.bucketUs = options.bucketUs;
  std::vector<int64_t> intended, plain, lag;
  // A late call occupies [due, until]; overlapping ones merge into one stall.
  struct Late {
    int64_t dueUs, untilUs;
    bool onServer;
  };
  std::vector<Late> late;
  const int64_t buckets = std::max<int64_t>(1, (endUs + options.bucketUs - 1) / options.bucketUs);
  bool anyDue = false;
  std::vector<std::optional<int64_t>> timeline(static_cast<size_t>(buckets));

  for (Call& call : calls) {
    if (call.dueUs > endUs) continue;
    anyDue = true;
    // What happened after the end is not known at the end.
    if (call.sentUs && *call.sentUs > endUs) call.sentUs.reset();
    if (!call.sentUs || (call.endedUs && *call.endedUs > endUs)) {
      call.endedUs.reset();
      call.failed = false;
    }
    ++summary.callsDue;
    const int64_t until = call.endedUs.value_or(endUs);
    const int64_t intendedUs = until - call.dueUs;
    intended.push_back(intendedUs);
    // The probe's own lag: from when a sender was free for the call to when it went out.
    if (call.sentUs) lag.push_back(std::max<int64_t>(0, *call.sentUs - std::max(call.readyUs, call.dueUs)));
    if (call.endedUs) plain.push_back(*call.endedUs - *call.sentUs);
    if (call.failed) {
      ++summary.failed;
      // A refused call never answered: late however soon the error came.
      late.push_back({call.dueUs, std::min(endUs, std::max(until, call.dueUs + options.stallBoundUs)), true});
    } else {
      if (call.endedUs)
        ++summary.answered;
      else
        ++summary.unanswered;
      // On the server when a call of the stall waited on the server itself past
      // the bound; otherwise the calls waited on the probe (its threads woken
      // late, or too few senders for the server's pace).
      if (intendedUs > options.stallBoundUs)
        late.push_back({call.dueUs, until, call.sentUs && until - *call.sentUs > options.stallBoundUs});
    }
    auto& bucket = timeline[static_cast<size_t>(std::min(call.dueUs / options.bucketUs, buckets - 1))];
    bucket = std::max(bucket.value_or(0), intendedUs);
  }

  summary.intended = percentilesOf(std::move(intended));
  summary.plain = percentilesOf(std::move(plain));
  summary.lag = percentilesOf(std::move(lag));
  if (anyDue) summary.timeline = std::move(timeline);

  std::sort(late.begin(), late.end(), [](const Late& a, const Late& b) { return a.dueUs < b.dueUs; });
  int64_t stallEnd = 0;
  for (const Late& call : late) {
    if (summary.stalls.empty() || call.dueUs > stallEnd) {
      summary.stalls.push_back({call.dueUs, 0, false});
      stallEnd = call.untilUs;
    }
    Stall& stall = summary.stalls.back();
    stallEnd = std::max(stallEnd, call.untilUs);
    stall.lengthUs = stallEnd - stall.startUs;
    stall.onServer = stall.onServer || call.onServer;
  }
  return summary;
}

// The default lag limit, 50 ms: a sender that sleeps until a call is due
// wakes within a fraction of a millisecond on a quiet machine; beside
// mixed_rw_check on two cores shared with builds (load average 24) its p99
// lag was 6 to 15 ms. A p99 past 50 ms, a quarter of the stall bound, means
// more than one call in a hundred waited that long for the probe itself: its
// percentiles then measure the machine as much as the server.
Judgement judge(const Summary& summary, int64_t p99BoundUs, const Options& options) {
  Judgement judgement;
  if (summary.callsDue == 0) {
    judgement.line = "latency probe: no call was due";
    return judgement;
  }
  if (summary.answered == 0) {
    judgement.line = "latency probe: no call was answered (" + std::to_string(summary.failed) + " failed, " +
                     std::to_string(summary.unanswered) + " unanswered)";
    return judgement;
  }
  const std::string p99 = "open-loop p99 " + humanMs(summary.intended->p99, true) + " (bound " +
                          humanMs(p99BoundUs, true) + ")";
  if (summary.lag && summary.lag->p99 > options.lagLimitUs) {
    judgement.kind = Judgement::Kind::kProbeLate;
    judgement.line = "latency probe could not keep its schedule (its own lag p99 " + humanMs(summary.lag->p99, false) +
                     ", limit " + humanMs(options.lagLimitUs, false) + "): the machine is busy, no verdict on the server; " + p99;
    return judgement;
  }
  size_t onServer = 0, probeLate = 0;
  int64_t longest = 0;
  for (const Stall& stall : summary.stalls) {
    if (!stall.onServer) {
      ++probeLate;
      continue;
    }
    ++onServer;
    longest = std::max(longest, stall.lengthUs);
  }
  std::string line = onServer == 0 ? "server did not stall"
                                   : "server stalled " + times(onServer) + ", longest " + humanMs(longest, false);
  if (probeLate > 0) line += " (the probe itself was late " + times(probeLate) + ")";
  judgement.line = line + "; " + p99;
  judgement.kind = summary.intended->p99 > p99BoundUs ? Judgement::Kind::kServerTooSlow : Judgement::Kind::kWithinBound;
  return judgement;
}

std::string humanMs(int64_t us, bool seconds) {
  if (us < 1000) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f ms", static_cast<double>(us) / 1000.0);
    return text;
  }
  if (!seconds || us < 1'000'000) return withThousands((us + 500) / 1000) + " ms";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", static_cast<double>(us) / 1e6);
  std::string value = text;
  while (value.back() == '0') value.pop_back();
  if (value.back() == '.') value.pop_back();
  return value + " s";
}

std::string reportLines(const Summary& summary, const Options& options, bool withTimeline) {
  std::ostringstream out;
  out << "durationMs: " << wholeMs(summary.endUs) << "\n"
      << "callsDue: " << summary.callsDue << "\n"
      << "callsAnswered: " << summary.answered << "\n"
      << "callsFailed: " << summary.failed << "\n"
      << "callsUnanswered: " << summary.unanswered << "\n";
  const auto figures = [&](const char* name, const std::optional<Percentiles>& p, bool withP999) {
    const auto value = [&](int64_t us) { return p ? ms(us) : std::string("none"); };
    out << name << "P50Ms: " << value(p ? p->p50 : 0) << "\n" << name << "P99Ms: " << value(p ? p->p99 : 0) << "\n";
    if (withP999) out << name << "P999Ms: " << value(p ? p->p999 : 0) << "\n";
    out << name << "MaxMs: " << value(p ? p->max : 0) << "\n";
  };
  figures("intended", summary.intended, true);
  figures("plain", summary.plain, true);
  figures("lag", summary.lag, false);
  out << "lagLimitMs: " << ms(options.lagLimitUs) << "\n"
      << "scheduleKept: " << (summary.lag && summary.lag->p99 > options.lagLimitUs ? "no" : "yes") << "\n"
      << "stallBoundMs: " << ms(options.stallBoundUs) << "\n"
      << "stalls: " << summary.stalls.size() << "\n";
  for (const Stall& stall : summary.stalls)
    out << "stall: start " << wholeMs(stall.startUs) << " ms, length " << wholeMs(stall.lengthUs) << " ms, "
        << (stall.onServer ? "on server" : "probe late") << "\n";
  out << "timelineBucketMs: " << ms(summary.bucketUs) << "\n";
  if (withTimeline) {
    out << "timelineMaxIntendedMs:";
    for (const auto& bucket : summary.timeline) out << " " << (bucket ? ms(*bucket) : "-");
    out << "\n";
  }
  return out.str();
}

std::string timelineFile(const Summary& summary) {
  std::ostringstream out;
  for (size_t i = 0; i < summary.timeline.size(); ++i)
    out << ms(static_cast<int64_t>(i) * summary.bucketUs) << " "
        << (summary.timeline[i] ? ms(*summary.timeline[i]) : "-") << "\n";
  return out.str();
}

Schedule::Schedule(int64_t periodUs, int senders) : periodUs_(periodUs), inFlight_(static_cast<size_t>(senders)) {}

int64_t Schedule::claim(int sender, int64_t freeUs) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int64_t dueUs = nextIndex_++ * periodUs_;
  inFlight_[static_cast<size_t>(sender)] = Call{dueUs, std::max(dueUs, freeUs), std::nullopt, std::nullopt, false};
  return dueUs;
}

void Schedule::sent(int sender, int64_t sentUs) {
  std::lock_guard<std::mutex> lock(mutex_);
  inFlight_[static_cast<size_t>(sender)]->sentUs = sentUs;
}

void Schedule::ended(int sender, int64_t endedUs, bool failed) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto& call = inFlight_[static_cast<size_t>(sender)];
  call->endedUs = endedUs;
  call->failed = failed;
  done_.push_back(*call);
  call.reset();
}

std::vector<Call> Schedule::callsDueBy(int64_t endUs) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Call> calls;
  calls.reserve(done_.size() + inFlight_.size());
  for (const Call& call : done_)
    if (call.dueUs <= endUs) calls.push_back(call);
  for (const auto& call : inFlight_)
    if (call && call->dueUs <= endUs) calls.push_back(*call);
  // Due, but every sender was busy until the end: the server held them all.
  for (int64_t index = nextIndex_; index * periodUs_ <= endUs; ++index)
    calls.push_back(Call{index * periodUs_, endUs, std::nullopt, std::nullopt, false});
  return calls;
}

void runSender(Schedule& schedule, int sender, Clock& clock, const std::function<bool()>& call,
               const std::function<bool()>& stopRequested) {
  int64_t freeUs = clock.nowUs();
  while (!stopRequested()) {
    clock.sleepUntilUs(schedule.claim(sender, freeUs));
    // A claim left unsent stays in flight: if it was due by the end, it counts.
    if (stopRequested()) return;
    schedule.sent(sender, clock.nowUs());
    const bool answered = call();
    freeUs = clock.nowUs();
    schedule.ended(sender, freeUs, !answered);
  }
}

}  // namespace open_loop
