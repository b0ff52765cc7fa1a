// integrity_check: two writers insert deterministic documents past the
// server's memory cap, eviction is given time to settle, then every document
// is read back and compared byte for byte with a regenerated copy.
#include <atomic>
#include <iostream>
#include <vector>

#include "harness.h"
#include "integrity/content.h"

using harness::Client;
using integrity::makeContent;

namespace {

// Runs one integrity test in three phases and turns its counts into an exit status. The writers
// and the verifier derive a document's key and text from its index alone, so they agree without
// passing any data between them. The sampler uses the main client during phase 1, and the main
// thread takes it up again after the join. Phase 3 is reached only when no insert threw, and its
// counts decide the verdict.
const char* const kCollection = "integrity";

std::string idOf(int j) { return "integ-" + std::to_string(j); }

// Returns 0 on a pass and 2 when an insert threw or the verdict is FAIL. A failed connect or
// statistics call exits with status 1 inside the helpers, except for the final statistics once a
// loss or mismatch was seen.
int run(int argc, char** argv) {
  const int docCount = harness::intArgument(argc, argv, 1, 10000, "docCount");
  const int stabilizeSeconds = harness::intArgument(argc, argv, 2, 3, "stabilizeSeconds");

  harness::printBanner("tarnwick-database v1.7.0 load test — data integrity", 15,
                       {{"Server", harness::kServerAddress},
                        {"Docs", std::to_string(docCount)},
                        {"Doc content", "deterministic ~1.5 KB, includes id"},
                        {"Stabilize", std::to_string(stabilizeSeconds) + "s"},
                        {"Memory cap", "32 MB (configured in server)"}});

  // A 5000 ms deadline and up to 8 retries, with a backoff from 50 ms to at most 2000 ms. Both
  // writers build their own clients from this same configuration.
  const Client::Config config = harness::serverConfig(5000, 8, 50, 2000);
  Client client(config);
  harness::connectOrExit(client);
  harness::createCollectionOrExit(client, kCollection, "(collection integrity already exists, continuing)");

  // Phase 1: two writers and a pressure sampler.
  std::cout << "Phase 1: inserting " << docCount << " docs...\n";
  const harness::SteadyTime phase1Start = harness::now();
  std::atomic<uint64_t> insertedCount{0};
  std::atomic<uint64_t> failedCount{0};
  std::atomic<bool> samplerStop{false};
  std::atomic<bool> writersStop{false};  // only when a thread failed
  std::string samplerError;  // written by the sampler, read by main after the join

  // Inserts the half-open range [from, to) through a client of its own, because a Client belongs
  // to one thread. A throwing insert is counted and the loop goes on, so the total of failures is
  // known at the end.
  auto writer = [&](int from, int to) {
    Client own(config);
    if (!own.connect() || from >= to) return;
    for (int j = from; j < to && !writersStop; ++j) {
      const nlohmann::json document = {{"i", j}, {"content", makeContent(j)}};
      try {
        own.insert(kCollection, document, idOf(j), 0, "");
        insertedCount.fetch_add(1);
      } catch (const std::exception&) {
        failedCount.fetch_add(1);
      }
    }
  };
  // Borrows the main client, which is free because the main thread only waits in the joins while
  // this runs.
  auto sampler = [&] {
    harness::sampleMemoryEvery500Ms(client, samplerStop, harness::LastSample::kSkip, samplerError, [&](auto& stats) {
      std::cout << "  [t=" << harness::rightAligned(harness::elapsedMs(phase1Start), 5) << "ms] "
                << harness::pressureField(stats) << " inserted=" << harness::rightAligned(insertedCount.load(), 6)
                << "/" << docCount << " fails=" << failedCount.load() << "\n"
                << std::flush;
    });
  };

  {
    // The sampler starts before the writers and is told to stop only after they are joined, so its
    // lines cover the whole insert phase.
    harness::WorkerThreads sampling([&] { samplerStop = true; });
    sampling.start(sampler);
    harness::WorkerThreads writing([&] { writersStop = true; });
    // The halves meet without overlap: 10001 documents give [0, 5000) and [5000, 10001). With a
    // single document the first range is [0, 0) and that writer returns at once.
    writing.start(writer, 0, docCount / 2);
    writing.start(writer, docCount / 2, docCount);
    writing.join();
    samplerStop = true;
    sampling.join();
  }
  // Taken after both joins, so it can include the rest of the sampler's last 500 ms pause.
  const int64_t phase1Ms = harness::elapsedMs(phase1Start);
  if (!samplerError.empty()) harness::endOnFailedCall("getMemoryStats", samplerError);

  std::cout << "Phase 1 done: " << insertedCount.load() << " inserted, " << failedCount.load() << " failed, "
            << phase1Ms << "ms\n\n";
  // A document that was never stored would look like a lost one in phase 3, so the run stops here
  // without judging.
  if (failedCount.load() != 0) {
    std::cout.flush();
    std::cerr << "FAIL — phase 1 had insert failures; cannot assess integrity\n";
    return 2;
  }

  try {
    // Phase 2: let eviction settle, watching the collection.
    std::cout << "Phase 2: stabilizing for " << stabilizeSeconds << "s...\n";
    const harness::SteadyTime phase2Start = harness::now();
    if (stabilizeSeconds > 0) {
      // Two rounds a second: 3 seconds give 6 rounds. The cast comes before the doubling, so a
      // large argument cannot overflow an int.
      for (int64_t i = 0; i < 2 * static_cast<int64_t>(stabilizeSeconds); ++i) {
        harness::pauseMs(500);
        const Client::MemoryStats stats = client.getMemoryStats();
        const harness::Probe counts = harness::probe(stats, kCollection);
        std::cout << "  [t=" << harness::rightAligned(harness::elapsedMs(phase2Start), 5) << "ms] "
                  << harness::pressureField(stats) << " live=" << harness::rightAligned(counts.live, 6)
                  << " evicted=" << harness::rightAligned(counts.evicted, 6) << "\n"
                  << std::flush;
      }
    }
    std::cout << "\n";
  } catch (const std::exception& e) {
    harness::endOnFailedCall("getMemoryStats", e.what());
  }

  // Phase 3: read every document back and compare its content.
  std::cout << "Phase 3: verifying all " << docCount << " docs...\n";
  const harness::SteadyTime phase3Start = harness::now();
  uint64_t matchedCount = 0, mismatchCount = 0, notFoundCount = 0, readErrorCount = 0;
  // Only the first ten indexes of each kind are kept for the summary; the counters cover them all.
  std::vector<int> mismatchIds, notFoundIds;
  for (int j = 0; j < docCount; ++j) {
    try {
      const std::optional<nlohmann::json> document = client.get(kCollection, idOf(j));
      if (!document) {
        ++notFoundCount;
        if (notFoundIds.size() < 10) notFoundIds.push_back(j);
        continue;
      }
      // For index 7 this begins "doc-7-check-00007000-00007001-", so text belonging to another
      // document does not match.
      const std::string expected = makeContent(j);
      bool matched = false;
      // The const operator[] below requires the key to exist, hence the check first. A document
      // that is no object or lacks the key counts as a mismatch; content that is not a string
      // makes get_ref throw and counts as a read error.
      if (document->is_object() && document->contains("content")) {
        const std::string& content = (*document)["content"].get_ref<const std::string&>();
        matched = content.size() == expected.size() && content == expected;
      }
      if (matched) {
        ++matchedCount;
      } else {
        ++mismatchCount;
        if (mismatchIds.size() < 10) mismatchIds.push_back(j);
      }
    } catch (const std::exception&) {
      ++readErrorCount;
    }
    if (j != 0 && j % 1000 == 0) {
      std::cout << "  [t=" << harness::rightAligned(harness::elapsedMs(phase3Start), 5) << "ms] "
                << "verified=" << harness::rightAligned(j, 6) << "/" << docCount << " matched=" << matchedCount
                << " mismatch=" << mismatchCount << " not-found=" << notFoundCount << " errors=" << readErrorCount
                << "\n"
                << std::flush;
    }
  }
  const int64_t phase3Ms = harness::elapsedMs(phase3Start);

  std::cout << "\n=== Summary ===\n"
            << "Phase 1 (insert):     " << phase1Ms << "ms\n"
            << "Phase 3 (verify):     " << phase3Ms << "ms\n"
            << "Total docs:           " << docCount << "\n"
            << "  Matched content:    " << matchedCount << "\n"
            << "  Mismatched:         " << mismatchCount << "\n"
            << "  Not found:          " << notFoundCount << "\n"
            << "  Read errors:        " << readErrorCount << "\n";
  if (!mismatchIds.empty()) {
    std::cout << "\nFirst mismatches (ids): ";
    for (int j : mismatchIds) std::cout << idOf(j) << " ";
    std::cout << "\n";
  }
  if (!notFoundIds.empty()) {
    std::cout << "First not-found (ids): ";
    for (int j : notFoundIds) std::cout << idOf(j) << " ";
    std::cout << "\n";
  }

  // Lost or changed documents stay a FAIL even when the statistics fail now.
  const bool violationSeen = mismatchCount != 0 || notFoundCount != 0;
  // Read errors are not evidence of loss, so with those alone a failure here still ends the run
  // with status 1.
  const std::optional<Client::MemoryStats> finalStats = harness::memoryStatsOr(client, violationSeen);
  const harness::Probe finalCounts = finalStats ? harness::probe(*finalStats, kCollection) : harness::Probe{};
  if (!finalStats) {
    std::cout << "\nFinal state: unknown: getMemoryStats failed\n";
  } else {
    std::cout << "\nFinal state:\n"
              << "  Pressure:           " << harness::pressureSummary(*finalStats) << "\n"
              << "  Live docs:          " << finalCounts.live << "\n"
              << "  Evicted stubs:      " << finalCounts.evicted << "\n";
  }
  // Without statistics the counts are zero by default, so finalStats is tested first. The warning
  // leaves the verdict unchanged.
  if (finalStats && finalCounts.evicted == 0) {
    std::cout << "\nWARNING: no eviction stubs present — test may not have exercised "
              << "the evict-then-page-in path. Consider a tighter memory budget.\n";
  }

  // Read errors fail the run too, since a document that could not be read was not verified.
  const bool pass = readErrorCount == 0 && notFoundCount == 0 && mismatchCount == 0 &&
                    static_cast<int64_t>(matchedCount) == static_cast<int64_t>(docCount);
  return harness::Criteria::passFailVerdict(pass, "every doc retrieved with byte-exact content",
                                           "data lost or corrupted across eviction boundary", 2);
}

}  // namespace

int main(int argc, char** argv) {
  return harness::runGuarded(argv[0], [&] { return run(argc, argv); });
}
