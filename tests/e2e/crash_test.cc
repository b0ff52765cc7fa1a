// The crash pair end to end with a real SIGKILL and restart, as the runner
// plays its row (the kill is the row's built-in nemesis): every logged
// insert survives on a healthy server, and acknowledged inserts are lost
// under ack-before-durable. Also the verifier's own inputs.
#include "e2e/e2e.h"

#include <filesystem>
#include <fstream>

#include "common.h"
#include "crash_log_guard.h"
#include "player.h"
#include "plan.h"
#include "topology.h"

namespace {

// The inserter is given no log argument and writes to this fixed path on its own, while the
// verifier gets the path as an argument. Tests that plant or read a log must therefore use this
// one.
const std::string kLog = harness::crashLogPath();

// Adds the log handling to the end-to-end fixture. GoogleTest builds a fresh fixture per test, so
// usersLog_ has moved an existing log aside before a test body starts and puts it back after the
// body ends, even when an assertion left it early.
class CrashPair : public e2e::EndToEnd {
 protected:
  // Replaces the whole log. The temporary stream closes at the end of the statement, so the text
  // is in the file before the next program is started.
  void writeLog(const std::string& text) {
    std::filesystem::create_directories(harness::kCrashLogDirectory);
    std::ofstream(kLog, std::ios::binary | std::ios::trunc) << text;
  }
  struct CrashPairResult {
    suite::RunResult inserter;
    suite::RunResult verifier;
    bool killed = false;  // the kill and the restart were proven
    std::string notes;
  };
  // The pair's row as the runner plays it in quick runs (6000 inserts, the
  // kill after 1800 logged ids) on refserver, with these faults switched on.
  CrashPairResult runCrashPair(const std::vector<std::string>& faults = {}) {
    // Declared before the run and kept in this scope because the run holds only its address while
    // it is played.
    suite::Configuration faultCase;
    faultCase.program = "crash_verifier";
    faultCase.name = "by-hand";
    faultCase.reason = "switched on by the test";
    for (const auto& fault : faults) faultCase.server.extraArgs.insert(faultCase.server.extraArgs.end(), {"--fault", fault});
    // Without faults the pointer stays null and the row is played on the healthy configuration.
    const suite::Run run{.scenario = suite::findScenario("crash_verifier"),
                         .faultCase = faults.empty() ? nullptr : &faultCase,
                         .resultsDir = dir_.path()};
    suite::PlaySettings settings;
    settings.quick = true;
    settings.echo = false;
    // The row yields one result per program in playing order: the inserter at 0, the verifier at
    // 1. A missing result makes at() throw, which fails the test.
    const std::vector<suite::Result> results = suite::playRun(run, suite::defaultTarget(), settings);
    auto outputOf = [](const suite::Result& r) { return suite::RunResult{r.status, false, r.out, r.err}; };
    CrashPairResult pair;
    pair.inserter = outputOf(results.at(0));
    pair.verifier = outputOf(results.at(1));
    // Both conditions are needed: the run must count as exercised and its proof must record that
    // the process was gone. Otherwise a PASS could come from a server that was not killed.
    pair.killed = !results.at(1).notExercised() && results.at(1).proof.find(": process gone") != std::string::npos;
    pair.notes = results.at(0).notes + results.at(0).whyNot;
    return pair;
  }
  testing_support::CrashLogGuard usersLog_;
};

TEST_F(CrashPair, EveryLoggedInsertSurvivesAKill) {
  const CrashPairResult r = runCrashPair();
  EXPECT_TRUE(r.killed) << r.notes;
  // The server dies while the inserter is at work, so its own status may be 0 or 2. Durability is
  // judged by the verifier alone.
  EXPECT_TRUE(r.inserter.status == 0 || r.inserter.status == 2) << r.inserter.out << r.inserter.err;
  EXPECT_EQ(r.verifier.status, 0) << r.verifier.out << r.verifier.err;
  EXPECT_OUTPUT(r.verifier, hasLine(r.verifier.out, "Verdict: PASS — every logged insert recovered byte-exactly"));
  EXPECT_OUTPUT(r.verifier, hasLine(r.verifier.out, "  Not found:       0"));
}

// The log's folder on a full file system: a 8 KB tmpfs in a mount namespace of
// the test's own holds about 700 ids. The inserter must stop, say why and end
// 1, with every id it counted in the log, whole.
TEST_F(CrashPair, InserterEndsOneWhenTheLogCannotBeWritten) {
  if (suite::run({"/usr/bin/unshare", "-m", "true"}, std::chrono::seconds(10)).status != 0) {
    GTEST_SKIP() << "no mount namespace here (needs root and unshare): the full-disk case is not run";
  }
  leader();
  std::filesystem::create_directories(harness::kCrashLogDirectory);
  // Status 99 tells a failed mount from the inserter's own statuses. The inserter's status is
  // saved at once because the echo lines would overwrite $?. The log is inspected inside the
  // script since the tmpfs is visible only in that mount namespace.
  const std::string script = "mount -t tmpfs -o size=8k tmpfs '" + std::string(harness::kCrashLogDirectory) +
                             "' || exit 99\n'" + suite::binDir() + "/crash_inserter' 3000 2 100\nstatus=$?\n"
                             "echo \"log lines: $(wc -l < '" + kLog + "')\"\n"
                             "echo \"log ends with: $(tail -c 1 '" + kLog + "' | od -An -c | tr -d ' ')\"\n"
                             "exit $status\n";
  // Only the mount namespace is new, so the inserter still reaches the server on port 9005.
  // Private propagation keeps the tmpfs from appearing over the real log folder.
  const suite::RunResult r = suite::run({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/bash", "-c", script},
                                        std::chrono::seconds(120), dir_.path());
  ASSERT_NE(r.status, 99) << r.err;
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.err, "ERROR: could not write the log " + kLog +
                       ": No space left on device — writers stopped; the log holds only the ids counted above, "
                       "the run cannot be judged\n");
  const size_t counted = r.out.find("Inserted (logged): ");
  ASSERT_NE(counted, std::string::npos) << r.out;
  // 19 is the length of "Inserted (logged): ". With 700 after it, the newline is 22 characters
  // past the start, and 22 - 19 leaves the three digits.
  const std::string count = r.out.substr(counted + 19, r.out.find('\n', counted) - counted - 19);
  EXPECT_GT(std::stoi(count), 100);
  EXPECT_LT(std::stoi(count), 3000);
  EXPECT_OUTPUT(r, hasLine(r.out, "log lines: " + count));
  // od prints a newline as \n, so an id cut off in the middle would show its last written
  // character here instead.
  EXPECT_OUTPUT(r, hasLine(r.out, "log ends with: \\n"));
}

TEST_F(CrashPair, AcknowledgedButNotDurableInsertsAreCaught) {
  const CrashPairResult r = runCrashPair({"ack-before-durable"});
  EXPECT_TRUE(r.killed) << r.notes;
  // Status 2 is a judged failure; the verifier ends with 1 when it cannot judge at all, as
  // VerifierInputs shows.
  EXPECT_EQ(r.verifier.status, 2) << r.verifier.out << r.verifier.err;
  EXPECT_OUTPUT(r.verifier, hasLine(r.verifier.out, "Verdict: FAIL — durability broke across crash boundary"));
  EXPECT_OUTPUT(r.verifier, r.verifier.out.find("First not-found ids: crash-") != std::string::npos);
}

TEST_F(CrashPair, InserterAppendsAndSummarises) {
  leader();
  // A line already in the log shows that the inserter appends: it must still come first, and 1 +
  // 10 lines make the 11 newlines counted below.
  writeLog("earlier-line\n");
  // Ten inserts of size 20; the writer count of 0 is raised to 1, as the summary shows.
  const auto r = runProgram("crash_inserter", {"10", "0", "20"});
  EXPECT_EQ(r.status, 0);
  EXPECT_OUTPUT(r, hasLine(r.out, "Writers:        1"));
  EXPECT_OUTPUT(r, hasLine(r.out, "Inserted (logged): 10"));
  EXPECT_OUTPUT(r, hasLine(r.out, "Permanent fails:   0"));
  const std::string log = suite::readFileText(kLog);
  EXPECT_EQ(log.rfind("earlier-line\ncrash-", 0), 0u) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 11);
  // Verify with the wrong size: every document differs; the foreign line is a parse error.
  const auto wrongSize = runProgram("crash_verifier", {kLog, "1500"});
  EXPECT_EQ(wrongSize.status, 2);
  EXPECT_OUTPUT(wrongSize, hasLine(wrongSize.out, "  Mismatched:      10"));
  EXPECT_OUTPUT(wrongSize, hasLine(wrongSize.out, "  Parse errors:    1"));
  const auto rightSize = runProgram("crash_inserter", {"0"});
  EXPECT_EQ(rightSize.status, 0);
  EXPECT_OUTPUT(rightSize, hasLine(rightSize.out, "(collection 'crash' already exists — continuing)"));
}

