// PostgreSQL as a target, through the runner as a user would run it: the
// quick suite with the fault, power-loss and nemesis matrices, in three runs
// of a part of the programs each (each in network and mount namespaces of its
// own, so the network cells run too and the crash log is its own; the parts
// that judge no rate run beside other tests), every cell as expected, each
// storage fault shown acting by the layer's counters; a server of many
// processes paused and killed whole; a cluster that cannot start after a power
// cut judged, not skipped; and nothing left running after each run.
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

// The quick suite of `programs` on PostgreSQL with every matrix: every program
// and cell as expected, none skipped or not exercised, each through the
// target's client library, and nothing of the run left running. Returns
// report.json.
nlohmann::json quickRunOnPostgres(const std::string& programs) {
  suite::TempDir results("tarnwick-postgres");
  // The servers run as the user postgres, who must reach their folders.
  ::chmod(results.path().c_str(), 0755);
  const auto r = suite::run({suite::binDir() + "/tarnwick_suite", "--target", "postgres", "--quick", "--only", programs,
                             "--fault-matrix", "--power-loss-matrix", "--nemesis-matrix", "--results", results.path()},
                            std::chrono::minutes(20));
  EXPECT_EQ(r.status, 0) << tail(r.out) << r.err;
  EXPECT_NE(r.out.find("suite: every program ended as expected"), std::string::npos) << tail(r.out);
  EXPECT_EQ(r.out.find("SKIPPED"), std::string::npos) << tail(r.out);
  EXPECT_EQ(r.out.find("NOT EXERCISED"), std::string::npos) << tail(r.out);

  nlohmann::json report = nlohmann::json::parse(suite::readFileText(runDirIn(results.path()) + "/report.json"));
  const std::string libraries = std::filesystem::path(suite::binDir()).parent_path().string() + "/backends/postgres/rev";
  for (const auto& entry : report["programs"]) {
    SCOPED_TRACE(entry["program"].get<std::string>() + " " + entry["fault"].get<std::string>() + " " +
                 entry["nemesis"].get<std::string>());
    EXPECT_TRUE(entry["asExpected"].get<bool>()) << entry["verdict"] << " " << entry["evidence"];
    EXPECT_NE(entry["clientLibrary"].get<std::string>().find("=> " + libraries), std::string::npos);
  }
  // Nothing of the run is left: no process in its folders, no server group.
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string command = suite::readFileText(entry.path().string() + "/cmdline");
    for (char& c : command) c = c == '\0' ? ' ' : c;
    EXPECT_EQ(command.find(results.path()), std::string::npos) << entry.path() << ": " << command;
  }
  return report;
}

// Why a test cannot run here ("" when it can): PostgreSQL is missing, or the
// network namespace its network cells change rules in.
std::string whyNotHere() {
  if (const std::string why = suite::whyTargetCannotRun(suite::findTarget("postgres")); !why.empty()) {
    return why + " (scripts/install-deps.sh installs postgresql and libpq-dev)";
  }
  if (const std::string why = testing_support::enterNetworkNamespaceOfItsOwn(); !why.empty()) {
    return "the network cells need a network namespace of its own: " + why;
  }
  return "";
}

// Each storage fault acted on PostgreSQL, by the layer's counters (a figure above 0).
struct Counted {
  const char* program;
  const char* nemesis;
  const char* figure;
};
void expectCounted(const nlohmann::json& report, std::initializer_list<Counted> counted) {
  for (const Counted& c : counted) {
    SCOPED_TRACE(std::string(c.program) + " " + c.nemesis);
    const nlohmann::json* entry = entryOf(report, c.program, "", c.nemesis);
    ASSERT_NE(entry, nullptr);
    double value = -1;
    for (const auto& figure : entry->at("nemesisFigures")) {
      if (figure["name"] == c.figure) value = figure["value"].get<double>();
    }
    EXPECT_GT(value, 0) << entry->at("nemesisProof");
  }
}

// The programs that judge rates, with their cells (under the rates lock).
TEST(PostgresTarget, RateJudgingProgramsAndTheirCellsEndAsExpected) {
  if (const std::string why = whyNotHere(); !why.empty()) GTEST_SKIP() << why;
  const nlohmann::json report = quickRunOnPostgres("mixed_rw_check,multi_project_stress");
  // A postmaster and its backends, paused as one: the probe saw the stall.
  const nlohmann::json* paused = entryOf(report, "mixed_rw_check", "", "pause");
  ASSERT_NE(paused, nullptr);
  EXPECT_TRUE(std::regex_search(paused->at("nemesisProof").get<std::string>(),
                                std::regex(R"(every process of its group stopped at .*\(([3-9]|\d\d+) processes: )")))
      << paused->at("nemesisProof");
  EXPECT_EQ(paused->at("verdict"), "FAIL");
  // Each commit waits for its WAL flush: the slow disk slowed them.
  expectCounted(report, {{"mixed_rw_check", "slow-disk", "slowed syncs"}});
}

// The crash pair under the power-loss matrix and its storage-fault cells.
TEST(PostgresTarget, CrashPairUnderEveryStorageFaultEndsAsExpected) {
  if (const std::string why = whyNotHere(); !why.empty()) GTEST_SKIP() << why;
  const nlohmann::json report = quickRunOnPostgres("crash_inserter");
  // Its flushes failed, the cut tore its last writes, and it syncs folders
  // (pg_wal, the cluster after initdb).
  expectCounted(report, {{"crash_verifier", "disk-error", "failed syncs"},
                          {"crash_verifier", "power-loss-torn", "files torn"},
                          {"crash_verifier", "power-loss-names", "folder syncs"}});
  // fsync=off under a power cut: the cluster may not start at all (its lock file
  // comes back empty); either way a FAIL, never a skip.
  const nlohmann::json* unsynced = entryOf(report, "crash_verifier", "fsync-off", "power-loss");
  ASSERT_NE(unsynced, nullptr);
  EXPECT_EQ(unsynced->at("verdict"), "FAIL") << unsynced->at("evidence");
}

// The other programs: eviction, pinning and the three replication programs,
// with the faults of the follower's disk.
TEST(PostgresTarget, EvictionAndReplicationProgramsAndTheirCellsEndAsExpected) {
  if (const std::string why = whyNotHere(); !why.empty()) GTEST_SKIP() << why;
  const nlohmann::json report = quickRunOnPostgres(
      "integrity_check,pinned_check,replication_check,replica_eviction_check,multi_project_replication_check");
  // The standby's WAL flushes failed and were slowed, and its cut dropped what it had not flushed.
  expectCounted(report, {{"integrity_check", "slow-disk", "slowed syncs"},
                          {"replication_check", "disk-error-follower", "failed syncs"},
                          {"replication_check", "slow-disk-follower", "slowed syncs"}});
  // A standby at a full disk ends, as PostgreSQL does: an ERROR with its line, the fill proven.
  const nlohmann::json* full = entryOf(report, "replication_check", "", "disk-full-follower");
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(full->at("verdict"), "ERROR");
  EXPECT_NE(full->at("evidence").get<std::string>().find("No space left on device"), std::string::npos)
      << full->at("evidence");
  EXPECT_NE(full->at("nemesisProof").get<std::string>().find("before the free"), std::string::npos)
      << full->at("nemesisProof");
}

}  // namespace
