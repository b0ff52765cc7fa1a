// The mechanics of the load-test programs that need the database client:
// a collection's counts in the memory statistics, the two pressure renderings, client setup for the
// fixed addresses, the memory sampler, and the ends of a run on a failed
// call. Includes common.h and program.h, the parts without the client.
//
// The functions are stateless and thread-safe (a Client passed in is used by
// the calling thread only).
#pragma once

#include <atomic>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>

#include <client.h>  // through the include path: ours, or a server maker's (cmake/maker_client.cmake)
#include "common.h"
#include "program.h"

namespace harness {

using tarnwick::database::Client;

// One collection's counts as the memory statistics report them.
struct CollectionCounts {
  uint64_t live = 0;     // resident documents
  uint64_t evicted = 0;  // evicted stubs
};

// Exact name match; a later entry of the same name replaces an earlier one;
// 0 and 0 when the collection is not listed.
inline CollectionCounts countsOf(const Client::MemoryStats& stats, const std::string& collection) {
  CollectionCounts result;
  for (const auto& entry : stats.collections) {
    if (entry.name == collection) result = {entry.documentCount, entry.evictedStubCount};
  }
  return result;
}

// "high (87%)", for summary lines.
inline std::string pressureSummary(const Client::MemoryStats& stats) {
  return stats.pressureLevel + " (" + std::to_string(stats.pressurePercent) + "%)";
}

// "pressure=     high  87%", for fixed-width progress lines.
// A longer level text widens the field; it is never cut.
inline std::string pressureField(const Client::MemoryStats& stats) {
  return "pressure=" + rightAligned(stats.pressureLevel, 9) + " " + rightAligned(stats.pressurePercent, 3) + "%";
}

// Ends the run when a call the report depends on failed: "<call> failed:
// <text>" on standard error, status 1. Only the main thread calls this, after
// every worker has been joined.
[[noreturn]] inline void endOnFailedCall(const std::string& call, const std::string& what) {
  std::cout.flush();
  errorLine(call + " failed: " + what);
  std::exit(1);
}

// A call failed after the run may already have seen its promise broken.
// Without such evidence the run proved nothing and ends as endOnFailedCall
// does; with it, the failure is only reported on standard error and the
// program goes on to its failing verdict, which a later failure must not
// turn into "could not run".
inline void onFailedCall(bool violationSeen, const std::string& call, const std::string& what) {
  if (!violationSeen) endOnFailedCall(call, what);
  std::cout.flush();
  errorLine(call + " failed: " + what);
}

// The memory statistics, or nothing after a failed call reported through
// onFailedCall.
inline std::optional<Client::MemoryStats> memoryStatsOr(Client& client, bool violationSeen) {
  try {
    return client.getMemoryStats();
  } catch (const std::exception& e) {
    onFailedCall(violationSeen, "getMemoryStats", e.what());
    return std::nullopt;
  }
}

// Connects or ends the run with `message` on standard error and status 1.
inline void connectOrExit(Client& client, const std::string& message = "connect failed") {
  if (client.connect()) return;
  std::cout.flush();
  std::cerr << message << "\n";
  std::exit(1);
}

// The configuration every program starts from: defaults plus the address.
inline Client::Config clientConfig(const std::string& address) {
  Client::Config config;
  config.address = address;
  return config;
}

// A client of the server (or leader) on 9005 with the deadline a program sets.
inline Client::Config serverConfig(int32_t timeoutMs) {
  Client::Config config = clientConfig(kServerAddress);
  config.timeoutMs = timeoutMs;
  return config;
}

// The same with the retry schedule a program sets.
inline Client::Config serverConfig(int32_t timeoutMs, int32_t maxRetries, int32_t retryBackoffMs,
                                   int32_t retryBackoffMaxMs) {
  Client::Config config = serverConfig(timeoutMs);
  config.maxRetries = maxRetries;
  config.retryBackoffMs = retryBackoffMs;
  config.retryBackoffMaxMs = retryBackoffMaxMs;
  return config;
}

// The leader's settings, for its follower on 9006.
inline Client::Config followerConfig(Client::Config leaderConfig) {
  leaderConfig.address = kFollowerAddress;
  return leaderConfig;
}

// sampleEvery500Ms over the memory statistics of `client`: `show(stats)`
// prints one progress line. A failed getMemoryStats ends the sampler and
// leaves its text in `error`, which the main thread reads after the join.
template <typename Show>
void sampleMemoryEvery500Ms(Client& client, const std::atomic<bool>& stop, LastSample last, std::string& error,
                            Show show) {
  sampleEvery500Ms(stop, last, [&] {
    Client::MemoryStats stats;
    try {
      stats = client.getMemoryStats();
    } catch (const std::exception& e) {
      error = e.what();
      return false;
    }
    show(stats);
    return true;
  });
}

// Creates a collection the program needs; an existing one is fine and is
// reported with `existsLine` on standard output. A failed call ends the run.
inline void createCollectionOrExit(Client& client, const std::string& name, const std::string& existsLine) {
  try {
    if (!client.createCollection(name, 0, false, 0, 0)) std::cout << existsLine << "\n";
  } catch (const std::exception& e) {
    endOnFailedCall("createCollection", e.what());
  }
}

// The replication programs create their collection on the leader and only
// note a failure: the collection may exist from an earlier run.
inline void createCollectionOnLeader(Client& leader, const std::string& name) {
  try {
    leader.createCollection(name, 0, false, 0, 0);
  } catch (const std::exception& e) {
    std::cout << "leader createCollection note: " << e.what() << "\n";
  }
}

}  // namespace harness
