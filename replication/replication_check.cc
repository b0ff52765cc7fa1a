// replication_check: inserts numbered documents on the leader, polls the
// follower until it holds them all or the cycles run out, then verifies every
// document's content on the follower.
#include <iostream>

#include "harness.h"
#include "labels.h"
#include "phases.h"

using harness::Client;

namespace {

// Checks that what the leader accepted turns up on the follower with the right content and within
// a bounded number of polls. Ids and content come from the index, so the phases share only counts:
// the successes of insertOnLeader set the target for awaitFollower and are later compared in judge
// with what verifyOnFollower found. Presence alone ends the wait; content is compared in a
// separate pass afterwards. That pass also runs when the wait gave up, which lets judge tell a
// slow follower from a corrupted one.
const char* const kCollection = "replica_test";

std::string idOf(int i) { return "r" + std::to_string(i); }
// Called with the same index when inserting and when verifying, so a change here alters both sides
// together. Document 7 has the id "r7" and the content "repl-7".
std::string makeContent(int i) { return "repl-" + std::to_string(i); }

namespace shown = harness::labels::replication;

struct Inserted {
  int inserted = 0;
  int failed = 0;
};

// ms is set only by the poll that succeeds, so it has a meaning only while caughtUp is true; judge
// prints NOT REACHED otherwise.
struct CatchUp {
  bool caughtUp = true;
  int64_t ms = 0;
};

// Missing documents and read errors have no field here; both show only as found falling short of
// the inserts.
struct Verified {
  int found = 0;
  int matches = 0;
  int mismatches = 0;
};

// Phase 1: insert on the leader.
Inserted insertOnLeader(Client& leader, int docs) {
  std::cout << "Phase 1: inserting " << docs << " docs on leader...\n";
  const harness::SteadyTime start = harness::now();
  Inserted result;
  for (int i = 0; i < docs; ++i) {
    try {
      leader.insert(kCollection, {{"seq", i}, {"content", makeContent(i)}}, idOf(i), 0, "");
      ++result.inserted;
    } catch (const std::exception& e) {
      ++result.failed;
      if (result.failed <= 5) std::cout << "  insert failed on leader: id=" << idOf(i) << " err=" << e.what() << "\n";
    }
  }
  std::cout << shown::kInsertedOnLeader << result.inserted << "/" << docs << shown::kInsertedIn
            << harness::elapsedMs(start) << "ms (" << result.failed << " failed)\n\n";
  return result;
}

// Phase 2: poll the follower until it holds as many documents as the leader
// took; the limit is counted in polls (maxWait x 5), not clocked.
CatchUp awaitFollower(Client& follower, int docs, int inserted, int maxWait) {
  std::cout << "Phase 2: polling follower every 200ms for catch-up...\n" << std::flush;
  CatchUp result;
  // Starts below any real count, so the first poll prints a line even when the follower holds
  // nothing yet.
  int lastSeen = -1;
  // A maxWait of 30 allows 150 polls, nominally 30 s at 200 ms each. Each poll looks up all the
  // ids, so the real time can be longer. The cast comes before the multiplication so that a large
  // argument cannot overflow int.
  result.caughtUp = harness::waitForFollower(
      harness::FollowerWait::polls(static_cast<int64_t>(maxWait) * 5), [&](harness::SteadyTime start) {
        int seen = 0;
        for (int i = 0; i < docs; ++i) {
          if (harness::isPresent(follower, kCollection, idOf(i))) ++seen;
        }
        // Read after the scan, so the reported catch-up time includes the lookups of the final
        // poll.
        const int64_t t = harness::elapsedMs(start);
        if (seen != lastSeen) {
          lastSeen = seen;
          std::cout << "  " << harness::labels::kSinceStart << t << "ms] " << shown::kFollowerHas << seen << "/" << docs
                    << " docs\n"
                    << std::flush;
        }
        // lastSeen equals seen by now. The target is the successful inserts, not docs: with 990 of
        // 1000 inserted, the wait ends once 990 are seen.
        if (inserted > lastSeen) return false;
        result.ms = t;
        return true;
      });
  if (!result.caughtUp) std::cout << "  did NOT fully catch up within " << maxWait << "s\n";
  return result;
}

// Phase 3: verify content on the follower.
Verified verifyOnFollower(Client& follower, int docs) {
  std::cout << "\nPhase 3: content integrity verification on follower...\n";
  Verified result;
  for (int i = 0; i < docs; ++i) {
    const harness::ReadBackResult read = harness::readBack(follower, kCollection, idOf(i), [i](const nlohmann::json& document) {
      return harness::contentEquals(document, makeContent(i));
    });
    if (read.outcome == harness::ReadBack::kMatched) {
      ++result.found;
      ++result.matches;
    } else if (read.outcome == harness::ReadBack::kMismatched) {
      ++result.found;
      ++result.mismatches;
      if (result.mismatches <= 5) {
        std::cout << "  mismatch: id=" << idOf(i) << " body=" << harness::compactJson(*read.document) << "\n";
      }
    }
  }
  return result;
}

int judge(int docs, const Inserted& in, const CatchUp& catchUp, const Verified& v) {
  std::cout << "\n=== Summary ===\n"
            << "Inserted on leader:     " << in.inserted << "/" << docs << "\n"
            << "Insert failures:        " << in.failed << "\n"
            << "Seen on follower:       " << v.found << "\n"
            << "Content matches:        " << v.matches << "\n"
            << "Content mismatches:     " << v.mismatches << "\n"
            << shown::kCatchUp << (catchUp.caughtUp ? std::to_string(catchUp.ms) + "ms" : "NOT REACHED") << "\n\n";
  using harness::Criteria;
  // Tested from best to worst. For 1000 inserts, 990 intact documents are PARTIAL, and so are all
  // 1000 if the wait had given up before. A single mismatch passes over both branches to FAIL, as
  // does finding nothing.
  if (v.mismatches == 0 && v.found == in.inserted && catchUp.caughtUp) {
    return Criteria::verdict("PASS — all " + std::to_string(in.inserted) + " docs replicated in " +
                                 std::to_string(catchUp.ms) + "ms, zero corruption",
                             0);
  }
  if (v.found > 0 && v.mismatches == 0) {
    return Criteria::verdict("PARTIAL — " + std::to_string(v.found) + "/" + std::to_string(in.inserted) +
                                 " replicated, no corruption (replication functional but slow)",
                             2);
  }
  return Criteria::verdict(
      "FAIL — finalFound=" + std::to_string(v.found) + " mismatches=" + std::to_string(v.mismatches), 1);
}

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

  const Inserted inserted = insertOnLeader(leader, docs);
  // Without this stop an empty run would pass: a target of 0 is met by the first poll, and judge
  // would see 0 found equal to 0 inserted with no mismatch.
  if (inserted.inserted == 0) {
    std::cout.flush();
    std::cerr << "zero successful inserts on leader — cannot test replication\n";
    return 1;
  }
  const CatchUp catchUp = awaitFollower(follower, docs, inserted.inserted, maxWait);
  const Verified verified = verifyOnFollower(follower, docs);
  return judge(docs, inserted, catchUp, verified);
}

}  // namespace

int main(int argc, char** argv) {
  return harness::runGuarded(argv[0], [&] { return run(argc, argv); });
}
