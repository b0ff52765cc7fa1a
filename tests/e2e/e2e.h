// End-to-end fixture: real programs against real refserver processes on the
// fixed ports 9005 (single server or leader) and 9006 (follower), each server
// in a fresh data directory, always stopped when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "process.h"

namespace e2e {

class EndToEnd : public testing::Test {
 protected:
  // A server on 9005 (or a follower of it on 9006).
  suite::RefServer& leader(int capMb = 32, std::vector<std::string> faults = {}, const std::string& config = "") {
    return startServer("127.0.0.1:9005", capMb, std::move(faults), config, "");
  }
  suite::RefServer& follower(int capMb = 32, std::vector<std::string> faults = {}) {
    return startServer("127.0.0.1:9006", capMb, std::move(faults), "", "127.0.0.1:9005");
  }

  suite::RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                              std::chrono::seconds timeout = std::chrono::seconds(120)) {
    std::vector<std::string> argv = {suite::binDir() + "/" + program};
    argv.insert(argv.end(), args.begin(), args.end());
    suite::RunResult result = suite::run(argv, timeout, dir_.path());
    EXPECT_FALSE(result.timedOut) << program << " ran past its time limit";
    return result;
  }

  // The pinned-collection configuration of the repository.
  static std::string pinnedConfig() { return std::string(TARNWICK_SOURCE_DIR) + "/configs/config_pinned.json"; }

  static bool hasLine(const std::string& text, const std::string& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
  }

  suite::TempDir dir_{"tarnwick-e2e"};
  std::vector<std::unique_ptr<suite::RefServer>> servers_;
  int serversStarted_ = 0;

  suite::RefServer& startServer(const std::string& listen, int capMb, std::vector<std::string> faults,
                                const std::string& config, const std::string& follow) {
    suite::ServerSettings settings;
    settings.listen = listen;
    settings.name = "server" + std::to_string(serversStarted_++);  // fresh data every time
    settings.dataDir = dir_.path() + "/" + settings.name;
    settings.memoryCapMb = capMb;  // a flag wins over the config file's cap
    settings.config = config;
    settings.follow = follow;
    settings.faults = std::move(faults);
    servers_.push_back(std::make_unique<suite::RefServer>(settings));
    servers_.back()->start();
    return *servers_.back();
  }
};

}  // namespace e2e

// Prints the program's whole output when an assertion about it fails.
#define EXPECT_OUTPUT(result, expr) EXPECT_TRUE(expr) << "stdout:\n" << (result).out << "\nstderr:\n" << (result).err
