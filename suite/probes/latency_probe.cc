// tarnwick_latency_probe: sends small reads to a server on a fixed schedule
// and measures each from the moment it was due, beside a program that loads
// the server, so that the suite sees the stalls a closed-loop program cannot
// (coordinated omission). It goes through whichever client library the
// runner puts first, like every program. It ends after --duration or on
// SIGTERM/SIGINT, prints its report as "key: value" lines and exits 0.
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "client.h"
#include "common.h"
#include "open_loop.h"

namespace {

using tarnwick::database::Client;
using tarnwick::database::ClientError;

constexpr const char* kCollection = "tarnwick_probe";  // no program reads it
constexpr const char* kDocumentId = "latency-probe";
constexpr const char* kMissingId = "latency-probe-missing";

const char* const kUsage =
    R"(usage: tarnwick_latency_probe HOST:PORT [options]

Reads one small document of its own (collection tarnwick_probe) on a fixed
schedule, over several senders each with its own connection, and measures
every read from the moment it was due. A due read waits for a free sender;
its latency still counts from its due time.

options:
  --rate N          reads per second, 1-5000 (default 100)
  --duration S      seconds to run; 0: until SIGTERM or SIGINT (default 0)
  --senders N       sender threads, each with its own client, 1-64 (default 4)
  --stall-bound MS  a read not answered this long after it was due is late;
                    late reads that overlap make one stall (default 200)
  --p99-bound MS    the bound the judgement applies to the intended-time
                    p99 (default 1000)
  --timeline FILE   write the timeline to FILE ("startMs maxIntendedMs" per
                    line) instead of the timelineMaxIntendedMs line
  --help            this text

output, one "key: value" line each (times in ms, "none" when no call gave one):
  reads                      what it reads, or why it reads a missing id
  rateCallsPerSecond, senders
  scheduleStartMonotonicUs   time 0 of the schedule on CLOCK_MONOTONIC
  durationMs, callsDue, callsAnswered, callsFailed, callsUnanswered
  intendedP50Ms .. intendedMaxMs   completion (or error, or end) - due time
  plainP50Ms .. plainMaxMs         completion - send time
  lagP50Ms, lagP99Ms, lagMaxMs     the probe's own lag: send - when a sender
                                   was free for the call
  lagLimitMs, scheduleKept         yes when lag p99 <= lagLimitMs
  stallBoundMs, stalls             then one line per stall:
  stall: start MS ms, length MS ms, on server|probe late
  timelineBucketMs, timelineMaxIntendedMs (per bucket, "-" for none)
  p99BoundMs, judgement (withinBound|serverTooSlow|probeLate|noEvidence), finding

exit status: 0 after a run, 1 when the server cannot be reached, 2 on bad
arguments.
)";

struct Arguments {
  std::string address;
  // 100 reads a second: a 1.5 s stall leaves 150 late reads, a 30 s run 3000
  // reads for the percentiles; beside mixed_rw_check on two shared cores 200 a
  // second cost its rates about 9 %, 100 a second less than the noise.
  int rate = 100;
  int durationSeconds = 0;
  int senders = 4;
  int stallBoundMs = 200;
  int p99BoundMs = 1000;
  std::string timelinePath;
};

// The arguments, or a message saying what is wrong with them.
std::variant<Arguments, std::string> parseArguments(const std::vector<std::string>& args) {
  Arguments parsed;
  struct Numeric {
    const char* flag;
    int* value;
    int low, high;
  };
  const Numeric numerics[] = {{"--rate", &parsed.rate, 1, 5000},
                              {"--duration", &parsed.durationSeconds, 0, 86400 * 7},
                              {"--senders", &parsed.senders, 1, 64},
                              {"--stall-bound", &parsed.stallBoundMs, 1, 600000},
                              {"--p99-bound", &parsed.p99BoundMs, 1, 600000}};
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.rfind("--", 0) != 0) {
      if (!parsed.address.empty()) return "unexpected argument '" + arg + "'";
      if (arg.find(':') == std::string::npos) return "the server address must be HOST:PORT, got '" + arg + "'";
      parsed.address = arg;
      continue;
    }
    if (i + 1 >= args.size()) return arg + " needs a value";
    const std::string& value = args[++i];
    if (arg == "--timeline") {
      parsed.timelinePath = value;
      continue;
    }
    bool known = false;
    for (const Numeric& n : numerics) {
      if (arg != n.flag) continue;
      known = true;
      const auto number = harness::parseIntArgument(value);
      if (!number || std::to_string(*number) != value || *number < n.low || *number > n.high)
        return arg + " must be a whole number from " + std::to_string(n.low) + " to " + std::to_string(n.high) +
               ", got '" + value + "'";
      *n.value = *number;
    }
    if (!known) return "unknown option '" + arg + "'";
  }
  if (parsed.address.empty()) return "the server address is missing";
  return parsed;
}

