// Readings taken beside a program through tarnwick_probe, which reads a
// server's memory, or the bare call's rate, through the client library.
#include "companion.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <sstream>
#include <thread>

#include "open_loop.h"
#include "process.h"
#include "readers.h"
#include "progress.h"
#include "topology.h"

namespace suite {

namespace {

// Why tarnwick_probe gave no figure: its first line of errors, or its status.
std::string probeFailure(const RunResult& r) {
  const std::string line = r.err.substr(0, r.err.find('\n'));
  return line.empty() ? "tarnwick_probe ended with status " + std::to_string(r.status) : line;
}

RunResult runProbe(std::vector<std::string> args, const CompanionSettings& settings) {
  args.insert(args.begin(), binDir() + "/tarnwick_probe");
  return run(args, std::chrono::seconds(30), "", false, settings.environment);
}

// The follower's memory as the client library reports it, against the cap it was given.
class FollowerMemory final : public Companion {
 public:
  explicit FollowerMemory(CompanionSettings settings) : settings_(std::move(settings)) {}

  void finish(Result& result, bool serversUp) override {
    if (!serversUp) return;
    const RunResult r = runProbe({"127.0.0.1:" + std::to_string(kFollowerPort)}, settings_);
    double resident = 0, stubs = 0;
    if (r.status != 0 || !numberAfter(r.out, "residentBytes:", &resident) ||
        !numberAfter(r.out, "evictedStubs:", &stubs)) {
      result.evidence += "; follower memory unreadable (" + probeFailure(r) + ")";
      return;
    }
    const int capMb = settings_.followerCapMb;
    const int percent = static_cast<int>(resident * 100 / (static_cast<double>(capMb) * 1024 * 1024));
    result.evidence += "; follower holds " + std::to_string(percent) + "% of its " + std::to_string(capMb) +
                       " MB cap, " + std::to_string(static_cast<long long>(stubs)) + " evicted stubs";
    if (percent > 100 && stubs == 0) result.evidence += ": the follower ignores its cap";
  }

 private:
  const CompanionSettings settings_;
};

// The bare call's rate right after a failed rate criterion, through the
// same library and server, so that a slow server can be told from a busy
// machine. Only a healthy run's failed rate can be the machine's doing; a
// fault's or a nemesis's is theirs.
class MachineCeiling final : public Companion {
 public:
  MachineCeiling(CompanionSettings settings, int callers, std::string passing)
      : settings_(std::move(settings)), callers_(callers), passing_(std::move(passing)) {}

  void finish(Result& result, bool serversUp) override {
    if (!serversUp || result.verdict == passing_) return;
    const RunResult r =
        runProbe({"127.0.0.1:" + std::to_string(kServerPort), "--ceiling", std::to_string(callers_)}, settings_);
    double calls = 0;
    if (r.status != 0 || !numberAfter(r.out, "callsPerSecond:", &calls)) {
      result.evidence += "; machine ceiling unreadable (" + probeFailure(r) + ")";
      return;
    }
    result.evidence += "; machine ceiling at the time: " + std::to_string(static_cast<long long>(calls)) +
                       " calls/s (" + std::to_string(callers_) + " threads getting a missing document)";
  }

 private:
  const CompanionSettings settings_;
  const int callers_;
  const std::string passing_;
};

}  // namespace

// 100 reads/s over 4 senders: 150 late reads in a 1.5 s stall, and beside
// mixed_rw_check on two shared cores a cost within the rates' noise (the
// bench measures it).
std::vector<std::string> latencyProbeCommand(int p99BoundMs, const std::string& timelinePath) {
  return {binDir() + "/tarnwick_latency_probe", "127.0.0.1:" + std::to_string(kServerPort), "--rate", "100",
          "--senders", "4", "--stall-bound", "200", "--p99-bound", std::to_string(p99BoundMs), "--timeline",
          timelinePath};
}

namespace {

constexpr auto kProbeReadyPatience = std::chrono::seconds(15);

// The open-loop latency probe: started with the program, against the server
// on 9005 through the same client library, stopped with SIGTERM after it. It
// measures every read from when it was due, so a stalled server shows even
// where the program's closed-loop readers only slow down.
class OpenLoopProbe final : public Companion {
 public:
  OpenLoopProbe(CompanionSettings settings, int p99BoundMs) : settings_(std::move(settings)), p99BoundMs_(p99BoundMs) {}

