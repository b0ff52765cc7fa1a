// The suite runner: its reports, the fault matrix over every program, a clean
// stop on Ctrl-C, target files, servers started by hand, the client library
// the programs load and the server data a run keeps.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "client.h"
#include "crash_log_guard.h"
#include "process.h"
#include "redis_target.h"
#include "report.h"
#include "target.h"
#include "topology.h"

namespace {

std::string runDirIn(const std::string& root) {
  for (const auto& entry : std::filesystem::directory_iterator(root)) {
    if (entry.path().filename().string().rfind("run-", 0) == 0) return entry.path().string();
  }
  return "";
}

std::string tail(const std::string& text, size_t n = 6000) {
  return text.substr(text.size() > n ? text.size() - n : 0);
}

const nlohmann::json* entryOf(const nlohmann::json& report, const std::string& program, const std::string& fault = "") {
  for (const auto& entry : report["programs"]) {
    if (entry["program"] == program && entry["fault"] == fault) return &entry;
  }
  return nullptr;
}

// tarnwick_suite --quick on a target file written into `dir` as NAME.json, results into `dir`.
suite::RunResult runOnTargetFile(const suite::TempDir& dir, const std::string& name, const std::string& json,
                                 const std::vector<std::string>& args) {
  const std::string path = dir.path() + "/" + name + ".json";
  std::ofstream(path) << json;
  std::vector<std::string> argv = {suite::binDir() + "/tarnwick_suite", "--target", path, "--quick", "--results",
                                   dir.path()};
  argv.insert(argv.end(), args.begin(), args.end());
  return suite::run(argv, std::chrono::minutes(3));
}

nlohmann::json reportIn(const std::string& resultsRoot) {
  return nlohmann::json::parse(suite::readFileText(runDirIn(resultsRoot) + "/report.json"));
}

TEST(TargetFile, PlaceholdersStayInsideOneArgument) {
  const suite::Placeholders values = {{"dataDir", "/tmp/a b; rm -rf {port} $(id)"}, {"port", "9005"},
                                      {"name", "it's"}};
  EXPECT_EQ(suite::expand(suite::Template{"--data-dir={dataDir}", "{port}", "{\"json\": 1}", "{unknown}"}, values),
            (suite::Template{"--data-dir=/tmp/a b; rm -rf {port} $(id)", "9005", "{\"json\": 1}", "{unknown}"}));
  // Quoted for a shell that reads the argument as part of a line (ssh's remote command); a
  // Go template's doubled braces are no placeholder.
  EXPECT_EQ(suite::expand(suite::Template{"{sh:dataDir}", "{sh:name}", "{{if .Paused}}{{end}} {{.Pid}}"}, values),
            (suite::Template{"'/tmp/a b; rm -rf {port} $(id)'", "'it'\\''s'", "{{if .Paused}}{{end}} {{.Pid}}"}));
  const suite::RunResult shell = suite::run({"/bin/sh", "-c", "printf '%s|' " + suite::expand("{sh:dataDir} {sh:name}", values)},
                                            std::chrono::seconds(10));
  EXPECT_EQ(shell.out, "/tmp/a b; rm -rf {port} $(id)|it's|");

  suite::ServerOptions options;
  options.name = "follower";
  options.folder = "/tmp/with space";
  options.port = suite::kFollowerPort;
  options.capMb = 16;
  options.changes.extraArgs = {"--fault", "replication-corrupt"};
  const suite::ServerPlan plan = suite::planServer(suite::defaultTarget(), suite::Role::kFollower, options);
  EXPECT_EQ(plan.start, (suite::Template{suite::binDir() + "/refserver", "--listen", "127.0.0.1:9006", "--data-dir",
                                         "/tmp/with space/follower-data", "--memory-cap-mb", "16", "--follow",
                                         "127.0.0.1:9005", "--fault", "replication-corrupt"}));
}

// A malformed target file stops the runner before anything starts, naming the file and the field.
TEST(TargetFile, MalformedFilesAreRejectedNamingTheField) {
  const std::string server = R"("server": {"start": ["{bin}/refserver"], "ready": {"tcp": true}})";
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"{ not json", "not valid JSON"},
      {R"({"server": {"ready": {"tcp": true}}})", "field 'server.start': is required"},
      {R"({"server": {"start": "refserver --listen", "ready": {"tcp": true}}})",
       "field 'server.start': must be an array of strings, one per argument"},
      {R"({"server": {"start": ["x"], "ready": {"tcp": true, "outputLine": "up"}}})",
       "field 'server.ready': must give exactly one of outputLine, command or tcp"},
      {R"({"server": {"start": ["x", "--port={prot}"], "ready": {"tcp": true}}})",
       "field 'server.start[1]': unknown placeholder {prot}"},
      {"{" + server + R"(, "pinned": {"setup": [[]]}})", "field 'pinned.setup[0]': must name a program to run"},
      {"{" + server + R"(, "faultCases": [{"program": "no_such_check", "name": "n", "reason": "r"}]})",
       "field 'faultCases[0].program': unknown program 'no_such_check'"},
      {"{" + server + R"(, "faultCases": [{"program": "integrity_check", "name": "n", "reason": "r", "expect": "PARTIAL"}]})",
       "field 'faultCases[0].expect': integrity_check has no verdict 'PARTIAL' (it has PASS, FAIL)"},
      {"{" + server + R"(, "healthy": [{"program": "replication_check", "expect": "PASS"}]})",
       "field 'healthy[0].reason': is required"},
      {"{" + server + R"(, "sever": {}})", "field 'sever': is not a known field"},
      // Servers under control commands: started by control.start, ready by their port or a command,
      // and a host or name is never an option for the program it is handed to.
      {R"({"server": {"start": ["x"], "ready": {"tcp": true}}, "control": {"servers": [{"host": "h", "name": "n"}],
          "start": ["ssh"], "stop": ["ssh"], "status": ["ssh"]}})",
       "field 'server.start': goes in control.start with control"},
      {R"({"server": {"ready": {"tcp": true}}, "control": {"servers": [{"host": "h", "name": "n"}],
          "start": ["ssh"], "stop": ["ssh"]}})",
       "field 'control.status': is required"},
      {R"({"server": {"ready": {"outputLine": "up"}}, "control": {"servers": [{"host": "h", "name": "n"}],
          "start": ["ssh"], "stop": ["ssh"], "status": ["ssh"]}})",
       "field 'server.ready.outputLine': cannot be read from a server under control commands: use tcp or command"},
      {R"({"server": {"ready": {"tcp": true}}, "control": {"servers": [{"host": "-oProxyCommand=x", "name": "n"}],
          "start": ["ssh"], "stop": ["ssh"], "status": ["ssh"]}})",
       "field 'control.servers[0].host': must be letters, digits and . _ - : @ (not starting with '-')"},
      {R"({"server": {"ready": {"tcp": true}}, "control": {"servers": [{"host": "h", "name": "n"}],
          "start": ["ssh"], "stop": ["ssh"], "status": ["ssh"], "freeze": ["ssh"]}})",
       "field 'control.freeze': is not a known field"},
      // A cap belongs to one program's configuration, not to every server of a role.
      {"{" + server + R"(, "follower": {"quickCapMb": 4}})", "field 'follower.quickCapMb': is not a known field"},
      {"{" + server + R"(, "healthy": [{"program": "integrity_check", "reason": "r", "server": {"capMb": 0}}]})",
       "field 'healthy[0].server.capMb': must be a whole number of megabytes from 1 to 65536"},
      {"{" + server + R"(, "faultCases": [{"program": "integrity_check", "name": "n", "reason": "r",
                                           "follower": {"extraArgs": ["--x"]}}]})",
       "field 'faultCases[0].follower': integrity_check runs no follower"},
      {"{" + server + R"(, "healthy": [{"program": "crash_inserter", "reason": "r"},
                                       {"program": "crash_verifier", "reason": "r"}]})",
       "field 'healthy[1].program': a second healthy configuration of crash_verifier's row"},
      // A target's own expectation of a nemesis cell names a cell of the table and a verdict of its program.
      {"{" + server + R"(, "nemeses": [{"program": "no_such_check", "nemesis": "pause", "expect": "PASS", "reason": "r"}]})",
       "field 'nemeses[0].program': unknown program 'no_such_check'"},
      {"{" + server + R"(, "nemeses": [{"program": "replication_check", "nemesis": "pause", "expect": "PASS", "reason": "r"}]})",
       "field 'nemeses[0].nemesis': replication_check has no nemesis 'pause' (it has kill-restart-follower, "
       "kill-restart-leader, pause-follower, disk-full-follower, cut-replication, cut-replication-to-end, "
       "disk-error-follower, slow-disk-follower, power-loss-follower)"},
      {"{" + server + R"(, "nemeses": [{"program": "pinned_check", "nemesis": "pause", "expect": "PASS", "reason": "r"}]})",
       "field 'nemeses[0].nemesis': pinned_check has no nemesis 'pause' (it has none)"},
      {"{" + server + R"(, "nemeses": [{"program": "replication_check", "nemesis": "pause-follower",
                                        "expect": "INCONCLUSIVE", "reason": "r"}]})",
       "field 'nemeses[0].expect': replication_check has no verdict 'INCONCLUSIVE' (it has PASS, PARTIAL, FAIL)"},
      {"{" + server + R"(, "nemeses": [{"program": "integrity_check", "nemesis": "disk-full", "expect": [], "reason": "r"}]})",
       "field 'nemeses[0].expect': must be \"caught\", a verdict word or a non-empty array of verdict words"},
      {"{" + server + R"(, "nemeses": [{"program": "integrity_check", "nemesis": "disk-full", "reason": "r"}]})",
       "field 'nemeses[0].expect': is required"},
      {"{" + server + R"(, "nemeses": [{"program": "integrity_check", "nemesis": "pause", "expect": "PASS", "reason": "r"},
                                       {"program": "integrity_check", "nemesis": "pause", "expect": "FAIL", "reason": "r"}]})",
       "field 'nemeses[1].nemesis': a second expectation of integrity_check under pause"},
      {"{" + server + R"(, "nemeses": [{"program": "integrity_check", "nemesis": "pause", "expect": "PASS", "reason": "r",
                                        "server": {}}]})",
       "field 'nemeses[0].server': is not a known field"},
      {"{" + server + R"(, "faultCases": [{"program": "integrity_check", "name": "n", "reason": ""}]})",
       "field 'faultCases[0].reason': must not be empty"},
      {"{" + server + R"(, "nemeses": [{"program": "integrity_check", "nemesis": "pause", "expect": "PASS", "reason": ""}]})",
       "field 'nemeses[0].reason': must not be empty"},
      {"{" + server + R"(, "faultCases": [{"program": "integrity_check", "name": "a/b", "reason": "r"},
                                          {"program": "integrity_check", "name": "a_b", "reason": "r"}]})",
       "field 'faultCases[1].name': a second case of integrity_check named 'a_b'"},
      // Commands that cannot run are refused before anything runs, naming the field and the command.
      {R"({"server": {"start": ["{bin}/refservr"], "ready": {"tcp": true}}})",
       "field 'server.start': " + suite::binDir() + "/refservr is not installed"},
      {R"({"server": {"start": ["{bin}/refserver"], "ready": {"command": ["no-such-ready-check"]}}})",
       "field 'server.ready.command': no-such-ready-check is not installed"},
      {"{" + server + R"(, "faultCases": [{"program": "integrity_check", "name": "n", "reason": "r",
                                           "server": {"start": ["no-such-server"]}}]})",
       "field 'faultCases[0].server.start': no-such-server is not installed"},
  };
  suite::TempDir dir("tarnwick-target");
  const std::string path = dir.path() + "/broken.json";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::ofstream(path, std::ios::trunc) << c.text;
    const auto r = suite::run({suite::binDir() + "/tarnwick_suite", "--target", path, "--results", dir.path()},
                              std::chrono::seconds(30));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("tarnwick_suite: target file " + path + ": " + c.message, 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
  }
  const auto unknown = suite::run({suite::binDir() + "/tarnwick_suite", "--target", "no-such-target"},
                                  std::chrono::seconds(30));
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.err.find("unknown target 'no-such-target'"), std::string::npos) << unknown.err;
  EXPECT_NE(unknown.err.find("known: external postgres redis refserver"), std::string::npos) << unknown.err;
}

