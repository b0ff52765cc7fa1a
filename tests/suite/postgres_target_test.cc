// PostgreSQL as a target, through the runner as a user would run it: the
// quick suite with the fault, power-loss and nemesis matrices in one run (in
// network and mount namespaces of its own, so the network cells run too),
// every cell as expected, each storage fault shown acting by the layer's
// counters; a server of many processes paused and killed whole; a cluster
// that cannot start after a power cut judged, not skipped; and nothing left
// running after the run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "own_namespaces.h"
#include "process.h"
#include "target.h"

namespace {

std::string tail(const std::string& text, size_t n = 8000) {
  return text.substr(text.size() > n ? text.size() - n : 0);
}

std::string runDirIn(const std::string& root) {
  for (const auto& entry : std::filesystem::directory_iterator(root)) {
    if (entry.path().filename().string().rfind("run-", 0) == 0) return entry.path().string();
  }
  return "";
}

const nlohmann::json* entryOf(const nlohmann::json& report, const std::string& program, const std::string& fault,
                              const std::string& nemesis) {
  for (const auto& entry : report["programs"]) {
    if (entry["program"] == program && entry["fault"] == fault && entry["nemesis"] == nemesis) return &entry;
  }
  return nullptr;
}

TEST(PostgresTarget, QuickSuiteAndEveryMatrixEndAsExpected) {
  const suite::Target target = suite::findTarget("postgres");
  if (const std::string why = suite::whyTargetCannotRun(target); !why.empty()) {
    GTEST_SKIP() << why << " (scripts/install-deps.sh installs postgresql and libpq-dev)";
  }
  // Its network cells change rules only in a network namespace of the runner's own.
  if (const std::string why = testing_support::enterNetworkNamespaceOfItsOwn(); !why.empty()) {
    GTEST_SKIP() << "the network cells need a network namespace of its own: " << why;
  }
  suite::TempDir results("tarnwick-postgres");
  // The servers run as the user postgres, who must reach their folders.
  ::chmod(results.path().c_str(), 0755);
  const auto r = suite::run({suite::binDir() + "/tarnwick_suite", "--target", "postgres", "--quick", "--fault-matrix",
                             "--power-loss-matrix", "--nemesis-matrix", "--results", results.path()},
                            std::chrono::minutes(20));
  EXPECT_EQ(r.status, 0) << tail(r.out) << r.err;
  EXPECT_NE(r.out.find("suite: every program ended as expected"), std::string::npos) << tail(r.out);
  EXPECT_EQ(r.out.find("SKIPPED"), std::string::npos) << tail(r.out);
  EXPECT_EQ(r.out.find("NOT EXERCISED"), std::string::npos) << tail(r.out);

  const nlohmann::json report = nlohmann::json::parse(suite::readFileText(runDirIn(results.path()) + "/report.json"));
  const std::string libraries = std::filesystem::path(suite::binDir()).parent_path().string() + "/backends/postgres/rev";
  for (const auto& entry : report["programs"]) {
    SCOPED_TRACE(entry["program"].get<std::string>() + " " + entry["fault"].get<std::string>() + " " +
                 entry["nemesis"].get<std::string>());
    EXPECT_TRUE(entry["asExpected"].get<bool>()) << entry["verdict"] << " " << entry["evidence"];
    EXPECT_NE(entry["clientLibrary"].get<std::string>().find("=> " + libraries), std::string::npos);
  }

  // A postmaster and its backends, paused as one: the probe saw the stall.
  const nlohmann::json* paused = entryOf(report, "mixed_rw_check", "", "pause");
  ASSERT_NE(paused, nullptr);
  EXPECT_TRUE(std::regex_search(paused->at("nemesisProof").get<std::string>(),
                                std::regex(R"(every process of its group stopped at .*\(([3-9]|\d\d+) processes: )")))
      << paused->at("nemesisProof");
  EXPECT_EQ(paused->at("verdict"), "FAIL");
  // Each storage fault acted on PostgreSQL, by the layer's counters: its
  // flushes failed and were slowed, the cut tore its last writes, and it
  // syncs folders (pg_wal, the cluster after initdb).
  struct Counted {
    const char* program;
    const char* nemesis;
    const char* figure;
  };
  for (const Counted& c : {Counted{"crash_verifier", "disk-error", "failed syncs"},
                           Counted{"crash_verifier", "power-loss-torn", "files torn"},
                           Counted{"crash_verifier", "power-loss-names", "folder syncs"},
                           Counted{"integrity_check", "slow-disk", "slowed syncs"},
                           Counted{"mixed_rw_check", "slow-disk", "slowed syncs"}}) {
    SCOPED_TRACE(std::string(c.program) + " " + c.nemesis);
    const nlohmann::json* entry = entryOf(report, c.program, "", c.nemesis);
    ASSERT_NE(entry, nullptr);
    double value = -1;
    for (const auto& figure : entry->at("nemesisFigures")) {
      if (figure["name"] == c.figure) value = figure["value"].get<double>();
    }
    EXPECT_GT(value, 0) << entry->at("nemesisProof");
  }
  // fsync=off under a power cut: the cluster may not start at all (its lock file
  // comes back empty); either way a FAIL, never a skip.
  const nlohmann::json* unsynced = entryOf(report, "crash_verifier", "fsync-off", "power-loss");
  ASSERT_NE(unsynced, nullptr);
  EXPECT_EQ(unsynced->at("verdict"), "FAIL") << unsynced->at("evidence");
  // A standby at a full disk ends, as PostgreSQL does: an ERROR with its line, the fill proven.
  const nlohmann::json* full = entryOf(report, "replication_check", "", "disk-full-follower");
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(full->at("verdict"), "ERROR");
  EXPECT_NE(full->at("evidence").get<std::string>().find("No space left on device"), std::string::npos)
      << full->at("evidence");
  EXPECT_NE(full->at("nemesisProof").get<std::string>().find("before the free"), std::string::npos)
      << full->at("nemesisProof");

  // Nothing of the run is left: no process in its folders, no server group.
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string command = suite::readFileText(entry.path().string() + "/cmdline");
    for (char& c : command) c = c == '\0' ? ' ' : c;
    EXPECT_EQ(command.find(results.path()), std::string::npos) << entry.path() << ": " << command;
  }
}

}  // namespace
