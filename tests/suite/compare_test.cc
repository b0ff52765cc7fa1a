// Comparing a run with a baseline: tarnwick_suite --compare over two run
// folders written here with known figures (a table of cases: faster, slower
// within the band and beyond it, a band from repeats, a verdict no longer as
// expected, runs that cannot be compared, unreadable runs), and end to end
// two quick runs against refserver, the second slowed down by a fault that
// keeps every floor: both green, the slower rates a regression.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "compare.h"
#include "process.h"

namespace {

// One entry of a synthetic report: mixed_rw_check's two judged figures and one count.
struct Round {
  std::string verdict = "PASS";
  bool asExpected = true;
  double insertRate = 1000;
  double p99 = 10;
  std::string nemesis = "";  // "" : the healthy run
};

nlohmann::json entry(const std::string& runDir, const Round& r, int round) {
  return {{"program", "mixed_rw_check"},
          {"fault", ""},
          {"nemesis", r.nemesis},
          {"verdict", r.verdict},
          {"asExpected", r.asExpected},
          {"skipped", ""},
          {"notExercised", ""},
          {"round", round},
          {"folder", runDir + "/round-" + std::to_string(round) + "/mixed_rw_check"},
          {"figures",
           {{{"name", "insert rate"}, {"value", r.insertRate}, {"unit", "ops/s"}, {"better", "higher"}},
            {{"name", "read p99"}, {"value", r.p99}, {"unit", "ms"}, {"better", "lower"}},
            {{"name", "evicted stubs"}, {"value", 500}, {"unit", "stubs"}, {"better", "neither"}}}}};
}

// Writes DIR/report.json of a run of `target` with one entry per round.
void writeRun(const std::string& dir, const std::vector<Round>& rounds, const std::string& target = "refserver",
              bool quick = true) {
  std::filesystem::create_directories(dir);
  nlohmann::json report = {{"version", suite::kReportVersion}, {"mode", target + (quick ? ", quick" : ", full")},
                           {"target", target},                 {"targetFile", "/t/" + target + ".json"},
                           {"targetDigest", "d1"},             {"quick", quick},
                           {"repeat", rounds.size()},          {"programs", nlohmann::json::array()}};
  for (size_t i = 0; i < rounds.size(); ++i) report["programs"].push_back(entry(dir, rounds[i], static_cast<int>(i) + 1));
  std::ofstream(dir + "/report.json") << report.dump(2);
}

suite::RunResult compare(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {suite::binDir() + "/tarnwick_suite", "--compare"};
  argv.insert(argv.end(), args.begin(), args.end());
  return suite::run(argv, std::chrono::seconds(30));
}

TEST(CompareRuns, FiguresAndVerdictsAgainstTheBand) {
  struct Case {
    std::string name;
    std::vector<Round> baseline;
    std::vector<Round> run;
    std::vector<std::string> extraArgs;
    int status;
    std::vector<std::string> lines;  // each must appear whole in the output
  };
  const std::string header =
      "program / figure                    case                    baseline      this run      change   band"
      "            result";
  const Case cases[] = {
      {"faster", {{}}, {{.insertRate = 1500, .p99 = 10}}, {}, 0,
       {header,
        "mixed_rw_check                      healthy                 PASS          PASS                                   as expected in both",
        "  insert rate (ops/s, higher)                               1000          1500          +50.0%   ±10.0%          better",
        "  read p99 (ms, lower)                                      10            10            +0.0%    ±10.0%          within band",
        "  evicted stubs (stubs)                                     500           500           +0.0%                    informational",
        "compare: no regression beyond the noise"}},
      {"slower within the band", {{}}, {{.insertRate = 950, .p99 = 10.5}}, {}, 0,
       {"  insert rate (ops/s, higher)                               1000          950           -5.0%    ±10.0%          within band",
        "  read p99 (ms, lower)                                      10            10.5          +5.0%    ±10.0%          within band",
        "compare: no regression beyond the noise"}},
      {"slower beyond the band", {{}}, {{.insertRate = 800, .p99 = 25}}, {}, 1,
       {"  insert rate (ops/s, higher)                               1000          800           -20.0%   ±10.0%          REGRESSION",
        "  read p99 (ms, lower)                                      10            25            +150.0%  ±10.0%          REGRESSION",
        "compare: REGRESSION: 2 figures worse beyond the band, 0 verdicts no longer as expected"}},
      {"a band set wider", {{}}, {{.insertRate = 800, .p99 = 10}}, {"--band", "25"}, 0,
       {"band: a figure beyond 25.0% of its baseline is beyond the noise (set with --band); where a run has "
        "--repeat rounds, the spread of its rounds is the band instead",
        "  insert rate (ops/s, higher)                               1000          800           -20.0%   ±25.0%          within band"}},
      // Rounds of 900, 1000 and 1100 spread 20% around their mean: 850 is inside it, 750 beyond.
      {"slower within the repeats' spread", {{.insertRate = 900}, {.insertRate = 1000}, {.insertRate = 1100}},
       {{.insertRate = 850}}, {}, 0,
       {"mixed_rw_check                      healthy                 PASS x3       PASS                                   as expected in both",
        "  insert rate (ops/s, higher)                               1000          850           -15.0%   ±20.0% repeats  within band"}},
      {"slower beyond the repeats' spread", {{.insertRate = 900}, {.insertRate = 1000}, {.insertRate = 1100}},
       {{.insertRate = 750}}, {}, 1,
       {"  insert rate (ops/s, higher)                               1000          750           -25.0%   ±20.0% repeats  REGRESSION"}},
      {"verdict no longer as expected", {{}}, {{.verdict = "FAIL", .asExpected = false, .insertRate = 1000}}, {}, 1,
       {"mixed_rw_check                      healthy                 PASS          FAIL                                   REGRESSION: no longer as expected",
        "compare: REGRESSION: 0 figures worse beyond the band, 1 verdict no longer as expected"}},
      {"one round of three no longer as expected", {{}},
       {{}, {.verdict = "FAIL", .asExpected = false}, {}}, {}, 1,
       {"mixed_rw_check                      healthy                 PASS          PASS/FAIL/PASS                          REGRESSION: no longer as expected"}},
      {"now as expected", {{.verdict = "FAIL", .asExpected = false}}, {{}}, {}, 0,
       {"mixed_rw_check                      healthy                 FAIL          PASS                                   now as expected"}},
      // The case column widens to a nemesis cell's name, and every line keeps to it.
      {"a case wider than the column", {{.nemesis = "pause-1.5s-every-5s"}}, {{.nemesis = "pause-1.5s-every-5s"}}, {}, 0,
       {"program / figure                    case                        baseline      this run      change   band            result",
        "mixed_rw_check                      nemesis pause-1.5s-every-5s PASS          PASS                                   as expected in both",
        "  insert rate (ops/s, higher)                                   1000          1000          +0.0%    ±10.0%          within band"}},
  };
  suite::TempDir dir("tarnwick-compare");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string a = dir.path() + "/" + c.name + "/run-a";
    const std::string b = dir.path() + "/" + c.name + "/run-b";
    writeRun(a, c.baseline);
    writeRun(b, c.run);
    std::vector<std::string> args = {a, b};
    args.insert(args.end(), c.extraArgs.begin(), c.extraArgs.end());
    const auto r = compare(args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    for (const auto& line : c.lines) EXPECT_NE(r.out.find(line + "\n"), std::string::npos) << line << "\n---\n" << r.out;
    EXPECT_EQ(r.err, "");
  }
}

TEST(CompareRuns, RunsThatCannotBeComparedOrReadExitTwoNamingWhy) {
  suite::TempDir dir("tarnwick-compare");
  const std::string base = dir.path() + "/run-base";
  writeRun(base, {{}});
  writeRun(dir.path() + "/run-redis", {{}}, "redis");
  writeRun(dir.path() + "/run-full", {{}}, "refserver", false);
  std::filesystem::create_directories(dir.path() + "/run-empty");
  std::filesystem::create_directories(dir.path() + "/run-broken");
  std::ofstream(dir.path() + "/run-broken/report.json") << "{ \"target\": ";
  std::filesystem::create_directories(dir.path() + "/run-lacking");
  std::ofstream(dir.path() + "/run-lacking/report.json")
      << R"({"version": 1, "target": "refserver", "quick": true, "programs": [{"program": "x", "asExpected": true}]})";
  struct Case {
    std::vector<std::string> args;
    std::string err;  // the start of standard error
  };
  const Case cases[] = {
      {{base, dir.path() + "/run-redis"},
       "tarnwick_suite: cannot compare " + base + " with " + dir.path() +
           "/run-redis: the runs judged different targets (refserver and redis): their figures measure different servers\n"},
      {{base, dir.path() + "/run-full"},
       "tarnwick_suite: cannot compare " + base + " with " + dir.path() +
           "/run-full: one run is quick and the other full (the baseline is quick): quick runs use smaller arguments and caps\n"},
      {{base, dir.path() + "/run-none"}, "tarnwick_suite: cannot compare: " + dir.path() + "/run-none: no such run folder\n"},
      {{base, dir.path() + "/run-empty"},
       "tarnwick_suite: cannot compare: " + dir.path() +
           "/run-empty/report.json: cannot be read (a run folder holds the report.json its run wrote)\n"},
      {{dir.path() + "/run-broken", base},
       "tarnwick_suite: cannot compare: " + dir.path() + "/run-broken/report.json: not valid JSON: "},
      {{dir.path() + "/run-lacking", base},
       "tarnwick_suite: cannot compare: " + dir.path() + "/run-lacking/report.json: field 'programs[0].verdict' is missing\n"},
      {{base}, "tarnwick_suite: --compare needs two run folders: the baseline and the run\n"},
      {{base, base, "--quick"}, "tarnwick_suite: --compare compares two runs already made: it takes only --band besides\n"},
      {{base, base, "--band", "ten"}, "tarnwick_suite: --band takes a percentage from 0 to 1000, not 'ten'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const auto r = compare(c.args);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
  }
  // Refused runs still say on standard output what was refused.
  const auto refused = compare({base, dir.path() + "/run-redis"});
  EXPECT_NE(refused.out.find("compare: NOT COMPARED: the runs cannot be compared\n"), std::string::npos) << refused.out;
}

// The figures of a report written by this build and the folder of a moved run are read back.
TEST(CompareRuns, MovedRunFolderStillFindsItsOutput) {
  suite::TempDir dir("tarnwick-compare");
  writeRun(dir.path() + "/old/run-1", {{}});
  std::filesystem::rename(dir.path() + "/old/run-1", dir.path() + "/run-1");
  const suite::RunReport report = suite::loadReport(dir.path() + "/run-1");
  ASSERT_EQ(report.entries.size(), 1u);
  EXPECT_EQ(report.entries[0].folder, dir.path() + "/run-1/round-1/mixed_rw_check");
  EXPECT_EQ(report.entries[0].figures.at(1), (suite::Figure{"read p99", 10, "ms", suite::Better::kLower}));
}

std::string runDirIn(const std::string& root) {
  for (const auto& entry : std::filesystem::directory_iterator(root)) {
    if (entry.path().filename().string().rfind("run-", 0) == 0) return entry.path().string();
  }
  return "";
}

// tarnwick_suite in a network namespace of its own (its fixed ports stay its own) and a mount
// namespace with a tmpfs at the crash log's folder; empty when this machine cannot give them.
std::vector<std::string> inNamespaces(const std::vector<std::string>& argv) {
  std::vector<std::string> wrapped = {"/usr/bin/unshare", "-n", "-m", "/bin/sh", "-c",
                                      "ip link set lo up && mkdir -p /tmp/tarnwick-loadtest-crash && "
                                      "mount -t tmpfs none /tmp/tarnwick-loadtest-crash && exec \"$@\"",
                                      "sh"};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

// Two quick runs of the two rate-judging programs on refserver --sync normal (a commit not synced
// to the disk: the rates are the server's, not the disk's): the baseline, then a target file of the
// same name whose healthy configurations also slow every insert by 1 ms. The server works about two
// inserts at a time, so on this machine that takes both programs' insert rates from about 1200/s to
// about 700/s: a third lower, above their floors (500/s and 600/s). Both runs are green; the
// comparison shows the slower insert rates as a regression and exits 1. A machine busy enough to
// push the slowed run under a floor fails it for that reason, which its output says.
TEST(CompareRuns, SlowerWritesAreARegressionWhileBothRunsPass) {
  if (geteuid() != 0 ||
      suite::run(inNamespaces({"/bin/true"}), std::chrono::seconds(10)).status != 0) {
    GTEST_SKIP() << "needs root and unshare -n -m for namespaces of its own";
  }
  suite::TempDir dir("tarnwick-compare");
  const std::string suiteBin = suite::binDir() + "/tarnwick_suite";
  const std::vector<std::string> quick = {"--quick", "--only", "multi_project_stress,mixed_rw_check"};
  // refserver's target with both programs' healthy servers given `extraArgs`, in dir/FOLDER/refserver.json.
  auto writeTarget = [&](const std::string& folder, const std::vector<std::string>& extraArgs,
                         const std::string& reason) {
    nlohmann::json target = nlohmann::json::parse(suite::readFileText(std::string(TARNWICK_SOURCE_DIR) +
                                                                      "/targets/refserver.json"));
    target["healthy"] = nlohmann::json::array();
    for (const char* program : {"mixed_rw_check", "multi_project_stress"}) {
      target["healthy"].push_back({{"program", program}, {"server", {{"extraArgs", extraArgs}}}, {"reason", reason}});
    }
    std::filesystem::create_directories(dir.path() + "/" + folder);
    std::ofstream(dir.path() + "/" + folder + "/refserver.json") << target.dump(2);
    return dir.path() + "/" + folder + "/refserver.json";
  };
  const std::string normal = writeTarget("normal", {"--sync", "normal"}, "commits reach the disk at checkpoints");
  std::vector<std::string> first = {suiteBin, "--results", dir.path() + "/a", "--target", normal};
  first.insert(first.end(), quick.begin(), quick.end());
  const auto a = suite::run(inNamespaces(first), std::chrono::minutes(4));
  ASSERT_EQ(a.status, 0) << a.out << a.err;
  const std::string baseline = runDirIn(dir.path() + "/a");

  const std::string slow = writeTarget("slow", {"--sync", "normal", "--fault", "slow-writes=1"},
                                       "every insert waits 1 ms: slower, above the floors");
  std::vector<std::string> second = {suiteBin, "--results", dir.path() + "/b", "--target",
                                     slow, "--baseline", baseline};
  second.insert(second.end(), quick.begin(), quick.end());
  const auto b = suite::run(inNamespaces(second), std::chrono::minutes(4));
  EXPECT_EQ(b.status, 1) << b.out << b.err;
  EXPECT_NE(b.out.find("suite: every program ended as expected\nsuite: REGRESSION against the baseline " + baseline +
                       "\n"),
            std::string::npos)
      << b.out;
  EXPECT_NE(b.out.find("flag: the target files differ ("), std::string::npos) << b.out;
  const std::string run = runDirIn(dir.path() + "/b");
  const nlohmann::json report = nlohmann::json::parse(suite::readFileText(run + "/report.json"));
  ASSERT_TRUE(report.contains("comparison")) << report.dump(2);
  const nlohmann::json& comparison = report["comparison"];
  EXPECT_TRUE(comparison["regression"].get<bool>());
  EXPECT_EQ(comparison["verdictRegressions"], 0);
  for (const auto& e : comparison["entries"]) {
    SCOPED_TRACE(e["program"].get<std::string>());
    EXPECT_TRUE(e["baselineAsExpected"].get<bool>() && e["runAsExpected"].get<bool>());
    bool insertRate = false;
    for (const auto& f : e["figures"]) {
      if (f["name"] != "insert rate") continue;
      insertRate = true;
      EXPECT_EQ(f["result"], "regression") << f.dump();
    }
    EXPECT_TRUE(insertRate) << e.dump(2);
  }
  // The terminal says the same, once per program, and so does --compare over the two folders.
  size_t regressions = 0;
  for (size_t at = b.out.find("  insert rate (ops/s, higher)"); at != std::string::npos;
       at = b.out.find("  insert rate (ops/s, higher)", at + 1)) {
    regressions += b.out.substr(at, b.out.find('\n', at) - at).ends_with(" REGRESSION");
  }
  EXPECT_EQ(regressions, 2u) << b.out;
  const auto again = compare({baseline, run});
  EXPECT_EQ(again.status, 1) << again.out << again.err;
  EXPECT_NE(suite::readFileText(run + "/report.html").find("<h2 id=\"comparison\">Compared with "),
            std::string::npos);
}

}  // namespace