// A mistyped option stops the runner before anything starts, naming the mistake.
TEST(SuiteRunner, BadArgumentsEndTwoNamingTheMistake) {
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--repeat", "x"}, "--repeat takes a whole number from 1 to 100, not 'x'"},
      {{"--repeat", "2x"}, "--repeat takes a whole number from 1 to 100, not '2x'"},
      {{"--repeat", "0"}, "--repeat takes a whole number from 1 to 100, not '0'"},
      {{"--only", "nope"}, "unknown program 'nope'"},
      {{"--quick", "--shard", "0/3"}, "--shard 0/3: K counts the shards from 1 to N (3), so K must be from 1 to 3"},
      {{"--shard", "x/3"}, "--shard takes K/N, shard K (from 1) of N, such as 1/3, not 'x/3'"},
      {{"--merge"}, "--merge needs the run folders of a list's shards"},
      {{"--merge", "results/run-1", "--quick"},
       "--merge makes one run of shards already played: it takes only --results besides"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    std::vector<std::string> argv = {suite::binDir() + "/tarnwick_suite"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const suite::RunResult r = suite::run(argv, std::chrono::seconds(30));
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_EQ(r.err.rfind("tarnwick_suite: " + c.err + "\n", 0), 0u) << r.err;
  }
}

TEST(SuiteReports, JunitIsWellFormedWithFailuresAttached) {
  suite::Result pass;
  pass.plan.program = "integrity_check";
  pass.status = 0;
  pass.plan.expected = {{"PASS", 0}};
  pass.verdict = "PASS";
  suite::Result fail = pass;
  fail.plan.program = "mixed_rw_check";
  fail.status = 2;
  fail.verdict = "FAIL";  // where PASS was expected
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
  EXPECT_EQ(faults, 21u);  // 18 cases, each of the 3 crash cases counted for both halves of the pair
  const auto lint = suite::run({"/usr/bin/xmllint", "--noout", runDir + "/junit.xml"}, std::chrono::seconds(30));
  EXPECT_EQ(lint.status, 0) << lint.err;
}

// The Redis target, quick, with its matrix of configurations: every program
// loads the Redis client library, and every configuration ends as its row
// expects, each for the reason its row gives.
TEST(SuiteRunner, RedisQuickSuiteAndFaultMatrixEndAsExpected) {
  if (const std::string why = testing_support::whyRedisTargetUnavailable(); !why.empty()) GTEST_SKIP() << why;
  testing_support::CrashLogGuard usersLog;
  suite::TempDir results("tarnwick-suite");
  const auto r = suite::run({suite::binDir() + "/tarnwick_suite", "--target", "redis", "--quick", "--fault-matrix",
                             "--results", results.path()},
                            std::chrono::minutes(8));
  EXPECT_EQ(r.status, 0) << tail(r.out) << r.err;
  EXPECT_NE(r.out.find("suite: every program ended as expected"), std::string::npos) << tail(r.out);
  const std::string runDir = runDirIn(results.path());
  const nlohmann::json report = nlohmann::json::parse(suite::readFileText(runDir + "/report.json"));
  EXPECT_TRUE(report["allAsExpected"].get<bool>());
  size_t healthy = 0, faults = 0;
  for (const auto& program : report["programs"]) {
    SCOPED_TRACE(program["program"].get<std::string>() + " " + program["fault"].get<std::string>());
    EXPECT_TRUE(program["asExpected"].get<bool>()) << program["verdict"] << " " << program["evidence"];
    const std::string library = program["clientLibrary"];
    const std::string redisLibraries = std::filesystem::path(suite::binDir()).parent_path().string() + "/backends/redis/rev";
    EXPECT_NE(library.find("=> " + redisLibraries), std::string::npos) << library;
    (program["fault"].get<std::string>().empty() ? healthy : faults)++;
  }
  EXPECT_EQ(healthy, 9u);
  EXPECT_EQ(faults, 17u);  // 14 configurations, the crash ones counted for both halves of the pair
  // A follower over its cap without one eviction is named for what it is, not "enough room".
  const nlohmann::json* replica = entryOf(report, "replica_eviction_check");
  ASSERT_NE(replica, nullptr);
  EXPECT_EQ((*replica)["verdict"], "INCONCLUSIVE");
  EXPECT_NE((*replica)["evidence"].get<std::string>().find(": the follower ignores its cap"), std::string::npos)
      << (*replica)["evidence"];
  const nlohmann::json* evicting = entryOf(report, "replica_eviction_check", "replica-evicts");
  ASSERT_NE(evicting, nullptr);
  EXPECT_EQ((*evicting)["evidence"].get<std::string>().find("ignores its cap"), std::string::npos)
      << (*evicting)["evidence"];
}

// Ctrl-C while the second program runs: every server stops, and the reports of
// what finished are written, the first program's charts drawn on the way out.
TEST(SuiteRunner, InterruptLeavesNoServerRunning) {
  suite::TempDir results("tarnwick-suite");
  suite::Process runner({suite::binDir() + "/tarnwick_suite", "--quick", "--only", "integrity_check,mixed_rw_check",
                         "--results", results.path()},
                        {results.path() + "/out", results.path() + "/err", false, ""});
  auto programsStarted = [&] {
    const std::string out = suite::readFileText(results.path() + "/out");
    size_t n = 0;
    for (size_t at = out.find("\nrun:"); at != std::string::npos; at = out.find("\nrun:", at + 1)) ++n;
    return n;
  };
  for (int i = 0; i < 6000 && programsStarted() < 2 && runner.running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(programsStarted(), 2u) << suite::readFileText(results.path() + "/out");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  runner.signal(SIGINT);
  EXPECT_EQ(runner.wait(std::chrono::seconds(30)), 130) << suite::readFileText(results.path() + "/err");
  tarnwick::database::Client::Config c;
  c.address = "127.0.0.1:9005";
  c.maxRetries = 0;
  tarnwick::database::Client probe(c);
  EXPECT_FALSE(probe.connect()) << "a server still answers on 9005";
  const std::string page = suite::readFileText(runDirIn(results.path()) + "/report.html");
  EXPECT_NE(page.find("<svg"), std::string::npos) << "the finished program's charts are missing";
}

// Servers started by hand: the runner runs what the user says is set up and
// answers, and reports every other program SKIPPED with its reason.
TEST(SuiteRunner, ExternalTargetRunsWhatItCanAndSkipsTheRest) {
  testing_support::CrashLogGuard usersLog;
  suite::TempDir results("tarnwick-suite");
  suite::TopologyOptions byHand;
  byHand.folder = results.path() + "/by-hand";
  byHand.serverCapMb = 4;  // what --quick gives integrity_check
  const auto servers = suite::startTopology(suite::defaultTarget(), suite::Topology::kSingle, byHand);
  const auto r = suite::run({suite::binDir() + "/tarnwick_suite", "--target", "external", "--external-setup",
                             "single,pair", "--quick", "--only", "integrity_check,crash_inserter,replication_check,"
                             "pinned_check", "--results", results.path()},
                            std::chrono::minutes(3));
  EXPECT_EQ(r.status, 3) << tail(r.out) << r.err;
  EXPECT_NE(r.out.find("suite: NOT EVERYTHING RAN"), std::string::npos) << tail(r.out);
  const nlohmann::json report = nlohmann::json::parse(suite::readFileText(runDirIn(results.path()) + "/report.json"));
  EXPECT_FALSE(report["allRan"].get<bool>());
  EXPECT_FALSE(report["allAsExpected"].get<bool>());
  struct Row {
    std::string program, verdict, skipped;
  };
  const Row rows[] = {
      {"integrity_check", "PASS", ""},
      {"pinned_check", "SKIPPED",
       "needs one server on 127.0.0.1:9005 with a cap of 8 MB and the collection \"settings\" pinned; say that it holds "
       "with --external-setup pinned"},
      {"crash_inserter", "SKIPPED",
       "the crash pair needs the runner to kill the server and restart it on the same data; servers started by hand "
       "cannot be killed and restarted by the runner"},
      {"crash_verifier", "SKIPPED",
       "the crash pair needs the runner to kill the server and restart it on the same data; servers started by hand "
       "cannot be killed and restarted by the runner"},
      {"replication_check", "SKIPPED", "nothing answers on 127.0.0.1:9006"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.program);
    const nlohmann::json* entry = entryOf(report, row.program);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ((*entry)["verdict"], row.verdict);
    EXPECT_EQ((*entry)["skipped"], row.skipped);
    EXPECT_EQ((*entry)["asExpected"], row.skipped.empty());
  }
  EXPECT_NE(r.out.find("crash_verifier                   SKIPPED      -       0         -        the crash pair needs"),
            std::string::npos) << tail(r.out);
  // The cap the program needs is the one the server reports.
  EXPECT_NE(r.out.find("cap of 127.0.0.1:9005 checked: the server reports 4 MB"), std::string::npos) << tail(r.out);

  // Told that the pinned set-up holds, the 4 MB server is refused for pinned_check's 8 MB: the user vouched
  // for a set-up that is not there, so the run stops, naming both caps.
  const auto wrongCap = suite::run({suite::binDir() + "/tarnwick_suite", "--target", "external", "--external-setup",
                                    "pinned", "--quick", "--only", "pinned_check", "--results", results.path()},
                                   std::chrono::minutes(3));
  EXPECT_EQ(wrongCap.status, 2) << tail(wrongCap.out) << wrongCap.err;
  EXPECT_NE(wrongCap.err.find("--external-setup pinned does not hold: the server on 127.0.0.1:9005 reports a cap of "
                              "4 MB; pinned_check needs 8 MB (quick run)"),
            std::string::npos) << wrongCap.err;
  EXPECT_NE(wrongCap.out.find("suite: NO VERDICT: --external-setup pinned does not hold"), std::string::npos)
      << tail(wrongCap.out);
}

// A socket listening on 127.0.0.1:PORT for as long as it lives, held by this test's process.
class StrayListener {
 public:
  explicit StrayListener(int port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listening_ = bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 && listen(fd_, 16) == 0;
  }
  ~StrayListener() { close(fd_); }
  bool listening() const { return listening_; }

 private:
  int fd_;
  bool listening_ = false;
};

// A stray server on 9005 is never judged: with readiness by a bare TCP
// connection (which the stray would satisfy) the runner refuses to start its
// server, names the holder and gives no verdict.
TEST(SuiteRunner, AStrayListenerOnTheServerPortIsRefusedNotJudged) {
  const StrayListener stray(suite::kServerPort);
  ASSERT_TRUE(stray.listening());
  suite::TempDir dir("tarnwick-suite");
  const auto r = runOnTargetFile(dir, "tcp", R"({
    "description": "refserver, ready when its port accepts a connection",
    "clientLibraryDirs": ["{buildDir}/client/rev1", "{buildDir}/client/rev2"],
    "server": {"start": ["{bin}/refserver", "--listen", "127.0.0.1:{port}", "--data-dir", "{dataDir}",
                         "--memory-cap-mb", "{capMb}"],
               "ready": {"tcp": true}}
  })", {"--only", "integrity_check,mixed_rw_check"});
  EXPECT_EQ(r.status, 4) << tail(r.out) << r.err;
  EXPECT_NE(r.err.find("127.0.0.1:9005, where the server must listen, is already held by pid " +
                       std::to_string(getpid()) + " ("),
            std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("verdict PASS"), std::string::npos) << tail(r.out);
  EXPECT_EQ(r.out.find("every program ended as expected"), std::string::npos) << tail(r.out);
  EXPECT_EQ(reportIn(dir.path())["programs"].size(), 0u);
}

// A healthy run that misses its rate gets the bare call's rate measured right
// after, so that a slow server can be told from a busy machine.
TEST(SuiteRunner, AHealthyRunBelowItsRateGetsTheMachineCeilingInItsEvidence) {
  suite::TempDir dir("tarnwick-suite");
  // A server that is slow in every run, so the healthy run fails its rate criterion.
  const auto r = runOnTargetFile(dir, "slow", R"({
    "description": "refserver with every insert 20 ms late",
    "clientLibraryDirs": ["{buildDir}/client/rev1", "{buildDir}/client/rev2"],
    "server": {"start": ["{bin}/refserver", "--listen", "127.0.0.1:{port}", "--data-dir", "{dataDir}",
                         "--memory-cap-mb", "{capMb}", "--fault", "slow-writes=20"],
               "ready": {"outputLine": "listening on "}}
  })", {"--only", "multi_project_stress"});
  EXPECT_EQ(r.status, 1) << tail(r.out) << r.err;
  const nlohmann::json report = reportIn(dir.path());
  const nlohmann::json* healthy = entryOf(report, "multi_project_stress");
  ASSERT_TRUE(healthy);
  EXPECT_EQ((*healthy)["verdict"], "FAIL");
  const std::string evidence = (*healthy)["evidence"];
  const size_t at = evidence.find("; machine ceiling at the time: ");
  ASSERT_NE(at, std::string::npos) << evidence;
  EXPECT_GT(std::atol(evidence.c_str() + at + 31), 0) << evidence;
  EXPECT_NE(evidence.find(" calls/s (15 threads getting a missing document)"), std::string::npos) << evidence;
}

