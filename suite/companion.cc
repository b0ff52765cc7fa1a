// Readings taken beside a program through tarnwick_probe, which reads a
// server's memory, or the bare call's rate, through the client library.
#include "companion.h"

#include "process.h"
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

std::vector<std::unique_ptr<Companion>> companionsOf(const Scenario& scenario, const Program& program,
                                                     const Plan& plan, const CompanionSettings& settings) {
  std::vector<std::unique_ptr<Companion>> companions;
  if (scenario.readsFollowerMemory) companions.push_back(std::make_unique<FollowerMemory>(settings));
  if (plan.healthy() && program.rateCallers > 0) {
    companions.push_back(
        std::make_unique<MachineCeiling>(settings, program.rateCallers, program.verdicts.front().verdict));
  }
  return companions;
}

}  // namespace suite
