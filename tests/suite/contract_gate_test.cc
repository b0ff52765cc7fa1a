// The runner's client contract gate: which client libraries it takes for
// the project's own, and, on a Redis target whose library is the kit's
// fixture (tests/contract/broken_client.cc), that a broken library stops the
// run before any program with the rules it breaks, while a library that
// keeps the contract, or --ignore-client-contract, lets the programs run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <sstream>

#include "contract_gate.h"
#include "process.h"

namespace {

// Kept as a std::string so that the case table and the JSON below can append to it with +. Its
// rev1 and rev2 subfolders are the two folders the target names.
const std::string kFixture = TARNWICK_BROKEN_CLIENT_DIR;

// Calls the classifier directly and starts no program. A single foreign folder is enough to make
// the whole target foreign: {libDir}/client/rev1 beside /opt/mydb/lib gives false, although the
// first folder alone would count as ours.
TEST(ClientContractGate, TakesOnlyItsOwnLibraryFoldersForItsOwn) {
  struct Case {
    std::vector<std::string> dirs;
    bool ours;
  };
  const std::vector<Case> cases = {
      {{"{libDir}/client/rev1", "{libDir}/client/rev2"}, true},
      {{"{libDir}/backends/redis/rev1", "{libDir}/backends/redis/rev2"}, true},
      {{}, true},  // no folder: the programs' own run path, our library
      {{"/opt/mydb/lib"}, false},
      {{"{libDir}/client/rev1", "/opt/mydb/lib"}, false},
      {{"{libDir}/clientele/rev1"}, false},        // a name that only begins like ours
      {{"{libDir}/client/../../elsewhere"}, false},  // out of it again
      {{kFixture + "/rev1", kFixture + "/rev2"}, false},
  };
  for (const Case& c : cases) {
    // A new Target for each row, so that clientLibraryDirs is the only field that differs from the
    // defaults.
    suite::Target target;
    target.clientLibraryDirs = c.dirs;
    EXPECT_EQ(suite::clientLibraryBuiltHere(target), c.ours) << testing::PrintToString(c.dirs);
  }
}

std::string runDirIn(const std::string& root) {
  std::error_code ec;
  // With the error code passed, a root that does not exist yields no entries instead of throwing.
  // A run stopped early may leave no results folder at all. The iteration order is unspecified, so
  // the result is definite only while root holds at most one run folder.
  for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
    if (entry.path().filename().string().rfind("run-", 0) == 0) return entry.path().string();
  }
  return "";
}

// A final newline adds no empty element: "a\n" gives one line, "a\n\n" gives two, the second
// empty. An exact comparison of the result therefore still notices an extra blank line.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Compares whole lines, so a longer line that merely contains the expected text does not count.
bool hasLine(const std::string& text, const std::string& line) {
  const auto lines = linesOf(text);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class ClientContractGateOnRedis : public testing::Test {
 protected:
  void SetUp() override {
    // A skip raised in SetUp also keeps the test body from running, so no test meets a target file
    // that was never written.
    if (::access(suite::programPath("redis-server").c_str(), X_OK) != 0) GTEST_SKIP() << "no redis-server";
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before runSuite names it. Placeholders such as {port} stay literal here; only kFixture is
    // filled in.
    std::ofstream(target_) << R"({
  "description": "Redis through the kit's fixture library",
  "clientLibraryDirs": [")" + kFixture + R"(/rev1", ")" + kFixture + R"(/rev2"],
  "server": {
    "start": ["redis-server", "--port", "{port}", "--bind", "127.0.0.1", "--dir", "{dataDir}", "--save", "",
              "--appendonly", "no", "--repl-diskless-sync-delay", "0"],
    "ready": {"tcp": true}
  },
  "follower": {"extraArgs": ["--replicaof", "{leaderHost}", "{leaderPort}"]}
})";
  }

  // tarnwick_suite --quick --only replication_check on the target, the fixture broken as `breakage` says.
  suite::RunResult runSuite(const std::string& breakage, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {suite::binDir() + "/tarnwick_suite", "--target", target_, "--quick", "--only",
                                     "replication_check", "--results", dir_.path() + "/results"};
    // Extra options go last, after the value of --results, so they cannot be taken for another
    // option's value.
    argv.insert(argv.end(), extra.begin(), extra.end());
    return suite::run(argv, std::chrono::minutes(4), "", false, {"TARNWICK_BROKEN_CLIENT=" + breakage});
  }

  suite::TempDir dir_{"tarnwick-contract-gate"};
  // Must stay declared after dir_, because members are initialised in declaration order and this
  // one reads dir_.path(). The refusal expected below says "target fixture", the stem of this file
  // name, so the two change together.
  const std::string target_ = dir_.path() + "/fixture.json";
};

TEST_F(ClientContractGateOnRedis, ABrokenLibraryStopsTheRunBeforeAnyProgramWithTheRulesItBreaks) {
  const suite::RunResult r = runSuite("stats-without-collections");
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_TRUE(hasLine(r.out, "client contract: the programs load a client library this project did not build (" +
                                 kFixture + "/rev1, " + kFixture + "/rev2); the kit checks it first "
                                 "(--ignore-client-contract skips this)"))
      << r.out;
  EXPECT_TRUE(hasLine(r.out, "client contract: does not hold: memory-stats-collections-listed")) << r.out;
  // The adjacent literals join into one string, so this demands exactly one line on stderr; any
  // further message fails the test.
  EXPECT_EQ(linesOf(r.err), std::vector<std::string>{
                                "tarnwick_suite: the client library of target fixture does not keep the client "
                                "contract (memory-stats-collections-listed); a verdict through it would judge "
                                "the library, not the server (--ignore-client-contract runs the programs anyway)"})
      << r.out;
  // The exit status alone would not show when the run stopped; the lack of a run folder is the
  // sign that no program was started.
  EXPECT_EQ(runDirIn(dir_.path() + "/results"), "") << "a program ran";
}

TEST_F(ClientContractGateOnRedis, ALibraryThatHoldsOrTheOptionLetsTheProgramsRun) {
  const suite::RunResult holds = runSuite("");
  EXPECT_EQ(holds.status, 0) << holds.out << holds.err;
  EXPECT_TRUE(hasLine(holds.out, "client contract: holds in revisions 1 and 2")) << holds.out;
  EXPECT_TRUE(hasLine(holds.out, "suite: every program ended as expected")) << holds.out;

  // Clears what the first run left, so the second starts without earlier results.
  std::filesystem::remove_all(dir_.path() + "/results");
  // The same breakage that ends with status 2 in the test above, so the option alone accounts for
  // the different outcome.
  const suite::RunResult ignored = runSuite("stats-without-collections", {"--ignore-client-contract"});
  EXPECT_EQ(ignored.status, 0) << ignored.out << ignored.err;
  // Searches the whole output rather than single lines: the option has to silence the check
  // entirely, not just overrule its verdict.
  EXPECT_EQ(ignored.out.find("client contract:"), std::string::npos) << ignored.out;
  EXPECT_TRUE(hasLine(ignored.out, "suite: every program ended as expected")) << ignored.out;
}

}  // namespace
