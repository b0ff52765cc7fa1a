// replication_check: inserts numbered documents on the leader, polls the
// follower until it holds them all or the cycles run out, then verifies every
// document's content on the follower.
#include <iostream>

#include "harness.h"

using harness::Client;

namespace {

// Inserts small numbered documents through the leader's client, then repeatedly counts how many of
// their ids the follower returns, until that count reaches the number of successful inserts or the
// cycles are used up. A separate last pass compares contents, also after a timeout, so that slow
// replication can be told from damaged data. The number of successful inserts, not of requested
// documents, is the target for both the polling and the verdict.
const char* const kCollection = "replica_test";

std::string idOf(int i) { return "r" + std::to_string(i); }
// Differs from the id, "repl-7" against "r7", and can be recomputed from the index when verifying.
std::string makeContent(int i) { return "repl-" + std::to_string(i); }

int run(int argc, char** argv) {
  const int docs = harness::intArgument(argc, argv, 1, 1000, "docs");
  const int maxWait = harness::intArgument(argc, argv, 2, 30, "maxWait");

  harness::printBanner("tarnwick-database v1.7.0 replication sanity check", 15,
                       {{"Leader", harness::kServerAddress},
                        {"Follower", harness::kFollowerAddress},
                        {"Docs", std::to_string(docs)},
                        {"Max wait", std::to_string(maxWait) + "s"}});

  Client leader(harness::serverConfig(3000));
  harness::connectOrExit(leader, "leader connect failed at " + harness::kServerAddress);
  Client follower(harness::followerConfig(harness::serverConfig(3000)));
  harness::connectOrExit(follower, "follower connect failed at " + harness::kFollowerAddress);
  harness::createCollectionOnLeader(leader, kCollection);

  // Phase 1: insert on the leader.
  std::cout << "Phase 1: inserting " << docs << " docs on leader...\n";
  const harness::SteadyTime phase1Start = harness::now();
  int inserted = 0, failed = 0;
  for (int i = 0; i < docs; ++i) {
    try {
      leader.insert(kCollection, {{"seq", i}, {"content", makeContent(i)}}, idOf(i), 0, "");
      ++inserted;
    } catch (const std::exception& e) {
      ++failed;
      if (failed <= 5) std::cout << "  insert failed on leader: id=" << idOf(i) << " err=" << e.what() << "\n";
    }
  }
  std::cout << "  inserted " << inserted << "/" << docs << " in " << harness::elapsedMs(phase1Start) << "ms ("
            << failed << " failed)\n\n";
  // With nothing inserted the polling below would succeed at once, since 0 <= 0, and report a
  // catch-up that never took place.
  if (inserted == 0) {
    std::cout.flush();
    std::cerr << "zero successful inserts on leader — cannot test replication\n";
    return 1;
  }

  // Phase 2: poll the follower; the limit is counted in cycles, not clocked.
  std::cout << "Phase 2: polling follower every 200ms for catch-up...\n" << std::flush;
  const harness::SteadyTime phase2Start = harness::now();
  // Five pauses of 200 ms make a second, so maxWait = 30 allows 150 cycles. Reading the documents
  // takes time on top, so the real wait can be longer than maxWait.
  const int64_t cycles = static_cast<int64_t>(maxWait) * 5;
  bool caughtUp = true;
  int64_t catchupMs = 0;
  // No count can equal -1, so the first cycle prints its progress line even when the follower has
  // nothing yet.
  int lastSeen = -1;
  for (int64_t cycle = 0;; ++cycle) {
    // Tested before the reads, so a maxWait of 0 gives up without polling once.
    if (cycle >= cycles) {
      std::cout << "  did NOT fully catch up within " << maxWait << "s\n";
      caughtUp = false;
      catchupMs = 0;
      break;
    }
    // Counted afresh over all ids in each cycle. A read that throws counts as not there yet and is
    // tried again in the next cycle; contents are not looked at until phase 3.
    int seen = 0;
    for (int i = 0; i < docs; ++i) {
      try {
        if (follower.get(kCollection, idOf(i))) ++seen;
      } catch (...) {
      }
    }
    // Taken after the sweep, so the reported catch-up time includes the reads that confirmed it.
    const int64_t t = harness::elapsedMs(phase2Start);
    if (seen != lastSeen) {
      lastSeen = seen;
      std::cout << "  [t=" << t << "ms] follower has " << seen << "/" << docs << " docs\n" << std::flush;
    }
    // lastSeen equals this cycle's count by now. With 998 of 1000 inserts successful, 998 is
    // enough; waiting for `docs` would run into the limit.
    if (inserted <= lastSeen) {
      catchupMs = t;
      break;
    }
    harness::pauseMs(200);
  }

  // Phase 3: verify content on the follower.
  std::cout << "\nPhase 3: content integrity verification on follower...\n";
  int finalFound = 0, matches = 0, mismatches = 0, printedMismatches = 0;
  for (int i = 0; i < docs; ++i) {
    std::optional<nlohmann::json> document;
    try {
      document = follower.get(kCollection, idOf(i));
    } catch (...) {
      // A failed read is not a mismatch. It leaves finalFound short of `inserted`, which rules out
      // a pass.
      continue;
    }
    if (!document) continue;
    ++finalFound;
    const std::string expected = makeContent(i);
    // The type tests guard get_ref, which throws on anything but a string and would do so outside
    // the try block. Only content is compared, not seq.
    const bool match = document->is_object() && document->contains("content") && (*document)["content"].is_string() &&
                       (*document)["content"].get_ref<const std::string&>() == expected;
    if (match) {
      ++matches;
    } else {
      ++mismatches;
      if (printedMismatches < 5) {
        std::cout << "  mismatch: id=" << idOf(i) << " body=" << harness::compactJson(*document) << "\n";
        ++printedMismatches;
      }
    }
  }

  std::cout << "\n=== Summary ===\n"
            << "Inserted on leader:     " << inserted << "/" << docs << "\n"
            << "Insert failures:        " << failed << "\n"
            << "Seen on follower:       " << finalFound << "\n"
            << "Content matches:        " << matches << "\n"
            << "Content mismatches:     " << mismatches << "\n"
            << "Catch-up time:          " << (caughtUp ? std::to_string(catchupMs) + "ms" : "NOT REACHED") << "\n\n";
  using harness::Criteria;
  // All three conditions are needed: if the follower completes its set only after polling gave up,
  // finalFound matches but the run is still not a pass.
  if (mismatches == 0 && finalFound == inserted && caughtUp) {
    return Criteria::verdict("PASS — all " + std::to_string(inserted) + " docs replicated in " +
                                 std::to_string(catchupMs) + "ms, zero corruption",
                             0);
  }
  // What did arrive is correct, but some is missing or came late: 990 of 1000 found without a
  // mismatch ends here with 2.
  if (finalFound > 0 && mismatches == 0) {
    return Criteria::verdict("PARTIAL — " + std::to_string(finalFound) + "/" + std::to_string(inserted) +
                                 " replicated, no corruption (replication functional but slow)",
                             2);
  }
  // Reached when the follower returned nothing at all or when at least one document differs,
  // however many others match.
  return Criteria::verdict(
      "FAIL — finalFound=" + std::to_string(finalFound) + " mismatches=" + std::to_string(mismatches), 1);
}

}  // namespace

int main(int argc, char** argv) {
  return harness::runGuarded(argv[0], [&] { return run(argc, argv); });
}
