// replica_eviction_check: replicates ~2 KB documents onto a follower too small
// to hold them, watches it evict, then reads every document back from it;
// PASS needs everything intact and eviction to have fired there.
#include <algorithm>
#include <iostream>

#include "harness.h"

using harness::Client;

namespace {

// Writes numbered, padded documents through the leader's client, samples memory pressure on both
// sides meanwhile, gives the follower time to settle, then reads each id back through the
// follower's client. Writes go only through the leader, so a document found on the follower got
// there by replication. Id and content are both derived from the document's index, which lets the
// read-back compute what to expect without keeping a list. The verdict combines the read-back
// counters with the follower's evicted count, taken after the reads.
const char* const kCollection = "replica_evict";

std::string idOf(int i) { return "repl-" + std::to_string(i); }

// A failed statistics call is reported and reads as zeros: the run only
// observes memory, it does not decide on it until the final probe.
Client::MemoryStats statsOrZero(Client& client, const char* side) {
  try {
    return client.getMemoryStats();
  } catch (const std::exception& e) {
    std::cout << "  getMemoryStats failed on " << side << ": " << e.what() << "\n";
    Client::MemoryStats zero;
    zero.pressureLevel = "unknown";
    return zero;
  }
}

bool seqEquals(const nlohmann::json& document, int i) {
  if (!document.contains("seq")) return false;
  const nlohmann::json& seq = document["seq"];
  // The unsigned case is tested first because is_number_integer() is also true for unsigned
  // values. A floating-point number such as 5.0 matches neither case and counts as different.
  if (seq.is_number_unsigned()) return static_cast<int32_t>(seq.get<uint64_t>()) == i;
  if (seq.is_number_integer()) return static_cast<int32_t>(seq.get<int64_t>()) == i;
  return false;
}

int run(int argc, char** argv) {
  const int docs = harness::intArgument(argc, argv, 1, 5000, "docs");
  const int stabilize = harness::intArgument(argc, argv, 2, 5, "stabilize");

  harness::printBanner("Replicated eviction test", 19,
                       {{"Leader (128 MB)", harness::kServerAddress},
                        {"Follower (16 MB)", harness::kFollowerAddress},
                        {"Docs", std::to_string(docs) + " x ~2 KB"},
                        {"Stabilize", std::to_string(stabilize) + "s"}});

  Client leader(harness::serverConfig(5000));
  harness::connectOrExit(leader, "leader connect failed");
  Client follower(harness::followerConfig(harness::serverConfig(5000)));
  harness::connectOrExit(follower, "follower connect failed");
  harness::createCollectionOnLeader(leader, kCollection);

  // Phase 1: insert on the leader, watching both sides' pressure.
  std::cout << "Phase 1: inserting " << docs << " docs on leader...\n";
  const harness::SteadyTime phase1Start = harness::now();
  // The padding makes up nearly all of a document's roughly 2 KB; seq and content add only a few
  // dozen bytes.
  const std::string pad(1900, 'x');
  int inserted = 0, insertFailed = 0;
  for (int i = 0; i < docs; ++i) {
    try {
      leader.insert(kCollection, {{"seq", i}, {"content", idOf(i)}, {"pad", pad}}, idOf(i), 0, "");
      ++inserted;
    } catch (const std::exception& e) {
      // A failed insert is counted and the loop goes on; only the first five are printed, so that
      // a dead leader does not flood the output. The verdict later compares against `inserted`,
      // not `docs`.
      ++insertFailed;
      if (insertFailed <= 5) std::cout << "  leader insert failed id=" << idOf(i) << " err=" << e.what() << "\n";
    }
    // Samples both sides after attempts 500, 1000 and so on, failed ones included. With fewer than
    // 500 documents this phase prints no pressure at all.
    if ((static_cast<int64_t>(i) + 1) % 500 == 0) {
      const Client::MemoryStats leaderStats = statsOrZero(leader, "leader");
      const Client::MemoryStats followerStats = statsOrZero(follower, "follower");
      std::cout << "  inserted " << (static_cast<int64_t>(i) + 1) << "  leader=" << leaderStats.pressurePercent << "% ("
                << leaderStats.pressureLevel << ")  follower=" << followerStats.pressurePercent << "% ("
                << followerStats.pressureLevel << ")\n"
                << std::flush;
    }
  }
  std::cout << "  insert done: " << inserted << "/" << docs << " in " << harness::elapsedMs(phase1Start) << "ms ("
            << insertFailed << " failed)\n\n";

  // Phase 2: watch the follower settle.
  std::cout << "Phase 2: waiting " << stabilize << "s for follower to stabilize...\n";
  // Two samples per second of waiting: stabilize = 5 gives 10 rounds, labelled t+0ms to t+4500ms.
  // The labels count pauses only, so time spent in the statistics calls is not in them. The
  // product is taken in 64 bits so a large argument cannot overflow, and zero or a negative value
  // skips the phase.
  for (int64_t k = 0; k < 2 * static_cast<int64_t>(stabilize); ++k) {
    const Client::MemoryStats stats = statsOrZero(follower, "follower");
    const harness::Probe counts = harness::probe(stats, kCollection);
    std::cout << "  [t+" << k * 500 << "ms] follower pressure=" << harness::pressureSummary(stats)
              << " live=" << counts.live << " evicted=" << counts.evicted << "\n"
              << std::flush;
    harness::pauseMs(500);
  }
  std::cout << "\n";

  // Phase 3: read everything back from the follower.
  std::cout << "Phase 3: reading all " << docs << " docs from follower...\n";
  const harness::SteadyTime phase3Start = harness::now();
  int found = 0, notFound = 0, readErrors = 0, matches = 0, mismatches = 0;
  for (int i = 0; i < docs; ++i) {
    // Each index ends in exactly one of readErrors, notFound, matches or mismatches, and found is
    // the sum of the last two. An exception is kept apart from an empty result, because only the
    // latter says that the follower answered without the document.
    std::optional<nlohmann::json> document;
    try {
      document = follower.get(kCollection, idOf(i));
    } catch (const std::exception& e) {
      ++readErrors;
      if (readErrors <= 5) std::cout << "  read error id=" << idOf(i) << " err=" << e.what() << "\n";
      continue;
    }
    if (!document) {
      ++notFound;
      if (notFound <= 5) std::cout << "  not-found id=" << idOf(i) << "\n";
      continue;
    }
    ++found;
    // The order of the tests matters: get_ref throws on a value that is not a string, and this
    // line is outside the try block. Looking up a missing member with [] on this non-const object
    // would also insert a null, so contains() goes first.
    const bool match = document->is_object() && document->contains("content") &&
                       (*document)["content"].is_string() &&
                       (*document)["content"].get_ref<const std::string&>() == idOf(i) && seqEquals(*document, i);
    if (match) {
      ++matches;
    } else {
      ++mismatches;
      if (mismatches <= 5) {
        // The body is cut to 240 because the padding would otherwise fill the screen.
        std::cout << "  mismatch id=" << idOf(i) << " body=" << harness::utf8Prefix(harness::compactJson(*document), 240) << "\n";
      }
    }
  }
  int64_t readMs = harness::elapsedMs(phase3Start);
  // A run shorter than a millisecond would make the rate below divide by zero.
  if (readMs == 0) readMs = 1;
  // Taken after the read-back, so the counts include whatever the reads themselves changed on the
  // follower.
  const Client::MemoryStats finalStats = statsOrZero(follower, "follower");
  const harness::Probe finalCounts = harness::probe(finalStats, kCollection);
  // A negative document count reads nothing; its rate is 0, not negative.
  const int64_t rate = static_cast<int64_t>(std::max(docs, 0)) * 1000 / readMs;

  std::cout << "\n=== Summary ===\n"
            << "Inserted on leader:       " << inserted << "/" << docs << "\n"
            << "Follower read results:\n"
            << "  Found:                  " << found << "\n"
            << "  Not found:              " << notFound << "\n"
            << "  Read errors:            " << readErrors << "\n"
            << "  Content matches:        " << matches << "\n"
            << "  Content mismatches:     " << mismatches << "\n"
            << "Final follower state:\n"
            << "  Live docs:              " << finalCounts.live << "\n"
            << "  Evicted stubs:          " << finalCounts.evicted << "\n"
            << "  Total accounted:        " << finalCounts.live + finalCounts.evicted << "\n"
            << "  Pressure level:         " << harness::pressureSummary(finalStats) << "\n"
            << "Read duration:            " << readMs << "ms (" << rate << " ops/s)\n\n";
  using harness::Criteria;
  // Data problems are judged before eviction, so a lost or altered document fails the run whether
  // or not memory ran short. Failed inserts alone do not fail it: with 4998 of 5000 inserted, 4998
  // found is enough, and the two missing ids only show up in notFound.
  if (mismatches > 0 || readErrors > 0 || found != inserted) {
    return Criteria::verdict("FAIL — found=" + std::to_string(found) + "/" + std::to_string(inserted) +
                                 " mismatches=" + std::to_string(mismatches) + " notFound=" + std::to_string(notFound) +
                                 " readErrors=" + std::to_string(readErrors),
                             1);
  }
  // Intact content is already established here; what remains is whether the follower evicted
  // anything.
  if (finalCounts.evicted > 0) {
    return Criteria::verdict("PASS — all " + std::to_string(inserted) + " docs replicated, eviction fired on follower (" +
                                 std::to_string(finalCounts.evicted) + " stubs), content intact via WAL-fallback",
                             0);
  }
  // Every inserted document came back, but without evictions the run says nothing about reading
  // evicted ones. It therefore gets its own code, 2, instead of a pass or a failure.
  return Criteria::verdict(
      "INCONCLUSIVE — follower had enough room; eviction never fired. Raise numDocs or lower follower cap.", 2);
}

}  // namespace

int main(int argc, char** argv) {
  return harness::runGuarded(argv[0], [&] { return run(argc, argv); });
}
