// Every program refuses a bad argument with one line on standard error and
// status 1, before it connects anywhere.
#include <gtest/gtest.h>

#include "process.h"

namespace {

TEST(BadArguments, EveryProgramRefusesThemWithOneLine) {
  const std::vector<std::string> programs = {
      "integrity_check",   "pinned_check",           "mixed_rw_check",       "crash_inserter",
      "crash_verifier",    "replication_check",      "replica_eviction_check", "multi_project_stress",
      "multi_project_replication_check"};
  const std::vector<std::string> values = {"abc", "", "99999999999", "-99999999999", std::string(100000, '7')};
  for (const std::string& program : programs) {
    for (const std::string& value : values) {
      SCOPED_TRACE(program + " '" + value.substr(0, 20) + "'");
      // crash_verifier's first argument is its log path; its number comes second.
      std::vector<std::string> argv = {suite::binDir() + "/" + program};
      if (program == "crash_verifier") argv.push_back("/nonexistent/log");
      argv.push_back(value);
      const suite::RunResult r = suite::run(argv, std::chrono::seconds(30));
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_NE(r.err.find("must be a whole number within the int range, got '"), std::string::npos) << r.err.substr(0, 200);
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
    }
  }
}

}  // namespace
