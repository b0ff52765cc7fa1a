// The pauses between a client library's attempts of one call: the first
// retryBackoffMs, each next one doubled and capped at retryBackoffMaxMs, each
// spread by +- retryJitter. Shared by the client libraries, so that every
// library retries on the same schedule. One per call; not thread-safe.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <thread>

#include "client.h"

namespace tarnwick::database {

class RetryPauses {
 public:
  RetryPauses(const Client::Config& config, std::mt19937& jitterEngine)
      : nextMs_(std::max(0, config.retryBackoffMs)),
        capMs_(std::max(0, config.retryBackoffMaxMs)),
        jitter_(std::clamp(config.retryJitter, 0.0, 1.0)),
        jitterEngine_(jitterEngine) {}

  // Sleeps the next pause of the schedule.
  void sleep() {
    std::uniform_real_distribution<double> spread(1.0 - jitter_, 1.0 + jitter_);
    const double pauseMs = std::min(nextMs_, capMs_) * spread(jitterEngine_);
    std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(pauseMs * 1000.0)));
    nextMs_ = std::min(nextMs_ * 2.0, capMs_);
  }

 private:
  double nextMs_;
  const double capMs_;
  const double jitter_;
  std::mt19937& jitterEngine_;
};

}  // namespace tarnwick::database
