// integrity_check: two writers insert deterministic documents past the
// server's memory cap, eviction is given time to settle, then every document
// is read back and compared byte for byte with a regenerated copy.
#include <atomic>
#include <iostream>
#include <vector>

#include "harness.h"
#include "integrity/content.h"
#include "labels.h"
#include "phases.h"

using harness::Client;
using integrity::makeContent;
namespace shown = harness::labels::integrity;

namespace {

// One name for all phases: the writers fill this collection, stabilize and printFinalState look
// its counts up by exact name, and verifyAll reads from it.
const char* const kCollection = "integrity";

// Writers and verifier both derive the id from the index, so no list of written ids is kept: index
// 7 is "integ-7" in both phases. Changing the form here changes both sides together.
std::string idOf(int j) { return "integ-" + std::to_string(j); }

// Outcome of phase 1. The time is taken after the sampler is joined too, so it can include the
// rest of a 500 ms sampling pause after the last insert.
struct Inserted {
  uint64_t inserted = 0;
  uint64_t failed = 0;
  int64_t ms = 0;
};

// Outcome of phase 3: each index from 0 up to docCount is counted once in the tally.
struct Verified {
  harness::Verification tally;
  int64_t ms = 0;
};

// Phase 1: two writers and a pressure sampler.
Inserted insertAll(Client& client, const Client::Config& config, int docCount) {
  std::cout << "Phase 1: inserting " << docCount << " docs...\n";
  const harness::SteadyTime start = harness::now();
  std::atomic<uint64_t> insertedCount{0};
  std::atomic<uint64_t> failedCount{0};
  std::atomic<bool> samplerStop{false};
  std::atomic<bool> writersStop{false};  // only when a thread failed
  std::string samplerError;  // written by the sampler, read by main after the join

  auto writer = [&](int from, int to) {
    // Each writer opens its own connection, since a Client belongs to one thread; the shared
    // `client` is left to the sampler while main waits in join.
    Client own(config);
    // An empty range ends the writer at once: with docCount 1 the first writer gets 0 to 0. A
    // writer that cannot connect also returns here, and its documents enter neither count.
    if (!own.connect() || from >= to) return;
    for (int j = from; j < to && !writersStop; ++j) {
      const nlohmann::json document = {{"i", j}, {"content", makeContent(j)}};
      try {
        own.insert(kCollection, document, idOf(j), 0, "");
        insertedCount.fetch_add(1);
      } catch (const std::exception&) {
        // A failed insert is counted and the writer goes on to the next index; run later ends with
        // status 2 if this count is not zero.
        failedCount.fetch_add(1);
      }
    }
  };
  auto sampler = [&] {
    harness::sampleMemoryEvery500Ms(client, samplerStop, harness::LastSample::kSkip, samplerError, [&](auto& stats) {
      std::cout << "  " << harness::labels::kSinceStart << harness::rightAligned(harness::elapsedMs(start), 5) << "ms] "
                << harness::pressureField(stats) << " " << harness::labels::kInserted
                << harness::rightAligned(insertedCount.load(), 6) << "/" << docCount << " fails=" << failedCount.load()
                << "\n"
                << std::flush;
    });
  };

  {
    // The sampler and the writers are separate groups with separate stop flags, so the writers can
    // be joined while progress lines keep coming.
    harness::WorkerThreads sampling([&] { samplerStop = true; });
    sampling.start(sampler);
    harness::WorkerThreads writing([&] { writersStop = true; });
    // Half-open ranges that meet without overlap; an odd count gives the second writer one more: 5
    // documents split into 0 to 2 and 2 to 5.
    writing.start(writer, 0, docCount / 2);
    writing.start(writer, docCount / 2, docCount);
    writing.join();
    // Must be set before the join, because the sampler loops until it sees this flag.
    samplerStop = true;
    sampling.join();
  }
  // Read only after both joins, when no thread can change the counters or the error text any more.
  const Inserted result{insertedCount.load(), failedCount.load(), harness::elapsedMs(start)};
  if (!samplerError.empty()) harness::endOnFailedCall("getMemoryStats", samplerError);

  std::cout << shown::kInsertDone << result.inserted << " inserted, " << result.failed << " failed, " << result.ms
            << "ms\n\n";
  return result;
}

// Phase 2: let eviction settle, watching the collection.
void stabilize(Client& client, int stabilizeSeconds) {
  try {
    std::cout << "Phase 2: stabilizing for " << stabilizeSeconds << "s...\n";
    const harness::SteadyTime start = harness::now();
    if (stabilizeSeconds > 0) {
      // Two samples a second: 3 seconds give 6 rounds. The cast comes before the doubling, so a
      // large argument cannot overflow int. The calls' own time is added to the pauses, so the
      // phase lasts somewhat longer than asked.
      for (int64_t i = 0; i < 2 * static_cast<int64_t>(stabilizeSeconds); ++i) {
        harness::pauseMs(500);
        const Client::MemoryStats stats = client.getMemoryStats();
        const harness::CollectionCounts counts = harness::countsOf(stats, kCollection);
        std::cout << "  " << harness::labels::kSinceStart << harness::rightAligned(harness::elapsedMs(start), 5)
                  << "ms] " << harness::pressureField(stats) << " " << harness::labels::kLive
                  << harness::rightAligned(counts.live, 6) << " " << harness::labels::kEvicted
                  << harness::rightAligned(counts.evicted, 6) << "\n"
                  << std::flush;
      }
    }
    std::cout << "\n";
  } catch (const std::exception& e) {
    // No document has been checked yet, so there is no violation to preserve and the run simply
    // ends with status 1.
    harness::endOnFailedCall("getMemoryStats", e.what());
  }
}

// Phase 3: read every document back and compare its content.
Verified verifyAll(Client& client, int docCount) {
  std::cout << "Phase 3: verifying all " << docCount << " docs...\n";
  const harness::SteadyTime start = harness::now();
  Verified result;
  for (int j = 0; j < docCount; ++j) {
    // The expected content is regenerated from the index. Content that is missing counts as a
    // mismatch, while content that is not text throws inside the comparison and becomes a read
    // error.
    const harness::ReadBack outcome =
        harness::readBack(client, kCollection, idOf(j), [j](const nlohmann::json& document) {
          return harness::contentTextEquals(document, makeContent(j));
        }).outcome;
    result.tally.count(outcome, idOf(j));
    // A missing document skips the progress line as well: if index 2000 is not found, no line
    // appears for it.
    if (outcome == harness::ReadBack::kNotFound) continue;
    // The position shown is the index, and the tally already includes it: at 1000, 1001 documents
    // have been counted. With 10000 documents the last line is at 9000.
    if (j != 0 && j % 1000 == 0) {
      std::cout << result.tally.progressLine(harness::elapsedMs(start), 5, j, 6, docCount) << std::flush;
    }
  }
  result.ms = harness::elapsedMs(start);
  return result;
}

void printSummary(int docCount, const Inserted& inserted, const Verified& verified) {
  const harness::Verification& tally = verified.tally;
  std::cout << "\n=== Summary ===\n"
            << shown::kInsertMs << inserted.ms << "ms\n"
            << shown::kVerifyMs << verified.ms << "ms\n"
            << "Total docs:           " << docCount << "\n"
            << "  Matched content:    " << tally.matched << "\n"
            << "  Mismatched:         " << tally.mismatched << "\n"
            << "  Not found:          " << tally.notFound << "\n"
            << "  Read errors:        " << tally.readErrors << "\n";
  // The counts above are complete, but the id lists stop at ten.
  if (!tally.firstMismatched.empty()) {
    std::cout << "\nFirst mismatches (ids): ";
    for (const std::string& id : tally.firstMismatched) std::cout << id << " ";
    std::cout << "\n";
  }
  if (!tally.firstNotFound.empty()) {
    std::cout << "First not-found (ids): ";
    for (const std::string& id : tally.firstNotFound) std::cout << id << " ";
    std::cout << "\n";
  }
}

// The collection at the end; lost or changed documents stay a FAIL even when
// the statistics fail now.
void printFinalState(Client& client, const harness::Verification& tally) {
  // Read errors are not evidence of loss: if they are the only trouble and the statistics fail
  // too, the next call ends the run with status 1 instead of returning.
  const bool violationSeen = tally.mismatched != 0 || tally.notFound != 0;
  const std::optional<Client::MemoryStats> finalStats = harness::memoryStatsOr(client, violationSeen);
  const harness::CollectionCounts finalCounts =
      finalStats ? harness::countsOf(*finalStats, kCollection) : harness::CollectionCounts{};
  if (!finalStats) {
    std::cout << "\nFinal state: unknown: getMemoryStats failed\n";
  } else {
    std::cout << "\nFinal state:\n"
              << "  Pressure:           " << harness::pressureSummary(*finalStats) << "\n"
              << "  Live docs:          " << finalCounts.live << "\n"
              << shown::kEvictedStubs << finalCounts.evicted << "\n";
  }
  // Only a warning; the verdict does not depend on it. Without statistics the zero count is a
  // placeholder, hence the test of finalStats first.
  if (finalStats && finalCounts.evicted == 0) {
    std::cout << "\nWARNING: no eviction stubs present — test may not have exercised "
              << "the evict-then-page-in path. Consider a tighter memory budget.\n";
  }
}

// Runs the phases in order, each relying on the one before. Returns 0 on a pass and 2 when inserts
// failed or the verdict is FAIL; a failed connection or statistics call exits with 1 from inside
// the helpers.
int run(int argc, char** argv) {
  const int docCount = harness::intArgument(argc, argv, 1, 10000, "docCount");
  const int stabilizeSeconds = harness::intArgument(argc, argv, 2, 3, "stabilizeSeconds");

  harness::printBanner("tarnwick-database v1.7.0 load test — data integrity", 15,
                       {{"Server", harness::kServerAddress},
                        {"Docs", std::to_string(docCount)},
                        {"Doc content", "deterministic ~1.5 KB, includes id"},
                        {"Stabilize", std::to_string(stabilizeSeconds) + "s"},
                        {"Memory cap", "32 MB (configured in server)"}});

  // Shared by this client and both writers: a 5000 ms timeout, at most 8 retries, and a backoff
  // set to 50 ms with a 2000 ms maximum.
  const Client::Config config = harness::serverConfig(5000, 8, 50, 2000);
  Client client(config);
  harness::connectOrExit(client);
  harness::createCollectionOrExit(client, kCollection, "(collection integrity already exists, continuing)");

  const Inserted inserted = insertAll(client, config, docCount);
  // A document that was never stored would look the same as a lost one in phase 3, so a single
  // failed insert stops the run before any verdict.
  if (inserted.failed != 0) {
    std::cout.flush();
    std::cerr << harness::labels::kEarlyFail << "phase 1 had insert failures; cannot assess integrity\n";
    return 2;
  }
  stabilize(client, stabilizeSeconds);
  const Verified verified = verifyAll(client, docCount);
  printSummary(docCount, inserted, verified);
  printFinalState(client, verified.tally);

  const harness::Verification& tally = verified.tally;
  // The last comparison is signed on both sides, so a negative docCount, for which no loop runs
  // and matched stays 0, does not pass.
  const bool pass = tally.readErrors == 0 && tally.notFound == 0 && tally.mismatched == 0 &&
                    static_cast<int64_t>(tally.matched) == static_cast<int64_t>(docCount);
  return harness::Criteria::passFailVerdict(pass, "every doc retrieved with byte-exact content",
                                           "data lost or corrupted across eviction boundary", 2);
}

}  // namespace

int main(int argc, char** argv) {
  return harness::runGuarded(argv[0], [&] { return run(argc, argv); });
}
