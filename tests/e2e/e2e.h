// End-to-end fixture: real programs against real refserver processes on the
// fixed ports 9005 (single server or leader) and 9006 (follower), planned
// from targets/refserver.json as the runner plans them, each server in a
// fresh data directory, always stopped when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "process.h"
#include "topology.h"

namespace e2e {

class EndToEnd : public testing::Test {
 protected:
  // A server on 9005 (single or pinned), or a follower of it on 9006, with refserver faults.
  suite::Server& leader(int capMb = 32, const std::vector<std::string>& faults = {},
                        suite::Role role = suite::Role::kSingle) {
    return startServer(role, suite::kServerPort, capMb, faults);
  }
  suite::Server& follower(int capMb = 32, const std::vector<std::string>& faults = {}) {
    return startServer(suite::Role::kFollower, suite::kFollowerPort, capMb, faults);
  }

  suite::RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                              std::chrono::seconds timeout = std::chrono::seconds(120)) {
    std::vector<std::string> argv = {suite::binDir() + "/" + program};
    argv.insert(argv.end(), args.begin(), args.end());
    suite::RunResult result = suite::run(argv, timeout, dir_.path());
    EXPECT_FALSE(result.timedOut) << program << " ran past its time limit";
    return result;
  }

  static bool hasLine(const std::string& text, const std::string& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
  }

  suite::TempDir dir_{"tarnwick-e2e"};
  std::vector<std::unique_ptr<suite::Server>> servers_;
  int serversStarted_ = 0;

  suite::Server& startServer(suite::Role role, int port, int capMb, const std::vector<std::string>& faults) {
    suite::ServerOptions options;
    options.name = "server" + std::to_string(serversStarted_++);  // fresh data every time
    options.folder = dir_.path();
    options.port = port;
    options.capMb = capMb;  // a flag wins over the config file's cap
    for (const auto& fault : faults) options.changes.extraArgs.insert(options.changes.extraArgs.end(), {"--fault", fault});
    servers_.push_back(std::make_unique<suite::Server>(suite::planServer(suite::defaultTarget(), role, options)));
    servers_.back()->start();
    return *servers_.back();
  }
};

}  // namespace e2e

// Prints the program's whole output when an assertion about it fails.
#define EXPECT_OUTPUT(result, expr) EXPECT_TRUE(expr) << "stdout:\n" << (result).out << "\nstderr:\n" << (result).err
