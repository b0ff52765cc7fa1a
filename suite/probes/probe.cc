// tarnwick_probe ADDRESS [--ceiling THREADS]: asks a server through the
// client library, so that the runner can add what it shows to a program's
// evidence. It loads whichever client library the runner puts first, so it
// asks every target through that target's own library.
//
//   without --ceiling  the server's memory: residentBytes, capBytes, evictedStubs
//   --ceiling THREADS  the bare call's rate on this machine now: THREADS
//                      threads, each with its own connection, get a missing
//                      document closed-loop for two seconds; prints
//                      callsPerSecond
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "client.h"

namespace {

tarnwick::database::Client::Config configFor(const std::string& address) {
  tarnwick::database::Client::Config config;
  config.address = address;
  config.maxRetries = 1;
  return config;
}

int memory(const std::string& address) {
  tarnwick::database::Client client(configFor(address));
  if (!client.connect()) {
    std::cerr << "connect failed at " << address << "\n";
    return 1;
  }
  try {
    const auto stats = client.getMemoryStats();
    uint64_t stubs = 0;
    for (const auto& c : stats.collections) stubs += c.evictedStubCount;
    std::cout << "residentBytes: " << stats.residentBytes << "\ncapBytes: " << stats.capBytes
              << "\nevictedStubs: " << stubs << "\n";
  } catch (const tarnwick::database::ClientError& e) {
    std::cerr << "getMemoryStats failed: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

int ceiling(const std::string& address, int threads) {
  constexpr auto kMeasure = std::chrono::seconds(2);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> calls{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> callers;
  for (int t = 0; t < threads; ++t) {
    callers.emplace_back([&] {
      tarnwick::database::Client client(configFor(address));
      if (!client.connect()) {
        if (!failed.exchange(true)) std::cerr << "cannot connect to " << address << "\n";
        return;
      }
      try {
        while (!stop) {
          (void)client.get("tarnwick_probe", "no-such-document");
          calls.fetch_add(1, std::memory_order_relaxed);
        }
      } catch (const tarnwick::database::ClientError& e) {
        std::cerr << "get failed: " << e.what() << "\n";
        failed = true;
      }
    });
  }
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(kMeasure);
  stop = true;
  for (auto& c : callers) c.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failed) return 1;
  std::cout << "callsPerSecond: " << static_cast<uint64_t>(static_cast<double>(calls.load()) / seconds) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const char* const usage =
      "usage: tarnwick_probe HOST:PORT [--ceiling THREADS (1-256)]\n"
      "  HOST:PORT alone: the server's memory statistics through the client library the loader picks\n"
      "  --ceiling N: N threads of bare calls for 2 s, the machine's calls/s through that library\n";
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::cout << usage;
    return 0;
  }
  if (args.size() == 1 && args[0].rfind("-", 0) != 0) return memory(args[0]);
  if (args.size() == 3 && args[1] == "--ceiling") {
    int threads = 0;
    try {
      threads = std::stoi(args[2]);
    } catch (const std::exception&) {
    }
    if (threads >= 1 && threads <= 256) return ceiling(args[0], threads);
  }
  std::cerr << usage;
  return 2;
}
