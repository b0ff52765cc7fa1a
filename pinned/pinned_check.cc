// pinned_check: seeds the pinned collection "settings", pushes the server
// into memory pressure with bulk writers on an ordinary collection, and checks
// that "settings" never lost a live document while "bulk" was evicted.
#include <algorithm>
#include <atomic>
#include <iostream>
#include <vector>

#include "harness.h"
#include "pinned/content.h"

using harness::Client;
using pinned::settingsContent;

namespace {

// The run has three stages that build on each other: seed "settings" and confirm the count in the
// memory statistics, insert into "bulk" from several threads while a sampler watches both
// collections, then read every settings document back and compare it with regenerated content.
// Settings ids and contents depend on the index alone, so nothing has to be remembered between
// seeding and checking. shrinkSeen carries a loss noticed during the load into the verdict, even
// if the final figures look right again.
std::string settingId(int i) { return "setting-" + std::to_string(i); }

int run(int argc, char** argv) {
  const int durationSeconds = harness::intArgument(argc, argv, 1, 30, "durationSeconds");
  const int bulkWriters = harness::intArgument(argc, argv, 2, 4, "bulkWriters");
  const int settingsDocs = harness::intArgument(argc, argv, 3, 200, "settingsDocs");
  // Counts are unsigned; a negative setting widens with its sign and never matches.
  const uint64_t expectedSettings = static_cast<uint64_t>(static_cast<int64_t>(settingsDocs));

  harness::printBanner("tarnwick-database v1.7.0 load test — pinned collection", 15,
                       {{"Server", harness::kServerAddress + "  (config_pinned.json)"},
                        {"Duration", std::to_string(durationSeconds) + "s"},
                        {"Settings docs", std::to_string(settingsDocs) + " x 2 KB (pinned=true)"},
                        {"Bulk writers", std::to_string(bulkWriters) + " (non-pinned)"},
                        {"Memory cap", "32 MB (configured in server)"}});

  const Client::Config config = harness::serverConfig(3000, 5, 50, 1000);
  Client client(config);
  harness::connectOrExit(client);

  std::vector<std::string> names;
  try {
    names = client.listCollections();
  } catch (const std::exception& e) {
    harness::endOnFailedCall("listCollections", e.what());
  }
  // The program creates "bulk" itself but not "settings", which has to come from the server's
  // migration. Without it there is nothing to test, so the run ends before any load.
  if (std::find(names.begin(), names.end(), "settings") == names.end()) {
    std::cout.flush();
    std::cerr << "FAIL — 'settings' collection not present. Did the migration run?\n"
              << "       Make sure config_pinned.json points at the migrations dir "
              << "and that 001_create_pinned_settings.json is there.\n";
    return 1;
  }
  std::cout << "OK — 'settings' collection exists (created by migration).\n";
  harness::createCollectionOrExit(client, "bulk", "(collection bulk already exists, continuing)");

  // Seeding.
  std::cout << "\nSeeding " << settingsDocs << " pinned settings docs...\n";
  for (int i = 0; i < settingsDocs; ++i) {
    try {
      // An upsert lets a repeated run write the same ids again. A single failure ends the program,
      // because every later check expects the full set.
      client.upsert("settings", {{"i", i}, {"content", settingsContent(i)}}, settingId(i), 0, "");
    } catch (const std::exception& e) {
      std::cout.flush();
      std::cerr << "FAIL — could not seed settings/" << settingId(i) << ": " << e.what() << "\n";
      return 1;
    }
  }
  harness::Probe seeded;
  try {
    seeded = harness::probe(client.getMemoryStats(), "settings");
  } catch (const std::exception& e) {
    harness::endOnFailedCall("getMemoryStats", e.what());
  }
  // Equality is required, not a minimum: 300 live documents with settingsDocs 200 fail as well.
  // The exact baseline is what lets the sampler read any lower count as a loss.
  if (seeded.live != expectedSettings) {
    std::cout.flush();
    std::cerr << "FAIL — seeded " << settingsDocs << " but see " << seeded.live << " in getMemoryStats\n";
    return 1;
  }
  std::cout << "Seed OK: settings has " << seeded.live << " live docs.\n";

  // Bulk phase.
  std::cout << "\nStarting bulk-writer pressure for " << durationSeconds << "s...\n";
  // The state from here to bulkPad is captured by reference in the thread lambdas, so it must be
  // declared outside the block that runs the threads.
  std::atomic<bool> stopFlag{false};
  std::atomic<uint64_t> bulkInserted{0};
  std::atomic<uint64_t> bulkFailed{0};
  // Set to true by the sampler and never reset, so a brief loss is kept.
  std::atomic<bool> shrinkSeen{false};
  std::string samplerError;  // written by the sampler, read by main after the join
  const harness::SteadyTime bulkStart = harness::now();
  // Each bulk document carries 4096 bytes of padding, so 8192 inserts bring 32 MB of padding
  // alone, the size of the memory cap named in the banner.
  const std::string bulkPad(4096, 'x');

  auto bulkWriter = [&](int w) {
    // Each writer opens its own connection; the outer client is used by the sampler while the
    // threads run.
    Client own(config);
    if (!own.connect()) return;
    for (uint64_t seq = 0; !stopFlag; ++seq) {
      const nlohmann::json document = {{"worker", w}, {"seq", seq}, {"pad", bulkPad}};
      try {
        own.insert("bulk", document, "bulk-" + std::to_string(w) + "-" + std::to_string(seq), 0, "");
        bulkInserted.fetch_add(1);
      } catch (const std::exception&) {
        // A failed insert is counted and the writer moves on to the next seq, so errors under
        // pressure do not end the load. The count is printed but has no criterion.
        bulkFailed.fetch_add(1);
      }
    }
  };
  auto sampler = [&] {
    harness::sampleMemoryEvery500Ms(client, stopFlag, harness::LastSample::kTake, samplerError, [&](auto& stats) {
      const int64_t t = harness::elapsedMs(bulkStart);
      const harness::Probe settings = harness::probe(stats, "settings");
      const harness::Probe bulk = harness::probe(stats, "bulk");
      // Either sign is enough: with 200 seeded documents, 199 live with 0 evicted and 200 live
      // with 1 evicted both set the flag.
      if (settings.live < expectedSettings || settings.evicted != 0) shrinkSeen = true;
      std::cout << "[t=" << harness::rightAligned(t, 5) << "ms] " << harness::pressureField(stats)
                << " settings(live/evicted)=" << settings.live << "/" << settings.evicted
                << " bulk(live/evicted)=" << bulk.live << "/" << bulk.evicted
                << " bulk_inserts=" << bulkInserted.load() << "\n"
                << std::flush;
    });
  };

  {
    // The threads are confined to this block. What follows depends on their having ended: main
    // reads samplerError, a plain string, and takes over client again.
    harness::WorkerThreads threads([&] { stopFlag = true; });
    for (int w = 0; w < bulkWriters; ++w) threads.start(bulkWriter, w);
    threads.start(sampler);
    harness::runFor(threads, durationSeconds);
  }
  // Measured after the threads have ended, so the time includes their wind-down, just as
  // bulkInserted includes the inserts finished in it.
  const int64_t durationMs = harness::elapsedMs(bulkStart);
  // A shrink the sampler saw stays a FAIL even when the statistics fail later.
  if (!samplerError.empty()) harness::onFailedCall(shrinkSeen, "getMemoryStats", samplerError);
  const std::optional<Client::MemoryStats> finalStats = harness::memoryStatsOr(client, shrinkSeen);
  // Without final statistics this is a default Probe. Its numbers are neither printed nor judged,
  // since finalStats guards the summary and known guards the criteria.
  const harness::Probe settings = finalStats ? harness::probe(*finalStats, "settings") : harness::Probe{};
  const harness::Probe bulk = finalStats ? harness::probe(*finalStats, "bulk") : harness::Probe{};

  // Settings round trip.
  uint64_t matchedCount = 0, mismatchCount = 0, missingCount = 0;
  for (int j = 0; j < settingsDocs; ++j) {
    try {
      const std::optional<nlohmann::json> document = client.get("settings", settingId(j));
      if (!document) {
        ++missingCount;
        continue;
      }
      const std::string expected = settingsContent(j);
      // The order of the tests matters: operator[] on a const JSON value requires the key to
      // exist. get_ref compares without copying the string and throws if "content" is not a
      // string, which the handler below counts as missing.
      if (document->is_object() && document->contains("content") &&
          (*document)["content"].get_ref<const std::string&>() == expected) {
        ++matchedCount;
      } else {
        ++mismatchCount;
      }
    } catch (const std::exception&) {
      // A failed read counts as missing, so each index ends up in exactly one of the three counts.
      ++missingCount;
    }
  }

  const uint64_t inserted = bulkInserted.load();
  // Multiplying before the integer division keeps the precision: 120000 inserts in 30500 ms give
  // 3934 per second, while dividing first would give 3000. A duration of 0 ms yields 0.
  const uint64_t rate = durationMs > 0 ? inserted * 1000 / static_cast<uint64_t>(durationMs) : 0;
  std::cout << "\n=== Summary ===\n"
            << "Duration:                  " << durationMs << "ms\n"
            << "Bulk inserts:              " << inserted << " (" << rate << " ops/s)\n"
            << "Bulk insert failures:      " << bulkFailed.load() << "\n"
            << "\n-- Final collection state --\n";
  if (finalStats) {
    std::cout << "settings.documentCount:    " << settings.live << " (expected " << settingsDocs << ")\n"
              << "settings.evictedStubCount: " << settings.evicted << " (expected 0)\n"
              << "bulk.documentCount:        " << bulk.live << "\n"
              << "bulk.evictedStubCount:     " << bulk.evicted << " (expected > 0 — proves pressure fired)\n"
              << "Pressure level at end:     " << harness::pressureSummary(*finalStats) << "\n";
  } else {
    std::cout << "unknown: getMemoryStats failed\n";
  }
  std::cout << "\n-- Settings round-trip --\n"
            << "Matched content:           " << matchedCount << "/" << settingsDocs << "\n"
            << "Mismatched content:        " << mismatchCount << "\n"
            << "Missing from read:         " << missingCount << "\n";
  if (shrinkSeen) std::cout << "\nNote: sampler saw settings shrink mid-run — pinned guarantee broken.\n";

  // Without final statistics their three criteria are unknown, never PASS.
  const bool known = finalStats.has_value();
  harness::Criteria criteria("PASS criteria:");
  criteria.addUnlessUnknown("settings live == " + std::to_string(settingsDocs) + ":   ", known,
                            settings.live == expectedSettings);
  criteria.addUnlessUnknown("settings evicted == 0:      ", known, settings.evicted == 0);
  // This criterion shows that the load was heavy enough. If nothing was evicted from "bulk",
  // intact settings would prove nothing about pinning.
  criteria.addUnlessUnknown("bulk evicted > 0:           ", known, bulk.evicted != 0);
  // The statistics can only confirm how many documents there are; this criterion confirms that
  // each can be read and still has its seeded content.
  criteria.add("settings round-trip clean:  ",
               matchedCount == expectedSettings && missingCount == 0 && mismatchCount == 0);
  // Covers the time between seeding and the final statistics, which the end figures alone cannot
  // show.
  criteria.add("no shrink during run:       ", !shrinkSeen);
  return criteria.printWithVerdict("pinned=true holds under sustained non-pinned pressure",
                                   "pinned guarantee violated", 2);
}

}  // namespace

int main(int argc, char** argv) {
  return harness::runGuarded(argv[0], [&] { return run(argc, argv); });
}
