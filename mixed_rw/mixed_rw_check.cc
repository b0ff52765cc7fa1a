// mixed_rw_check: writers insert and readers fetch recently written documents
// in a closed loop for a fixed time while the server evicts; reports
// throughput, read errors by kind and latency percentiles against four criteria.
#include <iostream>
#include <mutex>
#include <random>
#include <vector>

#include "harness.h"
#include "mixed_rw/stats.h"

using harness::Client;
using mixed_rw::Counters;

namespace {

// Runs writers, readers and a memory sampler against a server at the same time, then judges the
// run by throughput, read latency and failed reads. Writers publish the id of each successful
// insert in a shared list, and readers pick their targets from it, so a read asks only for a
// document whose insert has returned. The threads meet in the atomic counters, the mutex-guarded
// id list and a stop flag that ends the loops. The totals behind the verdict are taken after the
// worker block has ended.
const char* const kCollection = "mixed";
constexpr size_t kRecentIdsLimit = 1000;

// Returns 1 for a negative docSize, before anything is sent to the server; a run that gets to the
// end returns the verdict's value. The shared state is declared ahead of the worker block because
// the thread lambdas capture it by reference and it must outlive them.
int run(int argc, char** argv) {
  const int durationSeconds = harness::intArgument(argc, argv, 1, 30, "durationSeconds");
  const int writerCount = harness::intArgument(argc, argv, 2, 3, "writerCount");
  const int readerCount = harness::intArgument(argc, argv, 3, 5, "readerCount");
  const int docSize = harness::intArgument(argc, argv, 4, 2048, "docSize");
  // docSize is cast to size_t for the padding below, where -1 would become the largest possible
  // length.
  if (docSize < 0) {
    std::cerr << argv[0] << ": argument 4 (docSize) must not be negative, got " << docSize << "\n";
    return 1;
  }

  harness::printBanner("tarnwick-database v1.7.0 load test — mixed read/write", 15,
                       {{"Server", harness::kServerAddress},
                        {"Duration", std::to_string(durationSeconds) + "s"},
                        {"Writers", std::to_string(writerCount)},
                        {"Readers", std::to_string(readerCount)},
                        {"Doc size", std::to_string(docSize) + " bytes"},
                        {"Memory cap", "32 MB (configured in server)"}});

  // The main client and each worker's own client are built from this one config, so they all run
  // under the same settings.
  const Client::Config config = harness::serverConfig(3000, 5, 50, 1000);
  // Used by the sampler during the run and by this function before and after it, never by writers
  // or readers, which open their own connections.
  Client client(config);
  harness::connectOrExit(client);
  harness::createCollectionOrExit(client, kCollection, "(collection mixed already exists, continuing)");

  Counters counters;
  std::mutex recentIdsMutex;
  harness::RecentIds recentIds(kRecentIdsLimit);  // guarded by recentIdsMutex
  const harness::SteadyTime runStart = harness::now();
  // Built once and only read afterwards, so the writers share it without a lock.
  const std::string padString(static_cast<size_t>(docSize), 'x');
  std::string samplerError;  // written by the sampler, read by main after the join

  auto writer = [&](int w) {
    Client own(config);
    // A writer that cannot connect ends without touching a counter; it shows only as lower insert
    // throughput. Readers do the same.
    if (!own.connect()) return;
    for (uint64_t s = 0; !counters.stopFlag; ++s) {
      // The worker number keeps ids distinct between writers, as in w2-17. The sequence also
      // advances after a failed insert, so no id is tried twice in a run.
      std::string id = "w" + std::to_string(w) + "-" + std::to_string(s);
      const nlohmann::json document = {{"worker", w}, {"seq", s}, {"pad", padString}};
      try {
        own.insert(kCollection, document, id, 0, "");
        counters.insertOk.fetch_add(1);
        std::lock_guard<std::mutex> lock(recentIdsMutex);
        // Must come after the insert has returned: published earlier, an id could be read before
        // its document exists and be counted as not found.
        recentIds.append(std::move(id));
      } catch (const std::exception&) {
        counters.insertFailed.fetch_add(1);
      }
    }
  };
  auto reader = [&](int r) {
    Client own(config);
    if (!own.connect()) return;
    // Adding r keeps the readers' seeds apart even where random_device yields the same value each
    // time.
    std::mt19937 engine(static_cast<uint32_t>(std::random_device{}() + static_cast<uint32_t>(r)));
    while (!counters.stopFlag) {
      std::optional<std::string> id;
      {
        // The lock covers only the pick. Held during the pause or the get, it would make writers
        // wait on a reader.
        std::lock_guard<std::mutex> lock(recentIdsMutex);
        id = recentIds.pick(engine);
      }
      if (!id) {
        // Nothing to read yet, as before the first insert; the short pause avoids spinning on the
        // mutex.
        harness::pauseMs(1);
        continue;
      }
      const harness::SteadyTime t0 = harness::now();
      try {
        const bool found = own.get(kCollection, *id).has_value();
        mixed_rw::recordLatency(counters, harness::nanosBetween(t0, harness::now()));
        // A missing document is a completed read, not an error: it adds to both notFoundCount and
        // readCount. Failed reads below add to neither.
        if (!found) counters.notFoundCount.fetch_add(1);
        counters.readCount.fetch_add(1);
      } catch (const std::exception& e) {
        // Failed reads are timed as well, so a call that ran into its deadline raises the
        // percentiles instead of vanishing from them.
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
  };
  auto sampler = [&] {
    harness::SteadyTime prevTime = harness::now();
    uint64_t prevInserts = 0, prevReads = 0;
    harness::sampleMemoryEvery500Ms(client, counters.stopFlag, harness::LastSample::kTake, samplerError, [&](auto& stats) {
      const harness::SteadyTime now = harness::now();
      const int64_t t = harness::nanosBetween(runStart, now) / 1000000;
      const uint64_t ins = counters.insertOk.load();
      const uint64_t rd = counters.readCount.load();
      const int64_t intervalMs = harness::nanosBetween(prevTime, now) / 1000000;
      uint64_t insertRate = 0, readRate = 0;
      // Two samples less than 1 ms apart would divide by zero, so their rates stay 0. Otherwise
      // 250 more inserts in 500 ms give 250 * 1000 / 500 = 500 per second; multiplying first keeps
      // the integer division from losing the fraction early.
      if (intervalMs >= 1) {
        insertRate = (ins - prevInserts) * 1000 / static_cast<uint64_t>(intervalMs);
        readRate = (rd - prevReads) * 1000 / static_cast<uint64_t>(intervalMs);
      }
      std::cout << "[t=" << harness::rightAligned(t, 5) << "ms] " << harness::pressureField(stats)
                << " inserts=" << harness::rightAligned(ins, 7) << " (" << harness::rightAligned(insertRate, 5)
                << "/s) reads=" << harness::rightAligned(rd, 7) << " (" << harness::rightAligned(readRate, 5)
                << "/s) not-found=" << counters.notFoundCount.load() << "\n"
                << std::flush;
      // All three move together, so the next rate divides a count by the very interval it was
      // gathered in.
      prevTime = now;
      prevInserts = ins;
      prevReads = rd;
    });
  };

  {
    // The callback raises the flag that the writer and reader loops test before each round, so a
    // call already under way finishes and is still counted.
    harness::WorkerThreads threads([&] { counters.stopFlag = true; });
    for (int w = 0; w < writerCount; ++w) threads.start(writer, w);
    for (int r = 0; r < readerCount; ++r) threads.start(reader, r);
    threads.start(sampler);
    harness::runFor(threads, durationSeconds);
  }
  // Taken after the block, so the time includes the workers' last calls, just as the counters do.
  const int64_t elapsedNs = harness::nanosBetween(runStart, harness::now());
  const int64_t runMs = elapsedNs / 1000000;

  const uint64_t p50 = mixed_rw::percentile(counters, 0.5);
  const uint64_t p99 = mixed_rw::percentile(counters, 0.99);
  const uint64_t insertOk = counters.insertOk.load();
  const uint64_t readCount = counters.readCount.load();
  const uint64_t notFound = counters.notFoundCount.load();
  uint64_t writerOpsPerSec = 0, readerOpsPerSec = 0;
  // Guarantees runMs is at least 1 for the divisions. They round down, and the criterion is
  // strict: over 30000 ms, 15029 inserts give 500 and fail, 15030 give 501 and pass.
  if (elapsedNs >= 1000000) {
    writerOpsPerSec = insertOk * 1000 / static_cast<uint64_t>(runMs);
    readerOpsPerSec = readCount * 1000 / static_cast<uint64_t>(runMs);
  }
  // Not-found reads and failed inserts are left out; those appear only in the printed figures.
  const uint64_t hard = counters.deadlineCount.load() + counters.resourceExhaustedCount.load() +
                        counters.otherErrorCount.load();
  // Slow or failed reads stay a FAIL even when the statistics fail.
  const bool violationSeen = hard != 0 || p99 > 999;
  if (!samplerError.empty()) harness::onFailedCall(violationSeen, "getMemoryStats", samplerError);
  const std::optional<Client::MemoryStats> finalStats = harness::memoryStatsOr(client, violationSeen);
  // The empty Probe is only a placeholder: its numbers are printed only when finalStats is set.
  const harness::Probe mixed = finalStats ? harness::probe(*finalStats, kCollection) : harness::Probe{};

  // The not-found share is taken of completed reads and rounds down, so 30 of 400 prints 7%; with
  // no reads it prints 0 rather than dividing by zero.
  std::cout << "\n=== Summary ===\n"
            << "Duration:                 " << runMs << "ms\n"
            << "\n-- Writers --\n"
            << "Successful inserts:       " << insertOk << " (" << writerOpsPerSec << " ops/s)\n"
            << "Failed inserts:           " << counters.insertFailed.load() << "\n"
            << "\n-- Readers --\n"
            << "Total reads:              " << readCount << " (" << readerOpsPerSec << " ops/s)\n"
            << "Not-found (cold miss):    " << notFound << " (" << (readCount == 0 ? 0 : notFound * 100 / readCount)
            << "%)\n"
            << "Hard failures:            " << hard << "\n"
            << "  RESOURCE_EXHAUSTED:     " << counters.resourceExhaustedCount.load() << "\n"
            << "  DEADLINE_EXCEEDED:      " << counters.deadlineCount.load() << "\n"
            << "  Other:                  " << counters.otherErrorCount.load() << "\n"
            << "Latency p50:              ~" << p50 << " ms\n"
            << "Latency p99:              ~" << p99 << " ms\n"
            << "\n-- Final state --\n";
  if (finalStats) {
    std::cout << "Pressure:                 " << harness::pressureSummary(*finalStats) << "\n"
              << "Live docs:                " << mixed.live << "\n"
              << "Evicted stubs:            " << mixed.evicted << "\n";
  } else {
    std::cout << "unknown: getMemoryStats failed\n";
  }

  harness::Criteria criteria("PASS criteria:");
  criteria.add("writer ops/s > 500:       ", writerOpsPerSec > 500, std::to_string(writerOpsPerSec));
  criteria.add("reader ops/s > 1000:      ", readerOpsPerSec > 1000, std::to_string(readerOpsPerSec));
  // The same limit as in violationSeen, in whole milliseconds: 999 passes and 1000 fails. Change
  // both together.
  criteria.add("reader p99 < 1000ms:      ", p99 <= 999, "~" + std::to_string(p99) + "ms");
  criteria.add("zero reader hard fails:   ", hard == 0, std::to_string(hard));
  return criteria.printWithVerdict("reads stay responsive while writes + eviction run", "see criteria above", 2);
}

}  // namespace

int main(int argc, char** argv) {
  return harness::runGuarded(argv[0], [&] { return run(argc, argv); });
}
