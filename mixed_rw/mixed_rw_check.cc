// mixed_rw_check: writers insert and readers fetch recently written documents
// in a closed loop for a fixed time while the server evicts; reports
// throughput, read errors by kind and latency percentiles against four criteria.
#include <iostream>
#include <mutex>
#include <random>
#include <vector>

#include "harness.h"
#include "labels.h"
#include "mixed_rw/stats.h"

using harness::Client;
using mixed_rw::Counters;

namespace {

const char* const kCollection = "mixed";
constexpr size_t kRecentIdsLimit = 1000;

struct Settings {
  int durationSeconds;
  int writerCount;
  int readerCount;
  // Length of the pad field alone. The document also carries worker and seq, so what is inserted
  // is a little larger, and 0 gives an empty pad.
  int docSize;
};

// What the load's threads share.
struct Load {
  // Needs docSize >= 0, which run checks first: the cast would turn a negative value into an
  // enormous length.
  Load(const Client::Config& config, int docSize) : config(config), padString(static_cast<size_t>(docSize), 'x') {}

  const Client::Config config;
  const std::string padString;
  // Zero point of both the sampler's timestamps and the run length, set when the Load is
  // constructed. run builds it after connecting and creating the collection, so setup time does
  // not lower the rates.
  const harness::SteadyTime start = harness::now();
  Counters counters;
  std::mutex recentIdsMutex;
  harness::RecentIds recentIds{kRecentIdsLimit};  // guarded by recentIdsMutex
};

// Each writer inserts one document after another over its own client until stopFlag is set. The
// thread number in the id keeps writers apart: writer 2 produces w2-0, w2-1 and so on. A failed
// connect ends the thread without touching a counter, so it shows only as a lower insert rate.
void writerLoop(Load& load, int w) {
  Client own(load.config);
  if (!own.connect()) return;
  for (uint64_t seq = 0; !load.counters.stopFlag; ++seq) {
    std::string id = "w" + std::to_string(w) + "-" + std::to_string(seq);
    const nlohmann::json document = {{"worker", w}, {"seq", seq}, {"pad", load.padString}};
    try {
      own.insert(kCollection, document, id, 0, "");
      load.counters.insertOk.fetch_add(1);
      // Only an id whose insert returned gets here, so readers are not sent after documents that
      // failed to be written. Taking the lock after the insert keeps a slow call from holding up
      // the other threads.
      std::lock_guard<std::mutex> lock(load.recentIdsMutex);
      load.recentIds.append(std::move(id));
    } catch (const std::exception&) {
      load.counters.insertFailed.fetch_add(1);
    }
  }
}

// Reads recently written ids, timing every read and sorting the failures.
void readerLoop(Load& load, int r) {
  Counters& counters = load.counters;
  Client own(load.config);
  if (!own.connect()) return;
  std::mt19937 engine(static_cast<uint32_t>(std::random_device{}() + static_cast<uint32_t>(r)));
  while (!counters.stopFlag) {
    std::optional<std::string> id;
    {
      // The picked id lives in a local string, so the lock is dropped before the read; holding it
      // through get would make the readers take turns and stall the writers.
      std::lock_guard<std::mutex> lock(load.recentIdsMutex);
      id = load.recentIds.pick(engine);
    }
    // There is nothing to pick until a first insert succeeds. The pause keeps idle readers from
    // spinning on the mutex, and the round counts as neither a read nor a latency.
    if (!id) {
      harness::pauseMs(1);
      continue;
    }
    const harness::SteadyTime t0 = harness::now();
    try {
      const bool found = own.get(kCollection, *id).has_value();
      mixed_rw::recordLatency(counters, harness::nanosBetween(t0, harness::now()));
      // A miss is an answered read: it raises notFoundCount as well as readCount and is no hard
      // failure, since the server evicts during the load.
      if (!found) counters.notFoundCount.fetch_add(1);
      counters.readCount.fetch_add(1);
    } catch (const std::exception& e) {
      // Failed reads enter the histogram too, so timeouts push the percentiles up, but they stay
      // out of readCount. The histogram's total is thus readCount plus the three error counters.
      mixed_rw::recordLatency(counters, harness::nanosBetween(t0, harness::now()));
      switch (mixed_rw::classifyReadFailure(e.what())) {
        case mixed_rw::ReadFailure::kResourceExhausted:
          counters.resourceExhaustedCount.fetch_add(1);
          break;
        case mixed_rw::ReadFailure::kDeadline:
          counters.deadlineCount.fetch_add(1);
          break;
        case mixed_rw::ReadFailure::kOther:
          counters.otherErrorCount.fetch_add(1);
          break;
      }
    }
  }
}

// Every 500 ms: the pressure and the insert and read rates since the last line.
void sampleRates(Load& load, Client& client, std::string& samplerError) {
  namespace shown = harness::labels::mixed_rw;
  const Counters& counters = load.counters;
  harness::SteadyTime prevTime = harness::now();
  uint64_t prevInserts = 0, prevReads = 0;
  harness::sampleMemoryEvery500Ms(client, counters.stopFlag, harness::LastSample::kTake, samplerError, [&](auto& stats) {
    const harness::SteadyTime now = harness::now();
    const int64_t t = harness::nanosBetween(load.start, now) / 1000000;
    const uint64_t ins = counters.insertOk.load();
    const uint64_t rd = counters.readCount.load();
    const int64_t intervalMs = harness::nanosBetween(prevTime, now) / 1000000;
    uint64_t insertRate = 0, readRate = 0;
    // Guards the division when two samples are less than a millisecond apart; the rates then print
    // as 0. Otherwise 150 inserts in 500 ms give 150 * 1000 / 500 = 300/s.
    if (intervalMs >= 1) {
      insertRate = (ins - prevInserts) * 1000 / static_cast<uint64_t>(intervalMs);
      readRate = (rd - prevReads) * 1000 / static_cast<uint64_t>(intervalMs);
    }
    std::cout << harness::labels::kSinceStart << harness::rightAligned(t, 5) << "ms] " << harness::pressureField(stats)
              << " " << shown::kInsertsSoFar << harness::rightAligned(ins, 7) << " ("
              << harness::rightAligned(insertRate, 5) << "/s) " << shown::kReadsSoFar << harness::rightAligned(rd, 7)
              << " (" << harness::rightAligned(readRate, 5) << "/s) not-found=" << counters.notFoundCount.load()
              << "\n"
              << std::flush;
    prevTime = now;
    prevInserts = ins;
    prevReads = rd;
  });
}

// Writers, readers of recently written ids and a rate sampler for the
// duration; returns the run's length in nanoseconds.
int64_t runLoad(Load& load, Client& client, const Settings& s, std::string& samplerError) {
  {
    // The inner block ends the thread group before the closing time is read. The threads hold
    // references to load, client and samplerError, so these must outlive the group; the callback
    // raises the stopFlag that the loops poll.
    harness::WorkerThreads threads([&] { load.counters.stopFlag = true; });
    for (int w = 0; w < s.writerCount; ++w) threads.start(writerLoop, std::ref(load), w);
    for (int r = 0; r < s.readerCount; ++r) threads.start(readerLoop, std::ref(load), r);
    threads.start(sampleRates, std::ref(load), std::ref(client), std::ref(samplerError));
    harness::runFor(threads, s.durationSeconds);
  }
  return harness::nanosBetween(load.start, harness::now());
}

// What the counters come to.
struct Outcome {
  int64_t runMs = 0;
  // Both percentiles are upper edges of 100 ms buckets. With 197 of 200 reads under 100 ms and
  // three between 100 and 199 ms, p99 looks for the 198th read and comes out as 200.
  uint64_t p50 = 0;
  uint64_t p99 = 0;
  uint64_t writerOpsPerSec = 0;
  uint64_t readerOpsPerSec = 0;
  uint64_t hardFailures = 0;
};

Outcome outcomeOf(const Counters& counters, int64_t elapsedNs) {
  Outcome o;
  o.runMs = elapsedNs / 1000000;
  o.p50 = mixed_rw::percentile(counters, 0.5);
  o.p99 = mixed_rw::percentile(counters, 0.99);
  // One full millisecond makes runMs nonzero for the divisions; a shorter run leaves both rates at
  // 0. 15300 inserts in 30000 ms give 510.
  if (elapsedNs >= 1000000) {
    o.writerOpsPerSec = counters.insertOk.load() * 1000 / static_cast<uint64_t>(o.runMs);
    o.readerOpsPerSec = counters.readCount.load() * 1000 / static_cast<uint64_t>(o.runMs);
  }
  o.hardFailures = counters.deadlineCount.load() + counters.resourceExhaustedCount.load() +
                   counters.otherErrorCount.load();
  return o;
}

void printSummary(const Counters& counters, const Outcome& o, const std::optional<Client::MemoryStats>& finalStats) {
  namespace shown = harness::labels::mixed_rw;
  const uint64_t readCount = counters.readCount.load();
  // Printed below also as a share of the answered reads, rounded down: 7 misses in 200 reads show
  // as 3%, and no reads at all as 0%.
  const uint64_t notFound = counters.notFoundCount.load();
  const harness::CollectionCounts mixed =
      finalStats ? harness::countsOf(*finalStats, kCollection) : harness::CollectionCounts{};
  std::cout << "\n=== Summary ===\n"
            << "Duration:                 " << o.runMs << "ms\n"
            << "\n-- Writers --\n"
            << shown::kInserts << counters.insertOk.load() << " (" << o.writerOpsPerSec << " ops/s)\n"
            << "Failed inserts:           " << counters.insertFailed.load() << "\n"
            << "\n-- Readers --\n"
            << shown::kReads << readCount << " (" << o.readerOpsPerSec << " ops/s)\n"
            << "Not-found (cold miss):    " << notFound << " (" << (readCount == 0 ? 0 : notFound * 100 / readCount)
            << "%)\n"
            << "Hard failures:            " << o.hardFailures << "\n"
            << "  RESOURCE_EXHAUSTED:     " << counters.resourceExhaustedCount.load() << "\n"
            << "  DEADLINE_EXCEEDED:      " << counters.deadlineCount.load() << "\n"
            << "  Other:                  " << counters.otherErrorCount.load() << "\n"
            << shown::kP50 << "~" << o.p50 << " ms\n"
            << shown::kP99 << "~" << o.p99 << " ms\n"
            << "\n-- Final state --\n";
  if (finalStats) {
    std::cout << "Pressure:                 " << harness::pressureSummary(*finalStats) << "\n"
              << "Live docs:                " << mixed.live << "\n"
              << shown::kEvictedStubs << mixed.evicted << "\n";
  } else {
    std::cout << "unknown: getMemoryStats failed\n";
  }
}

int judge(const Outcome& o) {
  harness::Criteria criteria("PASS criteria:");
  // The rates are already rounded down and the bounds are strict, so 500.9 inserts per second
  // arrives as 500 and fails, while 501 passes.
  criteria.add(harness::labels::mixed_rw::kWriterFloor, o.writerOpsPerSec > 500, std::to_string(o.writerOpsPerSec));
  criteria.add(harness::labels::mixed_rw::kReaderFloor, o.readerOpsPerSec > 1000, std::to_string(o.readerOpsPerSec));
  // p99 moves in steps of 100, so 900 passes and 1000 fails: the 99th-percentile read has to take
  // less than 900 ms. Without any read p99 is 0 and passes here, and the reader floor fails
  // instead.
  criteria.add(harness::labels::mixed_rw::kReadP99Bound, o.p99 <= 999, "~" + std::to_string(o.p99) + "ms");
  criteria.add("zero reader hard fails:   ", o.hardFailures == 0, std::to_string(o.hardFailures));
  return criteria.printWithVerdict("reads stay responsive while writes + eviction run", "see criteria above", 2);
}

int run(int argc, char** argv) {
  Settings s{};
  s.durationSeconds = harness::intArgument(argc, argv, 1, 30, "durationSeconds");
  s.writerCount = harness::intArgument(argc, argv, 2, 3, "writerCount");
  s.readerCount = harness::intArgument(argc, argv, 3, 5, "readerCount");
  s.docSize = harness::intArgument(argc, argv, 4, 2048, "docSize");
  if (s.docSize < 0) {
    std::cerr << argv[0] << ": argument 4 (docSize) must not be negative, got " << s.docSize << "\n";
    return 1;
  }

  harness::printBanner("tarnwick-database v1.7.0 load test — mixed read/write", 15,
                       {{"Server", harness::kServerAddress},
                        {"Duration", std::to_string(s.durationSeconds) + "s"},
                        {"Writers", std::to_string(s.writerCount)},
                        {"Readers", std::to_string(s.readerCount)},
                        {"Doc size", std::to_string(s.docSize) + " bytes"},
                        {"Memory cap", "32 MB (configured in server)"}});

  const Client::Config config = harness::serverConfig(3000, 5, 50, 1000);
  Client client(config);
  harness::connectOrExit(client);
  harness::createCollectionOrExit(client, kCollection, "(collection mixed already exists, continuing)");

  Load load(config, s.docSize);
  std::string samplerError;  // written by the sampler, read after the join
  // outcomeOf takes the counters by reference and reads them in its body, after runLoad has
  // returned, so it sees the final values whichever argument is evaluated first.
  const Outcome outcome = outcomeOf(load.counters, runLoad(load, client, s, samplerError));
  // Slow or failed reads stay a FAIL even when the statistics fail.
  const bool violationSeen = outcome.hardFailures != 0 || outcome.p99 > 999;
  if (!samplerError.empty()) harness::onFailedCall(violationSeen, "getMemoryStats", samplerError);
  const std::optional<Client::MemoryStats> finalStats = harness::memoryStatsOr(client, violationSeen);
  printSummary(load.counters, outcome, finalStats);
  return judge(outcome);
}

}  // namespace

int main(int argc, char** argv) {
  return harness::runGuarded(argv[0], [&] { return run(argc, argv); });
}
