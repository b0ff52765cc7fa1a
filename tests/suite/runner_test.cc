// The suite runner: its reports, the fault matrix over every program, and a
// clean stop on Ctrl-C.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "client.h"
#include "crash_log_guard.h"
#include "process.h"
#include "report.h"

namespace {

std::string runDirIn(const std::string& root) {
  for (const auto& entry : std::filesystem::directory_iterator(root)) return entry.path().string();
  return "";
}

TEST(SuiteReports, JunitIsWellFormedWithFailuresAttached) {
  suite::Outcome pass;
  pass.program = "integrity_check";
  pass.status = 0;
  pass.expected = {0};
  pass.verdict = "PASS";
  suite::Outcome fail = pass;
  fail.program = "mixed_rw_check";
  fail.status = 2;
  fail.verdict = "FAIL";
  fail.out = "Verdict: FAIL — see <criteria> & \"more\"\x01\n";
  suite::TempDir dir("tarnwick-report");
  const std::string path = dir.path() + "/junit.xml";
  std::ofstream(path) << suite::junitReport({pass, fail}, "suite");
  const auto lint = suite::run({"/usr/bin/xmllint", "--noout", path}, std::chrono::seconds(30));
  EXPECT_EQ(lint.status, 0) << lint.err;
  const std::string xml = suite::readFileText(path);
  EXPECT_NE(xml.find("tests=\"2\" failures=\"1\""), std::string::npos);
  EXPECT_NE(xml.find("<testcase classname=\"tarnwick.suite\" name=\"integrity_check\""), std::string::npos);
  EXPECT_NE(xml.find("see &lt;criteria&gt; &amp; &quot;more&quot;?"), std::string::npos);
  EXPECT_EQ(xml.find("<failure", xml.find("integrity_check")), xml.find("<failure"));  // only one failure...
  EXPECT_GT(xml.find("<failure"), xml.find("mixed_rw_check"));                         // ...the failed program's
}

// Runs the whole suite in quick mode with the fault matrix: every program
// must pass on healthy servers and every fault must be caught.
TEST(SuiteRunner, QuickSuiteAndFaultMatrixEndAsExpected) {
  testing_support::CrashLogGuard usersLog;
  suite::TempDir results("tarnwick-suite");
  const auto r = suite::run({suite::binDir() + "/tarnwick_suite", "--quick", "--fault-matrix", "--results",
                             results.path()},
                            std::chrono::minutes(8));
  EXPECT_EQ(r.status, 0) << r.out.substr(r.out.size() > 6000 ? r.out.size() - 6000 : 0) << r.err;
  EXPECT_NE(r.out.find("suite: every program ended as expected"), std::string::npos);
  EXPECT_EQ(r.out.find("MISSED"), std::string::npos);
  const std::string runDir = runDirIn(results.path());
  const nlohmann::json report = nlohmann::json::parse(suite::readFileText(runDir + "/report.json"));
  EXPECT_TRUE(report["allAsExpected"].get<bool>());
  size_t healthy = 0, faults = 0;
  for (const auto& program : report["programs"]) {
    EXPECT_TRUE(program.contains("verdict") && program.contains("status"));
    (program["fault"].get<std::string>().empty() ? healthy : faults)++;
  }
  EXPECT_EQ(healthy, 9u);
  EXPECT_EQ(faults, 17u);  // 16 faults, the crash fault counted for both halves of the pair
  const auto lint = suite::run({"/usr/bin/xmllint", "--noout", runDir + "/junit.xml"}, std::chrono::seconds(30));
  EXPECT_EQ(lint.status, 0) << lint.err;
}

TEST(SuiteRunner, InterruptLeavesNoServerRunning) {
  suite::TempDir results("tarnwick-suite");
  suite::Process runner({suite::binDir() + "/tarnwick_suite", "--only", "mixed_rw_check", "--results", results.path()},
                        {results.path() + "/out", results.path() + "/err", false, ""});
  // Wait until the program runs against its server, then press Ctrl-C.
  for (int i = 0; i < 2000 && suite::readFileText(results.path() + "/out").find("\nrun:") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  runner.signal(SIGINT);
  EXPECT_EQ(runner.wait(std::chrono::seconds(30)), 130) << suite::readFileText(results.path() + "/err");
  tarnwick::database::Client::Config c;
  c.address = "127.0.0.1:9005";
  c.maxRetries = 0;
  tarnwick::database::Client probe(c);
  EXPECT_FALSE(probe.connect()) << "a server still answers on 9005";
}

}  // namespace
