// Whether the Redis target can run here: its client library built and
// redis-server installed. Header-only, for the tests that run that target.
#pragma once

#include <string>

#include "target.h"

namespace testing_support {

// Why the Redis target cannot run here, or "" when it can.
inline std::string whyRedisTargetUnavailable() {
  const std::string why = suite::whyTargetCannotRun(suite::findTarget("redis"));
  return why.empty() ? "" : why + " (scripts/install-deps.sh installs redis-server and libhiredis-dev)";
}

}  // namespace testing_support