// A server that ends while its program runs makes the run an ERROR, named in
// the evidence with its exit status and its last error line (a program left
// retrying against it is stopped after a grace). Here refserver is killed 2 s
// into a 4 s run, and the shell around it says why and ends with status 3.
TEST(SuiteRunner, AServerThatEndsMidRunMakesTheRunAnError) {
  suite::TempDir dir("tarnwick-suite");
  const auto r = runOnTargetFile(dir, "dying", R"({
    "description": "refserver killed 2 s after it started",
    "clientLibraryDirs": ["{buildDir}/client/rev1", "{buildDir}/client/rev2"],
    "server": {"start": ["sh", "-c", "'{bin}/refserver' --listen 127.0.0.1:{port} --data-dir '{dataDir}' --memory-cap-mb {capMb} & sleep 2; kill -9 $!; echo 'fatal: the test killed it' >&2; echo 'stats: 5 writes' >&2; exit 3"],
               "ready": {"outputLine": "listening on "}}
  })", {"--only", "mixed_rw_check"});
  EXPECT_EQ(r.status, 1) << tail(r.out) << r.err;
  const nlohmann::json report = reportIn(dir.path());
  const nlohmann::json* entry = entryOf(report, "mixed_rw_check");
  ASSERT_TRUE(entry);
  EXPECT_EQ((*entry)["verdict"], "ERROR");
  const std::string evidence = (*entry)["evidence"];
  EXPECT_NE(evidence.find("server ended with status 3 while the program ran: fatal: the test killed it"),
            std::string::npos) << evidence;
}

