// The mechanics every load-test program shares: positional integer
// arguments, the memory-stats probe, the two pressure renderings, elapsed
// milliseconds on the monotonic clock, a signal-proof pause, client setup and
// the window of recent ids.
//
// The functions are stateless and thread-safe (a Client passed in is used by
// the calling thread only); RecentIds is a plain value its owner guards.
#pragma once

#include <errno.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "client.h"

namespace harness {

using tarnwick::database::Client;

// Converts like std::stoi in base 10: leading blanks and a sign accepted,
// conversion stops at the first non-digit ("25abc" is 25). Empty when the
// text has no number or the value leaves the int range.
inline std::optional<int> parseIntArgument(const std::string& text) {
  try {
    return std::stoi(text, nullptr, 10);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  } catch (const std::out_of_range&) {
    return std::nullopt;
  }
}

// Positional argument `position` (1-based) or `defaultValue` when the program
// got fewer arguments. A bad argument ends the program: one line on standard
// error, status 1.
inline int intArgument(int argc, char** argv, int position, int defaultValue, const char* name) {
  if (argc <= position) return defaultValue;
  const std::optional<int> value = parseIntArgument(argv[position]);
  if (!value) {
    std::cerr << argv[0] << ": argument " << position << " (" << name
              << ") must be a whole number within the int range, got '" << argv[position] << "'\n";
    std::exit(1);
  }
  return *value;
}

// One collection's counts as the memory statistics report them.
struct Probe {
  uint64_t live = 0;     // resident documents
  uint64_t evicted = 0;  // evicted stubs
};

// Exact name match; a later entry of the same name replaces an earlier one;
// 0 and 0 when the collection is not listed.
inline Probe probe(const Client::MemoryStats& stats, const std::string& collection) {
  Probe result;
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
inline std::string pressureField(const Client::MemoryStats& stats) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "pressure=%9s %3u%%", stats.pressureLevel.c_str(),
                static_cast<unsigned>(stats.pressurePercent));
  return buffer;
}

using SteadyTime = std::chrono::steady_clock::time_point;

inline SteadyTime now() { return std::chrono::steady_clock::now(); }

inline int64_t nanosBetween(SteadyTime from, SteadyTime to) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
}

// Whole milliseconds since `start`, truncated toward zero.
inline int64_t elapsedMs(SteadyTime start) { return nanosBetween(start, now()) / 1000000; }

// Sleeps `ms` milliseconds; a signal does not shorten the pause, any other
// nanosleep error ends it early.
inline void pauseMs(int64_t ms) {
  if (ms <= 0) return;
  timespec remaining{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
  timespec left{};
  while (nanosleep(&remaining, &left) != 0) {
    if (errno != EINTR) return;
    remaining = left;
  }
}

// "%*d"-style right alignment of any integer in `width` columns.
template <typename Integer>
std::string rightAligned(Integer value, int width) {
  std::string text = std::to_string(value);
  if (static_cast<int>(text.size()) < width) text.insert(0, static_cast<size_t>(width) - text.size(), ' ');
  return text;
}

// Ends the run when a call the report depends on failed: "<call> failed:
// <text>" on standard error, status 1. Only the main thread calls this, after
// every worker has been joined.
[[noreturn]] inline void endOnFailedCall(const std::string& call, const std::string& what) {
  std::cout.flush();
  std::cerr << call << " failed: " << what << "\n";
  std::exit(1);
}

// Connects or ends the run with `message` on standard error and status 1.
inline void connectOrExit(Client& client, const std::string& message = "connect failed") {
  if (client.connect()) return;
  std::cout.flush();
  std::cerr << message << "\n";
  std::exit(1);
}

// The ids of the most recent acknowledged writes, oldest first, at most
// `limit` of them. Trimming and appending take constant time. Not
// thread-safe: the owner guards it with its own mutex and never holds that
// across a client call.
class RecentIds {
 public:
  explicit RecentIds(size_t limit) : limit_(limit) {}
  void append(std::string id) {
    if (ids_.size() >= limit_) ids_.pop_front();
    ids_.push_back(std::move(id));
  }
  // A copy of a uniformly chosen id, or nothing while the window is empty.
  template <typename Engine>
  std::optional<std::string> pick(Engine& engine) const {
    if (ids_.empty()) return std::nullopt;
    std::uniform_int_distribution<size_t> index(0, ids_.size() - 1);
    return ids_[index(engine)];
  }
  size_t size() const { return ids_.size(); }
  // Copies of the `count` oldest ids (fewer while the window holds fewer).
  std::vector<std::string> oldest(size_t count) const {
    return {ids_.begin(), ids_.begin() + static_cast<std::ptrdiff_t>(std::min(count, ids_.size()))};
  }

 private:
  size_t limit_;
  std::deque<std::string> ids_;
};

// A returned document as one line of JSON: no indentation, non-ASCII text
// as it is; bytes that are not valid UTF-8 become U+FFFD so the line stays
// printable.
inline std::string compactJson(const nlohmann::json& document) {
  return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The configuration every program starts from: defaults plus the address.
inline Client::Config clientConfig(const std::string& address) {
  Client::Config config;
  config.address = address;
  return config;
}

// The same with the deadline and the retry schedule a program sets.
inline Client::Config clientConfig(const std::string& address, int32_t timeoutMs, int32_t maxRetries,
                                   int32_t retryBackoffMs, int32_t retryBackoffMaxMs) {
  Client::Config config = clientConfig(address);
  config.timeoutMs = timeoutMs;
  config.maxRetries = maxRetries;
  config.retryBackoffMs = retryBackoffMs;
  config.retryBackoffMaxMs = retryBackoffMaxMs;
  return config;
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
