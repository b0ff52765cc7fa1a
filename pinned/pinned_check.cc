// pinned_check: seeds the pinned collection "settings", pushes the server
// into memory pressure with bulk writers on an ordinary collection, and checks
// that "settings" never lost a live document while "bulk" was evicted.
#include <algorithm>
#include <atomic>
#include <iostream>
#include <thread>
#include <vector>

#include "content.h"
#include "harness.h"

using harness::Client;
using pinned::settingsContent;

namespace {

std::string settingId(int i) { return "setting-" + std::to_string(i); }

const char* passFail(bool ok) { return ok ? "PASS" : "FAIL"; }

}  // namespace

int main(int argc, char** argv) {
  const int durationSeconds = harness::intArgument(argc, argv, 1, 30, "durationSeconds");
  const int bulkWriters = harness::intArgument(argc, argv, 2, 4, "bulkWriters");
  const int settingsDocs = harness::intArgument(argc, argv, 3, 200, "settingsDocs");
  // Counts are unsigned; a negative setting widens with its sign and never matches.
  const uint64_t expectedSettings = static_cast<uint64_t>(static_cast<int64_t>(settingsDocs));

  std::cout << "=== tarnwick-database v1.7.0 load test — pinned collection ===\n"
            << "Server:        localhost:9005  (config_pinned.json)\n"
            << "Duration:      " << durationSeconds << "s\n"
            << "Settings docs: " << settingsDocs << " x 2 KB (pinned=true)\n"
            << "Bulk writers:  " << bulkWriters << " (non-pinned)\n"
            << "Memory cap:    32 MB (configured in server)\n"
            << "\n";

  const Client::Config config = harness::clientConfig("localhost:9005", 3000, 5, 50, 1000);
  Client client(config);
  harness::connectOrExit(client);

  std::vector<std::string> names;
  try {
    names = client.listCollections();
  } catch (const std::exception& e) {
    harness::endOnFailedCall("listCollections", e.what());
  }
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
  if (seeded.live != expectedSettings) {
    std::cout.flush();
    std::cerr << "FAIL — seeded " << settingsDocs << " but see " << seeded.live << " in getMemoryStats\n";
    return 1;
  }
  std::cout << "Seed OK: settings has " << seeded.live << " live docs.\n";

  // Bulk phase.
  std::cout << "\nStarting bulk-writer pressure for " << durationSeconds << "s...\n";
  std::atomic<bool> stopFlag{false};
  std::atomic<uint64_t> bulkInserted{0};
  std::atomic<uint64_t> bulkFailed{0};
  std::atomic<bool> shrinkSeen{false};
  std::string samplerError;  // written by the sampler, read by main after the join
  const harness::SteadyTime bulkStart = harness::now();
  const std::string bulkPad(4096, 'x');

  auto bulkWriter = [&](int w) {
    Client own(config);
    if (!own.connect()) return;
    for (uint64_t seq = 0; !stopFlag; ++seq) {
      const nlohmann::json document = {{"worker", w}, {"seq", seq}, {"pad", bulkPad}};
      try {
        own.insert("bulk", document, "bulk-" + std::to_string(w) + "-" + std::to_string(seq), 0, "");
        bulkInserted.fetch_add(1);
      } catch (const std::exception&) {
        bulkFailed.fetch_add(1);
      }
    }
  };
  auto sampler = [&] {
    while (!stopFlag) {
      harness::pauseMs(500);
      Client::MemoryStats stats;
      try {
        stats = client.getMemoryStats();
      } catch (const std::exception& e) {
        samplerError = e.what();
        return;
      }
      const int64_t t = harness::elapsedMs(bulkStart);
      const harness::Probe settings = harness::probe(stats, "settings");
      const harness::Probe bulk = harness::probe(stats, "bulk");
      if (settings.live < expectedSettings || settings.evicted != 0) shrinkSeen = true;
      std::cout << "[t=" << harness::rightAligned(t, 5) << "ms] " << harness::pressureField(stats)
                << " settings(live/evicted)=" << settings.live << "/" << settings.evicted
                << " bulk(live/evicted)=" << bulk.live << "/" << bulk.evicted
                << " bulk_inserts=" << bulkInserted.load() << "\n"
                << std::flush;
    }
  };

  std::vector<std::thread> writers;
  for (int w = 0; w < bulkWriters; ++w) writers.emplace_back(bulkWriter, w);
  std::thread samplerThread(sampler);
  if (durationSeconds > 0) harness::pauseMs(static_cast<int64_t>(durationSeconds) * 1000);
  stopFlag = true;
  for (auto& t : writers) t.join();
  samplerThread.join();
  const int64_t durationMs = harness::elapsedMs(bulkStart);
  if (!samplerError.empty()) harness::endOnFailedCall("getMemoryStats", samplerError);

  Client::MemoryStats finalStats;
  try {
    finalStats = client.getMemoryStats();
  } catch (const std::exception& e) {
    harness::endOnFailedCall("getMemoryStats", e.what());
  }
  const harness::Probe settings = harness::probe(finalStats, "settings");
  const harness::Probe bulk = harness::probe(finalStats, "bulk");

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
      if (document->is_object() && document->contains("content") &&
          (*document)["content"].get_ref<const std::string&>() == expected) {
        ++matchedCount;
      } else {
        ++mismatchCount;
      }
    } catch (const std::exception&) {
      ++missingCount;
    }
  }

  const uint64_t inserted = bulkInserted.load();
  const uint64_t rate = durationMs > 0 ? inserted * 1000 / static_cast<uint64_t>(durationMs) : 0;
  std::cout << "\n=== Summary ===\n"
            << "Duration:                  " << durationMs << "ms\n"
            << "Bulk inserts:              " << inserted << " (" << rate << " ops/s)\n"
            << "Bulk insert failures:      " << bulkFailed.load() << "\n"
            << "\n-- Final collection state --\n"
            << "settings.documentCount:    " << settings.live << " (expected " << settingsDocs << ")\n"
            << "settings.evictedStubCount: " << settings.evicted << " (expected 0)\n"
            << "bulk.documentCount:        " << bulk.live << "\n"
            << "bulk.evictedStubCount:     " << bulk.evicted << " (expected > 0 — proves pressure fired)\n"
            << "Pressure level at end:     " << harness::pressureSummary(finalStats) << "\n"
            << "\n-- Settings round-trip --\n"
            << "Matched content:           " << matchedCount << "/" << settingsDocs << "\n"
            << "Mismatched content:        " << mismatchCount << "\n"
            << "Missing from read:         " << missingCount << "\n";
  if (shrinkSeen) std::cout << "\nNote: sampler saw settings shrink mid-run — pinned guarantee broken.\n";

  const bool liveOk = settings.live == expectedSettings;
  const bool evictedOk = settings.evicted == 0;
  const bool bulkOk = bulk.evicted != 0;
  const bool roundTripOk = matchedCount == expectedSettings && missingCount == 0 && mismatchCount == 0;
  const bool noShrink = !shrinkSeen;
  std::cout << "\nPASS criteria:\n"
            << "  settings live == " << settingsDocs << ":   " << passFail(liveOk) << "\n"
            << "  settings evicted == 0:      " << passFail(evictedOk) << "\n"
            << "  bulk evicted > 0:           " << passFail(bulkOk) << "\n"
            << "  settings round-trip clean:  " << passFail(roundTripOk) << "\n"
            << "  no shrink during run:       " << passFail(noShrink) << "\n";
  const bool pass = liveOk && evictedOk && bulkOk && roundTripOk && noShrink;
  std::cout << "\nVerdict: "
            << (pass ? "PASS — pinned=true holds under sustained non-pinned pressure" : "FAIL — pinned guarantee violated")
            << "\n";
  return pass ? 0 : 2;
}