// A target's library folder comes first: the programs load its library (as
// ldd records it), a case that does not end as its row expects keeps its
// server data and fails the run, and one that does leaves no data behind.
TEST(SuiteRunner, TargetLibraryLoadsAndDataStaysOnlyWhereUnexpected) {
  testing_support::CrashLogGuard usersLog;
  suite::TempDir dir("tarnwick-suite");
  const std::string library = dir.path() + "/maker lib";
  std::filesystem::create_directories(library);
  // Both revisions: a library the project did not build is checked against the client contract first.
  for (const char* revision : {"1", "2"}) {
    std::filesystem::copy_file(suite::binDir() + "/../client/rev" + revision + "/libtarnwick-db-client.so." + revision,
                               library + "/libtarnwick-db-client.so." + revision);
  }
  const auto r = runOnTargetFile(dir, "mine", R"({
    "description": "refserver behind a library folder of its own",
    "clientLibraryDirs": ["{targetDir}/maker lib"],
    "server": {"start": ["{bin}/refserver", "--listen", "127.0.0.1:{port}", "--data-dir", "{dataDir}",
                         "--memory-cap-mb", "{capMb}"],
               "ready": {"command": ["{bin}/tarnwick_probe", "127.0.0.1:{port}"], "expectOutput": "capBytes: "}},
    "faultCases": [{"program": "integrity_check", "name": "lose-evicted", "expect": "PASS",
                    "server": {"extraArgs": ["--fault", "lose-evicted"]},
                    "reason": "a deliberately wrong expectation"}]
  })", {"--fault-matrix", "--only", "integrity_check"});
  EXPECT_EQ(r.status, 1) << tail(r.out) << r.err;
  // The case's expectation and reason come before anything runs.
  const size_t announced = r.out.find("integrity_check                  lose-evicted                PASS                a deliberately wrong expectation");
  EXPECT_NE(announced, std::string::npos) << r.out.substr(0, 2000);
  EXPECT_LT(announced, r.out.find("[1/9] integrity_check"));
  EXPECT_NE(r.out.find("integrity_check                  lose-evicted                PASS                NOT AS EXPECTED  FAIL"),
            std::string::npos) << tail(r.out);

  const std::string runDir = runDirIn(dir.path());
  const nlohmann::json report = reportIn(dir.path());
  const nlohmann::json* healthy = entryOf(report, "integrity_check");
  const nlohmann::json* fault = entryOf(report, "integrity_check", "lose-evicted");
  ASSERT_TRUE(healthy && fault);
  const std::string picked = "libtarnwick-db-client.so.1 => " + library + "/libtarnwick-db-client.so.1";
  EXPECT_EQ((*healthy)["clientLibrary"], picked);
  EXPECT_NE(r.out.find("  integrity_check: " + picked + "\n"), std::string::npos) << tail(r.out);
  EXPECT_NE(suite::readFileText(runDir + "/report.html").find(suite::xmlEscape(picked)), std::string::npos);

  EXPECT_EQ((*healthy)["verdict"], "PASS");
  EXPECT_TRUE((*healthy)["dataRemoved"].get<bool>());
  EXPECT_FALSE(std::filesystem::exists(runDir + "/integrity_check/server-data"));
  EXPECT_EQ((*fault)["verdict"], "FAIL");
  EXPECT_EQ((*fault)["keptData"], nlohmann::json::array({runDir + "/faults/integrity_check--lose-evicted/server-data"}));
  EXPECT_TRUE(std::filesystem::exists(runDir + "/faults/integrity_check--lose-evicted/server-data"));
  for (const auto& entry : std::filesystem::recursive_directory_iterator(runDir)) {
    EXPECT_NE(entry.path().extension(), ".gp") << "a chart script was left behind: " << entry.path();
  }
}

}  // namespace
