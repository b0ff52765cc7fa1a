// crash_inserter: inserts deterministic documents and appends the id of every
// acknowledged insert to the inserted-ids log, while the operator kills and
// restarts the server; crash_verifier later checks every logged id.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include "crash.h"

using harness::Client;

int main(int argc, char** argv) {
  const int targetDocs = harness::intArgument(argc, argv, 1, 20000, "targetDocs");
  const int writerCount = std::max(1, harness::intArgument(argc, argv, 2, 3, "writerCount"));
  const int docBytes = harness::intArgument(argc, argv, 3, 1500, "docBytes");

  std::error_code ec;
  std::filesystem::create_directories(crash::kLogDirectory, ec);
  if (ec) {
    std::cerr << "ERROR: could not create log directory " << crash::kLogDirectory << ": " << ec.message() << "\n";
    return 1;
  }
  std::ofstream log(crash::kLogPath, std::ios::app);
  if (!log) {
    std::cerr << "ERROR: could not open log file " << crash::kLogPath << "\n";
    return 1;
  }

  std::cout << "=== tarnwick-database v1.7.0 load test — crash insert ===\n"
            << "Server:         localhost:9005\n"
            << "Target docs:    " << targetDocs << "\n"
            << "Writers:        " << writerCount << "\n"
            << "Doc bytes:      ~" << docBytes << "\n"
            << "Log file:       " << crash::kLogPath << "\n"
            << "\n";

  const Client::Config config = harness::clientConfig("localhost:9005", 5000, 8, 50, 2000);
  {
    Client client(config);
    harness::connectOrExit(client, "ERROR: initial connect failed");
    harness::createCollectionOrExit(client, "crash", "(collection 'crash' already exists — continuing)");
  }

  std::atomic<uint64_t> insertedCount{0};
  std::atomic<uint64_t> failedCount{0};
  std::atomic<bool> samplerStop{false};
  std::mutex logMutex;  // guards log
  const harness::SteadyTime runStart = harness::now();

  auto writer = [&](int w) {
    Client own(config);
    if (!own.connect()) {
      std::cerr << "[writer " << w << "] connect failed\n";
      return;
    }
    for (int64_t k = w; k < targetDocs; k += writerCount) {
      const int number = static_cast<int>(k);
      const std::string id = "crash-" + std::to_string(number);
      const nlohmann::json document = {{"i", number}, {"content", crash::crashContent(number, docBytes)}};
      try {
        own.insert("crash", document, id, 0, "");
      } catch (const std::exception&) {
        failedCount.fetch_add(1);
        continue;
      }
      {
        std::lock_guard<std::mutex> lock(logMutex);
        log << id << "\n";
        log.flush();
      }
      insertedCount.fetch_add(1);
    }
  };
  auto sampler = [&] {
    harness::SteadyTime prevTime = harness::now();
    uint64_t prevInserted = 0;
    for (;;) {
      if (samplerStop) return;
      harness::pauseMs(500);
      if (samplerStop) return;
      const harness::SteadyTime now = harness::now();
      const int64_t t = harness::nanosBetween(runStart, now) / 1000000;
      const uint64_t ins = insertedCount.load();
      const int64_t intervalMs = harness::nanosBetween(prevTime, now) / 1000000;
      const double rate =
          intervalMs >= 1 ? static_cast<double>(ins - prevInserted) * 1000.0 / static_cast<double>(intervalMs) : 0.0;
      std::cout << "  [t=" << harness::rightAligned(t, 6) << "ms] inserted=" << harness::rightAligned(ins, 7) << "/"
                << targetDocs << " fails=" << harness::rightAligned(failedCount.load(), 4) << " rate=" << std::fixed
                << std::setprecision(0) << rate << " ops/s\n"
                << std::flush;
      prevTime = now;
      prevInserted = ins;
    }
  };

  std::thread samplerThread(sampler);
  std::vector<std::thread> writers;
  for (int w = 0; w < writerCount; ++w) writers.emplace_back(writer, w);
  for (auto& t : writers) t.join();
  samplerStop = true;
  samplerThread.join();
  const int64_t elapsed = harness::elapsedMs(runStart);

  std::cout << "\n=== Insert phase summary ===\n"
            << "Elapsed:           " << elapsed << " ms\n"
            << "Inserted (logged): " << insertedCount.load() << "\n"
            << "Permanent fails:   " << failedCount.load() << "\n";
  if (failedCount.load() > 0) {
    std::cout.flush();
    std::cerr << "WARN: some inserts failed permanently after retry — those "
              << "IDs are NOT in the log and will not be verified\n";
    return 2;
  }
  return 0;
}
