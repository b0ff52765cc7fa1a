// Read statistics of mixed_rw_check: the latency histogram with its
// percentiles and the classification of failed reads. Thread-safe: every
// field is an atomic counter.
#pragma once

#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <string>

namespace mixed_rw {

struct Counters {
  std::atomic<uint64_t> insertOk{0};
  std::atomic<uint64_t> insertFailed{0};
  std::atomic<uint64_t> readCount{0};
  std::atomic<uint64_t> notFoundCount{0};
  std::atomic<uint64_t> deadlineCount{0};
  std::atomic<uint64_t> resourceExhaustedCount{0};
  std::atomic<uint64_t> otherErrorCount{0};
  // Bucket i counts reads of [100 i, 100 i + 99] ms; bucket 100 all of 10 s or more.
  std::array<std::atomic<uint64_t>, 101> latencyBuckets{};
  std::atomic<bool> stopFlag{false};
};

// One atomic increment per read, whatever its outcome.
inline void recordLatency(Counters& counters, int64_t elapsedNanoseconds) {
  const int64_t ms = elapsedNanoseconds / 1000000;
  const int64_t bucket = ms < 0 ? 0 : (ms / 100 > 100 ? 100 : ms / 100);
  counters.latencyBuckets[static_cast<size_t>(bucket)].fetch_add(1);
}

// The upper edge, in ms, of the 100 ms bucket that holds the q-quantile read;
// 0 when there was no read.
inline uint64_t percentile(const Counters& counters, double q) {
  uint64_t total = 0;
  for (const auto& bucket : counters.latencyBuckets) total += bucket.load();
  if (total == 0) return 0;
  const uint64_t target = static_cast<uint64_t>(std::ceil(static_cast<double>(total) * q));
  uint64_t running = 0;
  for (size_t i = 0; i <= 100; ++i) {
    running += counters.latencyBuckets[i].load();
    if (running >= target) return i == 100 ? 10000 : (i + 1) * 100;
  }
  return 10000;
}

enum class ReadFailure { kResourceExhausted, kDeadline, kOther };

// The first matching rule wins: resource exhaustion before deadlines.
inline ReadFailure classifyReadFailure(const std::string& what) {
  if (what.find("RESOURCE_EXHAUSTED") != std::string::npos) return ReadFailure::kResourceExhausted;
  if (what.find("Deadline") != std::string::npos) return ReadFailure::kDeadline;
  if (what.find("DEADLINE") != std::string::npos) return ReadFailure::kDeadline;
  return ReadFailure::kOther;
}

}  // namespace mixed_rw
