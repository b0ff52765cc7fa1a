// replica_eviction_check: replicates ~2 KB documents onto a follower too small
// to hold them, watches it evict, then reads every document back from it;
// PASS needs everything intact and eviction to have fired there.
#include <algorithm>
#include <iostream>

#include "harness.h"
#include "labels.h"
#include "phases.h"

using harness::Client;

namespace {

// Takes one numbered series of documents through insert, a settling wait, read-back and a verdict,
// in that order. Ids and expected content are derived from the index, so the phases hand over only
// counts, in Inserted and ReadBackPhase. run connects both clients and creates the collection
// before the first phase, then gives the counts and one last follower probe to judge. Earlier
// statistics are only printed; of the memory figures, that last probe alone bears on the verdict.
// An insert or read that fails is counted and the loop goes on, so one bad document does not end
// the run.
const char* const kCollection = "replica_evict";

// Gives both the document's key and its content field, so the read-back knows what to expect from
// the index alone: 7 gives "repl-7" for both.
std::string idOf(int i) { return "repl-" + std::to_string(i); }

// A failed statistics call is reported and reads as zeros: the run only
// observes memory, it does not decide on it until the final probe.
Client::MemoryStats statsOrZero(Client& client, const char* side) {
  try {
    return client.getMemoryStats();
  } catch (const std::exception& e) {
    std::cout << "  getMemoryStats failed on " << side << ": " << e.what() << "\n";
    Client::MemoryStats zero;
    // A level of its own lets a printed line tell a failed call from a side that really is at
    // zero.
    zero.pressureLevel = "unknown";
    return zero;
  }
}

bool seqEquals(const nlohmann::json& document, int i) {
  // Looking up a missing key in a const nlohmann::json is undefined, so presence is tested first.
  if (!document.contains("seq")) return false;
  const nlohmann::json& seq = document["seq"];
  // nlohmann::json counts unsigned numbers as integers too, so the unsigned test comes first and
  // each value is fetched in the type it is held in. A parsed 42 takes this branch; 42.0 is a
  // float and matches neither.
  if (seq.is_number_unsigned()) return static_cast<int32_t>(seq.get<uint64_t>()) == i;
  if (seq.is_number_integer()) return static_cast<int32_t>(seq.get<int64_t>()) == i;
  return false;
}

struct Inserted {
  int inserted = 0;
  int failed = 0;
};

// found counts documents that came back whatever their content, so it equals matches plus
// mismatches. notFound stays apart from readErrors because judge fails the run on any read error,
// but on a missing document only through found.
struct ReadBackPhase {
  int found = 0;
  int notFound = 0;
  int readErrors = 0;
  int matches = 0;
  int mismatches = 0;
  int64_t ms = 1;  // at least 1, to divide by
};

// Phase 1: insert on the leader, watching both sides' pressure.
Inserted insertOnLeader(Client& leader, Client& follower, int docs) {
  std::cout << "Phase 1: inserting " << docs << " docs on leader...\n";
  const harness::SteadyTime start = harness::now();
  // These 1900 characters make up most of each document and bring it near the 2 KB the banner
  // states.
  const std::string pad(1900, 'x');
  Inserted result;
  for (int i = 0; i < docs; ++i) {
    try {
      leader.insert(kCollection, {{"seq", i}, {"content", idOf(i)}, {"pad", pad}}, idOf(i), 0, "");
      ++result.inserted;
    } catch (const std::exception& e) {
      ++result.failed;
      if (result.failed <= 5) std::cout << "  leader insert failed id=" << idOf(i) << " err=" << e.what() << "\n";
    }
    // Counts attempts, not successes: at i = 499 the line says 500 even if some of those inserts
    // failed. Runs of fewer than 500 documents print no such line.
    if ((static_cast<int64_t>(i) + 1) % 500 == 0) {
      const Client::MemoryStats leaderStats = statsOrZero(leader, "leader");
      const Client::MemoryStats followerStats = statsOrZero(follower, "follower");
      std::cout << "  inserted " << (static_cast<int64_t>(i) + 1) << "  leader=" << leaderStats.pressurePercent << "% ("
                << leaderStats.pressureLevel << ")  follower=" << followerStats.pressurePercent << "% ("
                << followerStats.pressureLevel << ")\n"
                << std::flush;
    }
  }
  std::cout << "  insert done: " << result.inserted << "/" << docs << " in " << harness::elapsedMs(start) << "ms ("
            << result.failed << " failed)\n\n";
  return result;
}

// Phase 2: watch the follower settle.
void watchFollowerSettle(Client& follower, int stabilize) {
  std::cout << "Phase 2: waiting " << stabilize << "s for follower to stabilize...\n";
  // Two polls a second: 5 seconds give k = 0 to 9, labelled 0 to 4500 ms. The label is computed,
  // not clocked, so it leaves out the time the statistics calls take. Widening before the
  // multiplication keeps a large argument from overflowing int, and zero or less skips the wait.
  for (int64_t k = 0; k < 2 * static_cast<int64_t>(stabilize); ++k) {
    const Client::MemoryStats stats = statsOrZero(follower, "follower");
    const harness::CollectionCounts counts = harness::countsOf(stats, kCollection);
    std::cout << "  " << harness::labels::kSinceSettling << k * 500 << "ms] follower pressure="
              << harness::pressureSummary(stats) << " " << harness::labels::kLive << counts.live << " "
              << harness::labels::kEvicted << counts.evicted << "\n"
              << std::flush;
    harness::pauseMs(500);
  }
  std::cout << "\n";
}

// Phase 3: read everything back from the follower.
ReadBackPhase readAllFromFollower(Client& follower, int docs) {
  std::cout << "Phase 3: reading all " << docs << " docs from follower...\n";
  const harness::SteadyTime start = harness::now();
  ReadBackPhase result;
  for (int i = 0; i < docs; ++i) {
    // Every index is asked for, even one whose insert failed, since Inserted keeps counts and no
    // ids. The predicate works out content and seq again from i and needs both to agree.
    const harness::ReadBackResult read = harness::readBack(follower, kCollection, idOf(i), [i](const nlohmann::json& document) {
      return harness::contentEquals(document, idOf(i)) && seqEquals(document, i);
    });
    switch (read.outcome) {
      case harness::ReadBack::kReadError:
        ++result.readErrors;
        if (result.readErrors <= 5) std::cout << "  read error id=" << idOf(i) << " err=" << read.error << "\n";
        break;
      case harness::ReadBack::kNotFound:
        ++result.notFound;
        if (result.notFound <= 5) std::cout << "  not-found id=" << idOf(i) << "\n";
        break;
      case harness::ReadBack::kMatched:
        ++result.found;
        ++result.matches;
        break;
      case harness::ReadBack::kMismatched:
        ++result.found;
        ++result.mismatches;
        if (result.mismatches <= 5) {
          std::cout << "  mismatch id=" << idOf(i)
                    << " body=" << harness::utf8Prefix(harness::compactJson(*read.document), 240) << "\n";
        }
        break;
    }
  }
  result.ms = std::max<int64_t>(harness::elapsedMs(start), 1);
  return result;
}

int judge(int docs, const Inserted& in, const ReadBackPhase& read, const Client::MemoryStats& finalStats) {
  namespace shown = harness::labels::replica_eviction;
  const harness::CollectionCounts finalCounts = harness::countsOf(finalStats, kCollection);
  // A negative document count reads nothing; its rate is 0, not negative.
  const int64_t rate = static_cast<int64_t>(std::max(docs, 0)) * 1000 / read.ms;

  std::cout << "\n=== Summary ===\n"
            << "Inserted on leader:       " << in.inserted << "/" << docs << "\n"
            << "Follower read results:\n"
            << "  Found:                  " << read.found << "\n"
            << "  Not found:              " << read.notFound << "\n"
            << "  Read errors:            " << read.readErrors << "\n"
            << "  Content matches:        " << read.matches << "\n"
            << "  Content mismatches:     " << read.mismatches << "\n"
            << "Final follower state:\n"
            << "  Live docs:              " << finalCounts.live << "\n"
            << shown::kEvictedStubs << finalCounts.evicted << "\n"
            << "  Total accounted:        " << finalCounts.live + finalCounts.evicted << "\n"
            << "  Pressure level:         " << harness::pressureSummary(finalStats) << "\n"
            << shown::kReadDuration << read.ms << "ms (" << rate << " ops/s)\n\n";
  using harness::Criteria;
  // found is held against the inserts that succeeded, not against docs: with 5000 docs and 3
  // failed inserts, 4997 found and 3 not found get past this test. The inequality works both ways,
  // so a document that was stored although its insert threw makes found too high and fails the run
  // as well.
  if (read.mismatches > 0 || read.readErrors > 0 || read.found != in.inserted) {
    return Criteria::verdict("FAIL — found=" + std::to_string(read.found) + "/" + std::to_string(in.inserted) +
                                 " mismatches=" + std::to_string(read.mismatches) +
                                 " notFound=" + std::to_string(read.notFound) +
                                 " readErrors=" + std::to_string(read.readErrors),
                             1);
  }
  // Reached only with the content intact, so what is left to ask is whether the follower had to
  // evict at all. Without that the run has not exercised eviction, and it ends with 2 instead of
  // 0.
  if (finalCounts.evicted > 0) {
    return Criteria::verdict("PASS — all " + std::to_string(in.inserted) + " docs replicated, eviction fired on follower (" +
                                 std::to_string(finalCounts.evicted) + " stubs), content intact via WAL-fallback",
                             0);
  }
  return Criteria::verdict(
      "INCONCLUSIVE — follower had enough room; eviction never fired. Raise numDocs or lower follower cap.", 2);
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

  const Inserted inserted = insertOnLeader(leader, follower, docs);
  watchFollowerSettle(follower, stabilize);
  const ReadBackPhase read = readAllFromFollower(follower, docs);
  // The probe is an argument, so it is taken after the last read and before judge prints anything;
  // a failure message from it appears above the summary.
  return judge(docs, inserted, read, statsOrZero(follower, "follower"));
}

}  // namespace

int main(int argc, char** argv) {
  return harness::runGuarded(argv[0], [&] { return run(argc, argv); });
}
