// Whether the Redis target can run here: its client library built and
// redis-server installed. Header-only, for the tests that run that target.
#pragma once

#include <filesystem>
#include <string>

#include "process.h"

namespace testing_support {

// Why the Redis target cannot run here, or "" when it can.
inline std::string whyRedisTargetUnavailable() {
  if (!std::filesystem::exists(suite::binDir() + "/../backends/redis/rev1/libtarnwick-db-client.so.1")) {
    return "the Redis client library is not built: hiredis is missing (scripts/install-deps.sh installs "
           "libhiredis-dev)";
  }
  if (suite::run({"/bin/sh", "-c", "command -v redis-server && command -v redis-cli"}, std::chrono::seconds(10))
          .status != 0) {
    return "redis-server is not installed (scripts/install-deps.sh installs it)";
  }
  return "";
}

}  // namespace testing_support