  void start() override {
    startedAt_ = std::chrono::steady_clock::now();
    process_ = std::make_unique<Process>(
        latencyProbeCommand(p99BoundMs_, timelinePath()),
        Process::Options{settings_.folder + "/latency_probe.out", settings_.folder + "/latency_probe.err", false, ""},
        settings_.environment);
    // The program starts once the probe's connections are up and its schedule
    // runs: a fault due at the program's start (a lossy link) then meets
    // connections, not handshakes, and the schedule covers the whole run. A
    // probe that ends or stalls here is reported when it is stopped.
    const auto until = std::chrono::steady_clock::now() + kProbeReadyPatience;
    while (process_->running() && !interrupted() && std::chrono::steady_clock::now() < until &&
           readFileText(settings_.folder + "/latency_probe.out").find("\nscheduleStartMonotonicUs: ") ==
               std::string::npos) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // The probe's times count from its schedule's start, which it prints on
  // the monotonic clock (the steady clock here); until it is read, from its launch.
  void programStarted(std::chrono::steady_clock::time_point at) override {
    programStartedAt_ = at;
    offsetMs_ = std::chrono::duration<double, std::milli>(startedAt_ - at).count();
  }

  void finish(Result& result, bool /*serversUp*/) override {
    ProbeFigures figures;
    figures.p99BoundMs = p99BoundMs_;
    int status = -1;
    if (process_) {
      process_->signal(SIGTERM);
      status = process_->wait(std::chrono::seconds(30), false).value_or(-1);
      if (status < 0) status = process_->stop(std::chrono::seconds(1));
      process_.reset();
    }
    const std::string out = readFileText(settings_.folder + "/latency_probe.out");
    if (status != 0) {
      const std::string err = readFileText(settings_.folder + "/latency_probe.err");
      const std::string line = err.substr(0, err.find('\n'));
      figures.failure = "the latency probe ended with status " + std::to_string(status) +
                        (line.empty() ? "" : ": " + line);
    } else {
      read(out, figures);
    }
    result.evidence += (result.evidence.empty() ? "" : "; ") + evidenceOf(figures, result.plan);
    result.probe = std::move(figures);
  }

 private:
  std::string timelinePath() const { return settings_.folder + "/latency_probe.timeline"; }

  static std::optional<double> msAfter(const std::string& out, const std::string& key) {
    double value = 0;
    const std::string text = valueAfter(out, "\n" + key + ": ");
    if (text.empty() || text == "none" || !numberAfter(text, "", &value)) return std::nullopt;
    return value;
  }

  void read(const std::string& out, ProbeFigures& figures) {
    const std::string text = "\n" + out;
    double scheduleStartUs = 0;
    if (numberAfter(text, "\nscheduleStartMonotonicUs: ", &scheduleStartUs)) {
      const double programUs =
          std::chrono::duration<double, std::micro>(programStartedAt_.time_since_epoch()).count();
      offsetMs_ = (scheduleStartUs - programUs) / 1000.0;
    }
    figures.intendedP99Ms = msAfter(text, "intendedP99Ms");
    figures.intendedMaxMs = msAfter(text, "intendedMaxMs");
    figures.plainP99Ms = msAfter(text, "plainP99Ms");
    figures.lagP99Ms = msAfter(text, "lagP99Ms");
    figures.scheduleKept = firstWord(valueAfter(text, "\nscheduleKept: ")) != "no";
    figures.judgement = firstWord(valueAfter(text, "\njudgement: "));
    figures.finding = valueAfter(text, "\nfinding: ");
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      double start = 0, length = 0;
      if (line.rfind("stall: ", 0) != 0 || !numberAfter(line, "start ", &start) ||
          !numberAfter(line, "length ", &length)) {
        continue;
      }
      figures.stalls.push_back({start + offsetMs_, length, line.find("on server") != std::string::npos});
    }
    std::istringstream timeline(readFileText(timelinePath()));
    for (std::string line; std::getline(timeline, line);) {
      std::istringstream fields(line);
      double at = 0, value = 0;
      if (fields >> at >> value) figures.timeline.emplace_back(at + offsetMs_, value);  // "-": a bucket without calls
    }
  }

  // "open-loop p99 1.42 s (plain 12 ms), 3 stalls, longest 1,503 ms" and,
  // where the plan holds the probe to a bound, its finding.
  static std::string evidenceOf(const ProbeFigures& f, const Plan& plan) {
    if (!f.failure.empty()) return "no open-loop figures: " + f.failure;
    auto ms = [](const std::optional<double>& v) {
      return v ? open_loop::humanMs(static_cast<int64_t>(*v * 1000), true) : std::string("none");
    };
    double longest = 0;
    int onServer = 0;
    for (const ProbeStall& s : f.stalls) {
      longest = std::max(longest, s.lengthMs);
      onServer += s.onServer;
    }
    std::string text = "open-loop p99 " + ms(f.intendedP99Ms) + " (plain " + ms(f.plainP99Ms) + "), " +
                       std::to_string(f.stalls.size()) + (f.stalls.size() == 1 ? " stall" : " stalls");
    if (!f.stalls.empty()) text += ", longest " + open_loop::humanMs(static_cast<int64_t>(longest * 1000), false);
    if (!f.scheduleKept) {
      text += "; the probe could not keep its schedule (lag p99 " + ms(f.lagP99Ms) +
              "): a busy machine, no finding against the server";
    } else if (plan.latencyBoundMs > 0 && f.judgement == "serverTooSlow") {
      text += "; finding: " + f.finding;
    }
    return text;
  }

  const CompanionSettings settings_;
  const int p99BoundMs_;
  std::unique_ptr<Process> process_;
  std::chrono::steady_clock::time_point startedAt_;
  std::chrono::steady_clock::time_point programStartedAt_;
  double offsetMs_ = 0;
};

}  // namespace

std::vector<std::unique_ptr<Companion>> companionsOf(const Scenario& scenario, const Program& program,
                                                     const Plan& plan, const CompanionSettings& settings) {
  std::vector<std::unique_ptr<Companion>> companions;
  // First, so that it is stopped before the readings taken after the run.
  if (program.judges && (program.openLoopProbed || !plan.nemesis.empty())) {
    companions.push_back(
        std::make_unique<OpenLoopProbe>(settings, program.latencyBoundMs > 0 ? program.latencyBoundMs : 1000));
  }
  if (scenario.readsFollowerMemory) companions.push_back(std::make_unique<FollowerMemory>(settings));
  if (plan.healthy() && program.rateCallers > 0) {
    companions.push_back(
        std::make_unique<MachineCeiling>(settings, program.rateCallers, program.verdicts.front().verdict));
  }
  return companions;
}

}  // namespace suite
