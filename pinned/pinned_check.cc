// pinned_check: seeds the pinned collection "settings", pushes the server
// into memory pressure with bulk writers on an ordinary collection, and checks
// that "settings" never lost a live document while "bulk" was evicted.
#include <algorithm>
#include <atomic>
#include <iostream>
#include <vector>

#include "harness.h"
#include "labels.h"
#include "phases.h"
#include "pinned/content.h"

using harness::Client;
using pinned::settingsContent;

namespace {

// Seeding and reading back both take their ids from here; if the two differed, the round trip
// would look for documents that nobody wrote and count them as missing.
std::string settingId(int i) { return "setting-" + std::to_string(i); }

// The three numbers from the command line, plus the document count in the type the statistics are
// compared in. run() fills it once; the phases take it as const.
struct Settings {
  int durationSeconds;
  int bulkWriters;
  int settingsDocs;
  // Counts are unsigned; a negative setting widens with its sign and never matches.
  uint64_t expectedSettings;
};

// What bulkPressure() hands to judge(): plain copies of the counters its threads shared, taken
// after those threads ended.
struct BulkPhase {
  int64_t ms = 0;
  uint64_t inserted = 0;
  uint64_t failed = 0;
  bool shrinkSeen = false;
};

// A document that is read back lands in exactly one of these counters, so for 200 documents the
// three add up to 200.
struct RoundTrip {
  uint64_t matched = 0;
  uint64_t mismatched = 0;
  uint64_t missing = 0;
};

// The migration must have created "settings"; "bulk" is created here. Ends the
// run (status 1) when "settings" is missing.
bool collectionsReady(Client& client) {
  std::vector<std::string> names;
  try {
    names = client.listCollections();
  } catch (const std::exception& e) {
    harness::endOnFailedCall("listCollections", e.what());
  }
  // Checked before "bulk" is created, so a server that lacks the migration is left as it was
  // found.
  if (std::find(names.begin(), names.end(), "settings") == names.end()) {
    std::cout.flush();
    std::cerr << "FAIL — 'settings' collection not present. Did the migration run?\n"
              << "       Make sure config_pinned.json points at the migrations dir "
              << "and that 001_create_pinned_settings.json is there.\n";
    return false;
  }
  std::cout << "OK — 'settings' collection exists (created by migration).\n";
  harness::createCollectionOrExit(client, "bulk", "(collection bulk already exists, continuing)");
  return true;
}

// Writes every settings document and checks the statistics count them all.
bool seed(Client& client, const Settings& s) {
  std::cout << "\nSeeding " << s.settingsDocs << " pinned settings docs...\n";
  for (int i = 0; i < s.settingsDocs; ++i) {
    try {
      // An upsert, so a second run against the same server replaces the documents of the first
      // instead of colliding with them. The first failure ends the run, because the later counts
      // mean nothing for a partly seeded collection.
      client.upsert("settings", {{"i", i}, {"content", settingsContent(i)}}, settingId(i), 0, "");
    } catch (const std::exception& e) {
      std::cout.flush();
      std::cerr << "FAIL — could not seed settings/" << settingId(i) << ": " << e.what() << "\n";
      return false;
    }
  }
  harness::CollectionCounts seeded;
  try {
    seeded = harness::countsOf(client.getMemoryStats(), "settings");
  } catch (const std::exception& e) {
    harness::endOnFailedCall("getMemoryStats", e.what());
  }
  // The count has to match exactly, not just reach the target: if "settings" already held 200
  // documents, a run that seeds 100 would see 200 and stop here.
  if (seeded.live != s.expectedSettings) {
    std::cout.flush();
    std::cerr << "FAIL — seeded " << s.settingsDocs << " but see " << seeded.live << " in getMemoryStats\n";
    return false;
  }
  std::cout << "Seed OK: settings has " << seeded.live << " live docs.\n";
  return true;
}

// Bulk writers on "bulk" for the duration, with a sampler that watches
// "settings" for a shrink.
BulkPhase bulkPressure(Client& client, const Client::Config& config, const Settings& s) {
  namespace shown = harness::labels::pinned;
  std::cout << "\nStarting bulk-writer pressure for " << s.durationSeconds << "s...\n";
  // The threads change these while others read them, hence the atomics. shrinkSeen goes from false
  // to true and is not set back, so one bad sample decides the criterion.
  std::atomic<bool> stopFlag{false};
  std::atomic<uint64_t> bulkInserted{0};
  std::atomic<uint64_t> bulkFailed{0};
  std::atomic<bool> shrinkSeen{false};
  std::string samplerError;  // written by the sampler, read by main after the join
  const harness::SteadyTime bulkStart = harness::now();
  // The padding makes the pressure: 8192 inserts of 4096 bytes carry 32 MiB, the cap named in the
  // banner, so going on past that count calls for evictions.
  const std::string bulkPad(4096, 'x');

  auto bulkWriter = [&](int w) {
    // Each writer opens a connection of its own from the shared config, so the writers do not
    // queue behind one another on a single client.
    Client own(config);
    if (!own.connect()) return;
    // The flag is read between inserts, so a call in flight finishes first. seq also moves on
    // after a failed insert; that id is not tried again.
    for (uint64_t seq = 0; !stopFlag; ++seq) {
      // Built from the worker number and seq alone: a later run sends the same body under the same
      // id.
      const nlohmann::json document = {{"worker", w}, {"seq", seq}, {"pad", bulkPad}};
      try {
        own.insert("bulk", document, "bulk-" + std::to_string(w) + "-" + std::to_string(seq), 0, "");
        bulkInserted.fetch_add(1);
      } catch (const std::exception&) {
        bulkFailed.fetch_add(1);
      }
    }
  };
  // Uses the main thread's client. That works because the main thread makes no calls on it until
  // the block below has ended the threads.
  auto sampler = [&] {
    harness::sampleMemoryEvery500Ms(client, stopFlag, harness::LastSample::kTake, samplerError, [&](auto& stats) {
      const int64_t t = harness::elapsedMs(bulkStart);
      const harness::CollectionCounts settings = harness::countsOf(stats, "settings");
      const harness::CollectionCounts bulk = harness::countsOf(stats, "bulk");
      // Either sign is enough: fewer live documents than were seeded, or a non-zero evicted count
      // while the live count still looks right.
      if (settings.live < s.expectedSettings || settings.evicted != 0) shrinkSeen = true;
      std::cout << harness::labels::kSinceStart << harness::rightAligned(t, 5) << "ms] " << harness::pressureField(stats)
                << " " << shown::kSettingsLiveEvicted << settings.live << "/" << settings.evicted << " "
                << shown::kBulkLiveEvicted << bulk.live << "/" << bulk.evicted << " bulk_inserts=" << bulkInserted.load()
                << "\n"
                << std::flush;
    });
  };

  {
    // The callback raises stopFlag, which ends both the writers' loops and the sampling. The
    // surrounding block matters: the threads must be gone before samplerError, a plain string, and
    // the final counters are read.
    harness::WorkerThreads threads([&] { stopFlag = true; });
    for (int w = 0; w < s.bulkWriters; ++w) threads.start(bulkWriter, w);
    threads.start(sampler);
    harness::runFor(threads, s.durationSeconds);
  }
  // The time is taken after the threads ended, so it includes their last calls and can exceed the
  // requested duration. The insert rate is computed from this measured time.
  BulkPhase result{harness::elapsedMs(bulkStart), bulkInserted.load(), bulkFailed.load(), shrinkSeen.load()};
  // A shrink the sampler saw stays a FAIL even when the statistics fail later.
  if (!samplerError.empty()) harness::onFailedCall(result.shrinkSeen, "getMemoryStats", samplerError);
  return result;
}

// Reads every settings document back; a failed read counts as missing.
RoundTrip roundTrip(Client& client, const Settings& s) {
  RoundTrip result;
  for (int j = 0; j < s.settingsDocs; ++j) {
    // The expected text is generated again from j, so no copy of the seeded documents is kept. A
    // document stored under the wrong id shows up as a mismatch, since j is part of its text.
    const auto outcome = harness::readBack(client, "settings", settingId(j), [j](const nlohmann::json& document) {
                           return harness::contentTextEquals(document, settingsContent(j));
                         }).outcome;
    switch (outcome) {
      case harness::ReadBack::kMatched:
        ++result.matched;
        break;
      case harness::ReadBack::kMismatched:
        ++result.mismatched;
        break;
      case harness::ReadBack::kNotFound:
      case harness::ReadBack::kReadError:
        ++result.missing;
        break;
    }
  }
  return result;
}

int judge(const Settings& s, const BulkPhase& bulkPhase, const std::optional<Client::MemoryStats>& finalStats,
          const RoundTrip& trip) {
  namespace shown = harness::labels::pinned;
  // Without final statistics these counts are zeros that stand for nothing; `finalStats` and
  // `known` below keep them from being reported as results.
  const harness::CollectionCounts settings =
      finalStats ? harness::countsOf(*finalStats, "settings") : harness::CollectionCounts{};
  const harness::CollectionCounts bulk = finalStats ? harness::countsOf(*finalStats, "bulk") : harness::CollectionCounts{};
  // Multiplies before dividing so that the integer division loses little: 45000 inserts in 30000
  // ms give 45000000 / 30000 = 1500 a second. A duration of 0 ms gives rate 0 instead of a
  // division by zero.
  const uint64_t rate =
      bulkPhase.ms > 0 ? bulkPhase.inserted * 1000 / static_cast<uint64_t>(bulkPhase.ms) : 0;
  std::cout << "\n=== Summary ===\n"
            << "Duration:                  " << bulkPhase.ms << "ms\n"
            << shown::kBulkInserts << bulkPhase.inserted << " (" << rate << " ops/s)\n"
            << "Bulk insert failures:      " << bulkPhase.failed << "\n"
            << "\n-- Final collection state --\n";
  if (finalStats) {
    std::cout << "settings.documentCount:    " << settings.live << " (expected " << s.settingsDocs << ")\n"
              << shown::kSettingsEvicted << settings.evicted << " (expected 0)\n"
              << "bulk.documentCount:        " << bulk.live << "\n"
              << shown::kBulkEvicted << bulk.evicted << " (expected > 0 — proves pressure fired)\n"
              << "Pressure level at end:     " << harness::pressureSummary(*finalStats) << "\n";
  } else {
    std::cout << "unknown: getMemoryStats failed\n";
  }
  std::cout << "\n-- Settings round-trip --\n"
            << "Matched content:           " << trip.matched << "/" << s.settingsDocs << "\n"
            << "Mismatched content:        " << trip.mismatched << "\n"
            << "Missing from read:         " << trip.missing << "\n";
  if (bulkPhase.shrinkSeen) std::cout << "\nNote: sampler saw settings shrink mid-run — pinned guarantee broken.\n";

  // Without final statistics their three criteria are unknown, never PASS.
  const bool known = finalStats.has_value();
  harness::Criteria criteria("PASS criteria:");
  criteria.addUnlessUnknown("settings live == " + std::to_string(s.settingsDocs) + ":   ", known,
                            settings.live == s.expectedSettings);
  criteria.addUnlessUnknown("settings evicted == 0:      ", known, settings.evicted == 0);
  // Without an eviction in "bulk" there was no pressure to resist, and the criteria about
  // "settings" would hold without proving anything.
  criteria.addUnlessUnknown(harness::labels::pinned::kBulkEvictedCriterion, known, bulk.evicted != 0);
  criteria.add("settings round-trip clean:  ",
               trip.matched == s.expectedSettings && trip.missing == 0 && trip.mismatched == 0);
  criteria.add("no shrink during run:       ", !bulkPhase.shrinkSeen);
  return criteria.printWithVerdict("pinned=true holds under sustained non-pinned pressure",
                                   "pinned guarantee violated", 2);
}

int run(int argc, char** argv) {
  Settings s{};
  s.durationSeconds = harness::intArgument(argc, argv, 1, 30, "durationSeconds");
  s.bulkWriters = harness::intArgument(argc, argv, 2, 4, "bulkWriters");
  s.settingsDocs = harness::intArgument(argc, argv, 3, 200, "settingsDocs");
  // A count of -1 would become 18446744073709551615 here. The seed loop would then write nothing,
  // and seed() would fail because no live count equals that number.
  s.expectedSettings = static_cast<uint64_t>(static_cast<int64_t>(s.settingsDocs));

  harness::printBanner("tarnwick-database v1.7.0 load test — pinned collection", 15,
                       {{"Server", harness::kServerAddress + "  (config_pinned.json)"},
                        {"Duration", std::to_string(s.durationSeconds) + "s"},
                        {"Settings docs", std::to_string(s.settingsDocs) + " x 2 KB (pinned=true)"},
                        {"Bulk writers", std::to_string(s.bulkWriters) + " (non-pinned)"},
                        {"Memory cap", "32 MB (configured in server)"}});

  const Client::Config config = harness::serverConfig(3000, 5, 50, 1000);
  Client client(config);
  harness::connectOrExit(client);
  // The order counts: seed() needs the collection that collectionsReady() checks. Both have
  // printed their reason when they return false.
  if (!collectionsReady(client) || !seed(client, s)) return 1;
  const BulkPhase bulkPhase = bulkPressure(client, config, s);
  // Read before the round trip, so that the reads of the round trip cannot influence the counts
  // being judged.
  const std::optional<Client::MemoryStats> finalStats = harness::memoryStatsOr(client, bulkPhase.shrinkSeen);
  const RoundTrip trip = roundTrip(client, s);
  return judge(s, bulkPhase, finalStats, trip);
}

}  // namespace

int main(int argc, char** argv) {
  return harness::runGuarded(argv[0], [&] { return run(argc, argv); });
}