// No server is started here. The cases before the last must end without needing one, and the last
// relies on port 9005 being unanswered.
TEST_F(CrashPair, VerifierInputs) {
  struct Case {
    const char* label;
    std::vector<std::string> args;
    // An empty string differs from nullptr: it creates an empty log, and with it the folder that
    // the directory case passes as its argument.
    const char* logText;  // nullptr: leave the log absent
    int status;
    std::string expected;  // a line of stdout, or the whole of stderr
    bool onStderr;
  };
  const std::string dir = harness::kCrashLogDirectory;
  const Case cases[] = {
      {"no argument", {}, nullptr, 1, "Usage: " + suite::binDir() + "/crash_verifier <logged_ids_file> [doc_bytes_inner=1500]\n", true},
      {"missing log", {kLog}, nullptr, 1, "ERROR: could not open log file " + kLog + "\n", true},
      {"a directory", {dir}, "", 1, "ERROR: could not open log file " + dir + "\n", true},
      {"empty lines only", {kLog}, "\n\n", 0, "Verdict: PASS (vacuously — nothing to check)", false},
      {"bad size", {kLog, "big"}, "crash-1\n", 1, "", true},
      {"no server", {kLog}, "crash-1\n", 1, "ERROR: connect failed — server may still be refusing writes\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::error_code ec;
    // Clears the log of the case before, so that a nullptr case really finds none.
    std::filesystem::remove(kLog, ec);
    if (c.logText) writeLog(c.logText);
    const auto r = runProgram("crash_verifier", c.args);
    EXPECT_EQ(r.status, c.status);
    if (!c.onStderr) {
      EXPECT_OUTPUT(r, hasLine(r.out, c.expected));
    } else if (!c.expected.empty()) {
      EXPECT_EQ(r.err, c.expected);
    } else {
      // An empty expectation on standard error stands for the bad-number message, checked by a
      // part of its text.
      EXPECT_OUTPUT(r, r.err.find("must be a whole number") != std::string::npos);
    }
  }
}

TEST_F(CrashPair, VerifierFailsOnBinaryOrHugeLogs) {
  leader();
  std::string binary;
  // 37 is odd, so 256 steps visit each byte value once; 4096 bytes hold each value 16 times, NUL
  // and newline included.
  for (int i = 0; i < 4096; ++i) binary.push_back(static_cast<char>((i * 37) % 256));
  // The second text is one line with a number of 5242880 digits, far outside the int range, so it
  // must count as a parse error.
  for (const std::string& text : {binary, "crash-" + std::string(5 * 1024 * 1024, '9') + "\n"}) {
    writeLog(text);
    const auto r = runProgram("crash_verifier", {kLog});
    EXPECT_EQ(r.status, 2);
    EXPECT_OUTPUT(r, r.out.find("  Parse errors:    ") != std::string::npos);
    EXPECT_OUTPUT(r, hasLine(r.out, "Verdict: FAIL — durability broke across crash boundary"));
  }
}

TEST_F(CrashPair, VerifierCountsEveryKindOfEntry) {
  leader();
  ASSERT_EQ(runProgram("crash_inserter", {"3", "1", "100"}).status, 0);
  // Six lines here and twelve below make 18. crash-0 and the repeated crash-1 match 3 times,
  // crash--5 and foo are the 2 parse errors, and crash-7 with the twelve absent ids gives 13 not
  // found. The stored crash-2 is not logged and so not counted.
  std::string log = "crash-0\ncrash-1\ncrash-1\ncrash--5\nfoo\ncrash-7\r\n";
  for (int i = 100; i < 112; ++i) log += "crash-" + std::to_string(i) + "\n";
  writeLog(log);
  const auto r = runProgram("crash_verifier", {kLog, "100"});
  EXPECT_EQ(r.status, 2);
  // The list of ids stops at ten, in log order, so crash-109 to crash-111 are counted but not
  // named. The carriage return stays part of the printed id.
  for (const char* line : {"Logged IDs:     18", "  Matched content: 3", "  Not found:       13",
                           "  Parse errors:    2",
                           "First not-found ids: crash-7\r crash-100 crash-101 crash-102 crash-103 crash-104 "
                           "crash-105 crash-106 crash-107 crash-108"}) {
    EXPECT_OUTPUT(r, hasLine(r.out, line));
  }
}

}  // namespace