class SteadyClock final : public open_loop::Clock {
 public:
  int64_t nowUs() override {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start_).count();
  }
  void sleepUntilUs(int64_t us) override { std::this_thread::sleep_until(start_ + std::chrono::microseconds(us)); }
  // The schedule's time 0 on the machine's monotonic clock, which every
  // process shares: a runner places the probe's times beside its program's.
  int64_t startMonotonicUs() const {
    return std::chrono::duration_cast<std::chrono::microseconds>(start_.time_since_epoch()).count();
  }

 private:
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

constexpr auto kConnectPatience = std::chrono::seconds(10);

Client::Config configFor(const std::string& address) {
  Client::Config config;
  config.address = address;
  // One attempt a call, so that a refusal shows as a failure when it happens.
  config.maxRetries = 0;
  // A read stuck on a stopped server ends within 2 s, so that a stop request
  // joins every sender well within the runner's grace; a read that long is
  // counted from its due time anyway, and the stall goes on while reads fail.
  config.timeoutMs = 2000;
  return config;
}

// Waits for SIGTERM or SIGINT (blocked in every thread), or until `seconds`
// have passed when it is not 0.
void waitForStop(int seconds) {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (true) {
    timespec slice{1, 0};
    if (seconds > 0) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds(0)) return;
      const auto ns = std::min<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(left).count(), 1000000000);
      slice = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    }
    if (sigtimedwait(&stopSignals, nullptr, &slice) > 0) return;
  }
}

int runProbe(const Arguments& args) {
  // Blocked before any thread starts, so that every thread inherits the mask
  // and only waitForStop takes the signals.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // Connecting is not measured, and may be tried again: a link that loses
  // packets from the start can lose a connection's first handshake.
  const auto connectUntil = std::chrono::steady_clock::now() + kConnectPatience;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < args.senders; ++i) {
    clients.push_back(std::make_unique<Client>(configFor(args.address)));
    while (!clients.back()->connect()) {
      if (std::chrono::steady_clock::now() >= connectUntil) {
        std::cerr << "tarnwick_latency_probe: cannot connect to " << args.address << "\n";
        return 1;
      }
    }
  }
  // A document of its own to read; a server that refuses the write (a
  // follower) still answers reads of a missing id.
  std::string readId = kDocumentId;
  try {
    clients[0]->insert(kCollection, nlohmann::json{{"probe", "latency"}}, kDocumentId, 0, "latency-probe");
    std::cout << "reads: " << kCollection << "/" << kDocumentId << "\n";
  } catch (const ClientError& e) {
    readId = kMissingId;
    std::cout << "reads: missing document " << kCollection << "/" << kMissingId << " (insert refused: " << e.what()
              << ")\n";
  }
  std::cout << "rateCallsPerSecond: " << args.rate << "\nsenders: " << args.senders << std::endl;

  open_loop::Options options;
  options.stallBoundUs = int64_t{args.stallBoundMs} * 1000;
  SteadyClock clock;
  std::cout << "scheduleStartMonotonicUs: " << clock.startMonotonicUs() << std::endl;
  open_loop::Schedule schedule(1'000'000 / args.rate, args.senders);
  std::atomic<bool> stop{false};
  const auto stopRequested = [&stop] { return stop.load(); };
  int64_t endUs = 0;
  {
    harness::WorkerThreads senders([&stop] { stop = true; });
    for (int i = 0; i < args.senders; ++i) {
      senders.start([&, i] {
        Client& client = *clients[static_cast<size_t>(i)];
        const auto read = [&] {
          try {
            (void)client.get(kCollection, readId);
            return true;
          } catch (const ClientError&) {
            return false;
          }
        };
        open_loop::runSender(schedule, i, clock, read, stopRequested);
      });
    }
    waitForStop(args.durationSeconds);
    endUs = clock.nowUs();
    stop = true;
    // The report goes out before the senders are joined: one may be waiting
    // out its call's deadline on a stopped server.
    const open_loop::Summary summary = open_loop::summarize(schedule.callsDueBy(endUs), endUs, options);
    std::cout << open_loop::reportLines(summary, options, args.timelinePath.empty());
    const open_loop::Judgement judgement = open_loop::judge(summary, int64_t{args.p99BoundMs} * 1000, options);
    static const char* const kKinds[] = {"withinBound", "serverTooSlow", "probeLate", "noEvidence"};
    std::cout << "p99BoundMs: " << args.p99BoundMs << "\njudgement: " << kKinds[static_cast<int>(judgement.kind)]
              << "\nfinding: " << judgement.line << std::endl;
    int status = 0;
    if (!args.timelinePath.empty()) {
      std::ofstream file(args.timelinePath);
      file << open_loop::timelineFile(summary);
      file.close();
      if (!file) {
        std::cerr << "tarnwick_latency_probe: cannot write the timeline to " << args.timelinePath << "\n";
        status = 1;
      }
    }
    senders.join();
    return status;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  for (const auto& arg : args) {
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
  }
  const auto parsed = parseArguments(args);
  if (const auto* problem = std::get_if<std::string>(&parsed)) {
    std::cerr << "tarnwick_latency_probe: " << *problem << "\n(tarnwick_latency_probe --help for the options)\n";
    return 2;
  }
  return harness::runGuarded("tarnwick_latency_probe", [&] { return runProbe(std::get<Arguments>(parsed)); });
}
