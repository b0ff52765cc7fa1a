// Comparing a run with a baseline: tarnwick_suite --compare over two run
// folders written here with known figures (a table of cases: one round a side
// judged by the band alone, noisy rounds against a real slowdown, --band with
// rounds, changes within a figure's resolution, MACHINE BUSY rounds left out,
// the probe's figures, another target, verdicts no longer as expected, runs
// that cannot be compared, unreadable runs), the rank test's p-values, and end to end
// two quick runs against refserver, the second slowed down by a fault that
// keeps every floor: both green, the slower rates a regression.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <nlohmann/json.hpp>

#include "compare.h"
#include "process.h"

namespace {

// One entry of a synthetic report: mixed_rw_check's judged figures (read p99 in the table's 100 ms
// buckets) and one count, and where given the open-loop probe's p99 and stalls.
struct Round {
  std::string verdict = "PASS";
  bool asExpected = true;
  double insertRate = 1000;
  double p99 = 10;
  std::string nemesis = "";      // "" : the healthy run
  std::string machineBusy = "";  // why the machine left the round no verdict
  double othersPercent = 3;      // the share of the processors other work took meanwhile
  std::optional<double> probeP99 = std::nullopt;
  int stalls = 0;  // besides one while the server was down, which is never counted
  std::string serverArgs = "--memory-cap-mb 8";  // the server's arguments besides its address and data folder
  std::optional<std::string> followerArgs = std::nullopt;  // a follower's too, for a pair
};

nlohmann::json entry(const std::string& runDir, const Round& r, int round) {
  nlohmann::json e = {{"program", "mixed_rw_check"},
                      {"fault", ""},
                      {"nemesis", r.nemesis},
                      {"verdict", r.machineBusy.empty() ? r.verdict : "MACHINE BUSY"},
                      {"asExpected", r.machineBusy.empty() && r.asExpected},
                      {"skipped", ""},
                      {"notExercised", ""},
                      {"machineBusy", r.machineBusy},
                      {"round", round},
                      {"folder", runDir + "/round-" + std::to_string(round) + "/mixed_rw_check"},
                      {"notes", "server: /bin/refserver --listen 127.0.0.1:9005 --data-dir " + runDir + "/round-" +
                                    std::to_string(round) + "/mixed_rw_check/server-data " + r.serverArgs + "\n" +
                                    (r.followerArgs ? "server: /bin/refserver --listen 127.0.0.1:9006 --follow "
                                                      "127.0.0.1:9005 " + *r.followerArgs + "\n"
                                                    : "") +
                                    "nemesis: none\n"},
                      {"probe", nullptr},
                      {"machine", {{"othersCpuPercent", r.othersPercent}, {"busyThresholdPercent", 25}}},
                      {"figures",
                       {{{"name", "insert rate"}, {"value", r.insertRate}, {"unit", "ops/s"}, {"better", "higher"}},
                        {{"name", "read p99"}, {"value", r.p99}, {"unit", "ms"}, {"better", "lower"}},
                        {{"name", "evicted stubs"}, {"value", 500}, {"unit", "stubs"}, {"better", "neither"}}}}};
  if (r.probeP99) {
    nlohmann::json stalls = {{{"startMs", 100}, {"lengthMs", 900}, {"onServer", true}, {"whileDown", true}}};
    for (int i = 0; i < r.stalls; ++i) {
      stalls.push_back({{"startMs", 2000 + i * 1000}, {"lengthMs", 300}, {"onServer", true}, {"whileDown", false}});
    }
    e["probe"] = {{"failure", ""}, {"intendedP99Ms", *r.probeP99}, {"stalls", stalls}};
  }
  return e;
}

// Writes DIR/report.json of a run of `target` with one entry per round.
void writeRun(const std::string& dir, const std::vector<Round>& rounds, const std::string& target = "refserver",
              bool quick = true) {
  std::filesystem::create_directories(dir);
  nlohmann::json report = {{"version", suite::kReportVersion}, {"mode", target + (quick ? ", quick" : ", full")},
                           {"target", target},                 {"targetFile", "/t/" + target + ".json"},
                           {"targetDigest", "d-" + target},    {"quick", quick},
                           {"repeat", rounds.size()},          {"programs", nlohmann::json::array()}};
  for (size_t i = 0; i < rounds.size(); ++i) report["programs"].push_back(entry(dir, rounds[i], static_cast<int>(i) + 1));
  std::ofstream(dir + "/report.json") << report.dump(2);
}

suite::RunResult compare(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {suite::binDir() + "/tarnwick_suite", "--compare"};
  argv.insert(argv.end(), args.begin(), args.end());
  return suite::run(argv, std::chrono::seconds(30));
}

std::vector<Round> rates(std::initializer_list<double> values) {
  std::vector<Round> rounds;
  for (double v : values) rounds.push_back({.insertRate = v});
  return rounds;
}

TEST(CompareRuns, FiguresAndVerdictsAgainstBandResolutionAndNoise) {
  struct Case {
    std::string name;
    std::vector<Round> baseline;
    std::vector<Round> run;
    std::vector<std::string> extraArgs;
    int status;
    std::vector<std::string> lines;  // each must appear whole in the output
    std::string runTarget = "refserver";
  };
  const std::string header =
      "program / figure                    case                    baseline      this run      change   band    "
      "resolution  test (rounds)     result";
  const std::string indicative = "indicative: some figures had fewer than 3 rounds on a side (--repeat 3 on both runs, with no round MACHINE "
      "BUSY, gives the test)";
  const Case cases[] = {
      {"faster, one round each", {{}}, {{.insertRate = 1500, .p99 = 10}}, {}, 0,
       {header,
        "band: a figure counts only when it moved beyond 10.0% of its baseline (the default; --band PERCENT sets "
        "it) and beyond its resolution",
        "test: with 3 or more rounds on each side, the rounds must also differ beyond their noise (one-sided "
        "Mann-Whitney U test on the rounds, exact for small samples, at the 5.0% level); with fewer the comparison "
        "is indicative: the band alone",
        indicative,
        "mixed_rw_check                      healthy                 PASS          PASS                                                         as expected in both",
        "  insert rate (ops/s, higher)                               1000          1500          +50.0%   ±10.0%  -           indicative (1:1)  better",
        "  read p99 (ms, lower)                                      10            10            +0.0%    ±10.0%  100 ms      indicative (1:1)  within resolution",
        "  evicted stubs (stubs)                                     500           500           +0.0%                                          informational",
        "compare: no regression beyond the noise"}},
      {"slower within the band", {{}}, {{.insertRate = 950}}, {}, 0,
       {"  insert rate (ops/s, higher)                               1000          950           -5.0%    ±10.0%  -           indicative (1:1)  within band",
        "compare: no regression beyond the noise"}},
      // One round a side: the band alone calls it; read p99 moved 15 ms inside one 100 ms bucket.
      {"slower beyond the band, one round each", {{}}, {{.insertRate = 800, .p99 = 25}}, {}, 1,
       {indicative,
        "  insert rate (ops/s, higher)                               1000          800           -20.0%   ±10.0%  -           indicative (1:1)  REGRESSION",
        "  read p99 (ms, lower)                                      10            25            +150.0%  ±10.0%  100 ms      indicative (1:1)  within resolution",
        "compare: REGRESSION: 1 figure worse beyond the noise, 0 verdicts no longer as expected"}},
      {"a band set wider", {{}}, {{.insertRate = 800}}, {"--band", "25"}, 0,
       {"band: a figure counts only when it moved beyond 25.0% of its baseline (set with --band) and beyond its "
        "resolution",
        "  insert rate (ops/s, higher)                               1000          800           -20.0%   ±25.0%  -           indicative (1:1)  within band"}},
      // Rounds that overlap: a mean 17% lower is noise (rank sums: p = 7/20).
      {"two healthy runs with noisy rounds", rates({700, 1300, 1000}), rates({600, 1100, 800}), {}, 0,
       {"mixed_rw_check                      healthy                 PASS x3       PASS x3                                                      as expected in both",
        "  insert rate (ops/s, higher)                               1000          833           -16.7%   ±10.0%  -           p=0.350 (3:3)     within noise",
        "compare: no regression beyond the noise"}},
      // Every round slower than every baseline round: p = 1/20.
      {"a real slowdown with rounds", rates({950, 1000, 1050}), rates({700, 750, 800}), {}, 1,
       {"  insert rate (ops/s, higher)                               1000          750           -25.0%   ±10.0%  -           p=0.050 (3:3)     REGRESSION",
        "compare: REGRESSION: 1 figure worse beyond the noise, 0 verdicts no longer as expected"}},
      {"--band counts with rounds", rates({950, 1000, 1050}), rates({700, 750, 800}), {"--band", "30"}, 0,
       {"  insert rate (ops/s, higher)                               1000          750           -25.0%   ±30.0%  -           p=0.050 (3:3)     within band"}},
      // Two rounds a side can never reach 5 %: the band alone, said so.
      {"two rounds a side are indicative", rates({950, 1050}), rates({700, 800}), {}, 1,
       {indicative,
        "  insert rate (ops/s, higher)                               1000          750           -25.0%   ±10.0%  -           indicative (2:2)  REGRESSION"}},
      {"a change within the resolution with rounds",
       {{.p99 = 10}, {.p99 = 10}, {.p99 = 10}}, {{.p99 = 90}, {.p99 = 90}, {.p99 = 90}}, {}, 0,
       {"  read p99 (ms, lower)                                      10            90            +800.0%  ±10.0%  100 ms      p=0.050 (3:3)     within resolution",
        "compare: no regression beyond the noise"}},
      // The busy round (a rate of 5000) would lift this run's mean above the baseline's.
      {"a MACHINE BUSY round is left out and named", rates({950, 1000, 1050}),
       {{.insertRate = 700}, {.insertRate = 5000, .machineBusy = "others took 85% of the processors"},
        {.insertRate = 750}, {.insertRate = 800}}, {}, 1,
       {"mixed_rw_check                      healthy                 PASS x3       PASS/MACHINE BUSY/PASS/PASS                                                as expected in both",
        "  left out: this run's round 2: MACHINE BUSY: others took 85% of the processors",
        "  insert rate (ops/s, higher)                               1000          750           -25.0%   ±10.0%  -           p=0.050 (3:3)     REGRESSION"}},
      // A round that passed while other work took the machine keeps its verdict; its slow rate says
      // nothing of the server and would make this a regression.
      {"a starved round's figures are left out", rates({950, 1000, 1050}),
       {{.insertRate = 1000}, {.insertRate = 300, .othersPercent = 61}, {.insertRate = 980}, {.insertRate = 1020}}, {}, 0,
       {"mixed_rw_check                      healthy                 PASS x3       PASS x4                                                      as expected in both",
        "  left out: this run's round 2, its figures (its verdict counts): other work took 61 % of the processors (more than 25 %)",
        "  insert rate (ops/s, higher)                               1000          1000          +0.0%    ±10.0%  -           p=0.600 (3:3)     within band",
        "compare: no regression beyond the noise"}},
      {"every round starved: verdicts compared, figures not", {{}}, {{.verdict = "FAIL", .asExpected = false, .insertRate = 100, .othersPercent = 70}}, {}, 1,
       {"  figures not compared: the machine starved every round of this run",
        "starved: the figures of 1 entry were not compared (other work took the machine while every round of a side ran); compare them again from runs on a calmer machine",
        "compare: REGRESSION: 0 figures worse beyond the noise, 1 verdict no longer as expected"}},
      {"every round MACHINE BUSY", {{}}, {{.machineBusy = "others took 90% of the processors"}}, {}, 0,
       {"mixed_rw_check                      healthy                 PASS          MACHINE BUSY                                                 "
        "not compared: this run MACHINE BUSY in every round: others took 90% of the processors"}},
      // The probe's precise p99 shows the slowdown the bucketed read p99 cannot; a stall while the
      // server was down is not counted.
      {"the probe's p99 and stalls", {{.probeP99 = 5}}, {{.p99 = 90, .probeP99 = 50, .stalls = 2}}, {}, 1,
       {"  read p99 (ms, lower)                                      10            90            +800.0%  ±10.0%  100 ms      indicative (1:1)  within resolution",
        "  probe intended p99 (ms, lower)                            5             50            +900.0%  ±10.0%  1 ms        indicative (1:1)  REGRESSION",
        "  probe stalls (stalls, lower)                              0             2             n/a      ±10.0%  1 stalls    indicative (1:1)  REGRESSION"}},
      {"one stall more is within the resolution", {{.probeP99 = 5}}, {{.probeP99 = 5, .stalls = 1}}, {}, 0,
       {"  probe stalls (stalls, lower)                              0             1             n/a      ±10.0%  1 stalls    indicative (1:1)  within resolution"}},
      // Each run's own data folder is no difference; the added argument is.
      {"another target compares, flagged", {{}},
       {{.insertRate = 700, .serverArgs = "--memory-cap-mb 8 --fault slow-writes=1"}}, {}, 1,
       {"flag: the servers were started otherwise (mixed_rw_check): this run's --fault slow-writes=1",
        "flag: the targets differ (refserver and slow): the figures compare two servers or two configurations, as "
        "they ran",
        "flag: the target files differ (/t/refserver.json, digest d-refserver, and /t/slow.json, digest d-slow): "
        "the servers ran with another configuration",
        "  insert rate (ops/s, higher)                               1000          700           -30.0%   ±10.0%  -           indicative (1:1)  REGRESSION"},
       "slow"},
      // A pair's servers: one difference that both share is said once, one of a single server with its place.
      {"a pair's servers started otherwise", {{.followerArgs = "--memory-cap-mb 8"}},
       {{.serverArgs = "--memory-cap-mb 8 --fault slow-writes=1", .followerArgs = "--memory-cap-mb 8 --fault slow-writes=1"}},
       {}, 0,
       {"flag: the servers were started otherwise (mixed_rw_check): each server: this run's --fault slow-writes=1"}},
      {"a follower started otherwise", {{.followerArgs = "--memory-cap-mb 8"}},
       {{.followerArgs = "--memory-cap-mb 8 --fault slow-writes=1"}}, {}, 0,
       {"flag: the servers were started otherwise (mixed_rw_check): server 2: this run's --fault slow-writes=1"}},
      {"verdict no longer as expected", {{}}, {{.verdict = "FAIL", .asExpected = false}}, {}, 1,
       {"mixed_rw_check                      healthy                 PASS          FAIL                                                         REGRESSION: no longer as expected",
        "compare: REGRESSION: 0 figures worse beyond the noise, 1 verdict no longer as expected"}},
      {"one round of three no longer as expected", {{}},
       {{}, {.verdict = "FAIL", .asExpected = false}, {}}, {}, 1,
       {"mixed_rw_check                      healthy                 PASS          PASS/FAIL/PASS                                                REGRESSION: no longer as expected"}},
      {"now as expected", {{.verdict = "FAIL", .asExpected = false}}, {{}}, {}, 0,
       {"mixed_rw_check                      healthy                 FAIL          PASS                                                         now as expected"}},
      // The case column widens to a nemesis cell's name, and every line keeps to it.
      {"a case wider than the column", {{.nemesis = "pause-1.5s-every-5s"}}, {{.nemesis = "pause-1.5s-every-5s"}}, {}, 0,
       {"program / figure                    case                        baseline      this run      change   band    resolution  test (rounds)     result",
        "mixed_rw_check                      nemesis pause-1.5s-every-5s PASS          PASS                                                         as expected in both",
        "  insert rate (ops/s, higher)                                   1000          1000          +0.0%    ±10.0%  -           indicative (1:1)  within band"}},
  };
  suite::TempDir dir("tarnwick-compare");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string a = dir.path() + "/" + c.name + "/run-a";
    const std::string b = dir.path() + "/" + c.name + "/run-b";
    writeRun(a, c.baseline);
    writeRun(b, c.run, c.runTarget);
    std::vector<std::string> args = {a, b};
    args.insert(args.end(), c.extraArgs.begin(), c.extraArgs.end());
    const auto r = compare(args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    for (const auto& line : c.lines) EXPECT_NE(r.out.find(line + "\n"), std::string::npos) << line << "\n---\n" << r.out;
    const bool flagExpected = std::any_of(c.lines.begin(), c.lines.end(), [](const std::string& l) { return l.starts_with("flag:"); });
    if (!flagExpected) {
      EXPECT_EQ(r.out.find("flag:"), std::string::npos) << r.out;
    }
    EXPECT_EQ(r.err, "");
  }
}

// Healthy runs made minutes apart drift by more than their rounds show: three baselines at 700,
// 1000 and 1300 inserts/s, each with tight rounds. A healthy run at 750 regresses against the
// one at 1000 alone, and is within the baselines' drift against all three; a run slowed to 400
// regresses against every one, shown against the nearest.
TEST(CompareRuns, SeveralBaselinesJudgeAgainstTheirDrift) {
  suite::TempDir dir("tarnwick-compare-baselines");
  const std::vector<std::string> baselines = {dir.path() + "/b700", dir.path() + "/b1000", dir.path() + "/b1300"};
  writeRun(baselines[0], rates({690, 700, 710}));
  writeRun(baselines[1], rates({990, 1000, 1010}));
  writeRun(baselines[2], rates({1290, 1300, 1310}));
  writeRun(dir.path() + "/healthy", rates({740, 750, 760}));
  writeRun(dir.path() + "/slowed", {{.insertRate = 390}, {.insertRate = 400}, {.verdict = "FAIL", .asExpected = false, .insertRate = 410}});
  const std::string all = baselines[0] + "," + baselines[1] + "," + baselines[2];

  const auto alone = compare({baselines[1], dir.path() + "/healthy"});
  EXPECT_EQ(alone.status, 1) << alone.out;

  const auto healthy = compare({all, dir.path() + "/healthy"});
  EXPECT_EQ(healthy.status, 0) << healthy.out << healthy.err;
  for (const std::string& line : {
           "baselines: " + baselines[0] + ", " + baselines[1] + ", " + baselines[2] + " (refserver, quick; 3 rounds; refserver, quick; 3 rounds; refserver, quick; 3 rounds)",
           std::string("baselines: 3 runs; a figure counts only when it is worse (or better) against every one of them, "
                       "and is shown against the nearest; a verdict, only when it was as expected in every one"),
           std::string("mixed_rw_check                      healthy                 PASS x9       PASS x3                                                      as expected in both"),
           std::string("  insert rate (ops/s, higher)                               700           750           +7.1%    ±10.0%  -           p=0.050 (3:3)     within band"),
           std::string("compare: no regression beyond the noise")}) {
    EXPECT_NE(healthy.out.find(line + "\n"), std::string::npos) << line << "\n---\n" << healthy.out;
  }

  const auto slowed = compare({all, dir.path() + "/slowed"});
  EXPECT_EQ(slowed.status, 1) << slowed.out;
  for (const char* line : {
           "  insert rate (ops/s, higher)                               700           400           -42.9%   ±10.0%  -           p=0.050 (3:3)     REGRESSION",
           "compare: REGRESSION: 1 figure worse beyond the noise, 1 verdict no longer as expected"}) {
    EXPECT_NE(slowed.out.find(std::string(line) + "\n"), std::string::npos) << line << "\n---\n" << slowed.out;
  }

  const auto missing = compare({baselines[0] + ",", dir.path() + "/healthy"});
  EXPECT_EQ(missing.status, 2) << missing.out;
}

// The exact rank test against counts worked by hand: the share of the C(n+m, m) splits of the
// pooled rounds whose rank sum reaches the observed one.
TEST(CompareRuns, RankTestPValues) {
  struct Case {
    std::vector<double> lower, higher;
    double p;
  };
  const Case cases[] = {
      {{1, 2, 3}, {4, 5, 6}, 1.0 / 20},           // wholly separated, 3 and 3
      {{4, 5, 6}, {1, 2, 3}, 1.0},                // the other way round
      {{600, 800, 1100}, {700, 1000, 1300}, 7.0 / 20},  // overlapping: ranks 2, 4, 6
      {{1, 2, 3, 4}, {5, 6, 7, 8}, 1.0 / 70},
      {{1, 1, 1}, {1, 1, 1}, 1.0},                // all tied: no evidence either way
      {{1, 2, 2}, {2, 3, 3}, 3.0 / 20},           // mid-ranks: 1, 3, 3 against 3, 5.5, 5.5
  };
  for (const Case& c : cases) EXPECT_NEAR(suite::rankTestPValue(c.lower, c.higher), c.p, 1e-9);
  // Beyond exact enumeration the normal approximation: 15 rounds a side, wholly separated.
  std::vector<double> low, high;
  for (int i = 0; i < 15; ++i) {
    low.push_back(i);
    high.push_back(100 + i);
  }
  EXPECT_LT(suite::rankTestPValue(low, high), 1e-5);
  EXPECT_GT(suite::rankTestPValue(high, low), 0.99);
  EXPECT_FALSE(suite::rankTestCanReach(1, 5));
  EXPECT_FALSE(suite::rankTestCanReach(2, 3));  // 1/10
  EXPECT_TRUE(suite::rankTestCanReach(3, 3));   // 1/20
  EXPECT_TRUE(suite::rankTestCanReach(2, 5));   // 1/21
}

TEST(CompareRuns, RunsThatCannotBeComparedOrReadExitTwoNamingWhy) {
  suite::TempDir dir("tarnwick-compare");
  const std::string base = dir.path() + "/run-base";
  writeRun(base, {{}});
  writeRun(dir.path() + "/run-other", {{.nemesis = "pause"}});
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
      {{base, dir.path() + "/run-other"},
       "tarnwick_suite: cannot compare " + base + " with " + dir.path() +
           "/run-other: the runs have no program and case in common\n"},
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
  const auto refused = compare({base, dir.path() + "/run-full"});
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
  // Its resolution comes from the scenario table: the 100 ms buckets of mixed_rw_check's percentiles.
  EXPECT_EQ(report.entries[0].figures.at(1), (suite::Figure{"read p99", 10, "ms", suite::Better::kLower, 100}));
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
// to the disk: the rates are the server's, not the disk's): the baseline, then a target file under
// another name whose healthy configurations also slow every insert by 1 ms. The server works about two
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
  // refserver's target with both programs' healthy servers given `extraArgs`, in dir/NAME.json.
  auto writeTarget = [&](const std::string& name, const std::vector<std::string>& extraArgs,
                         const std::string& reason) {
    nlohmann::json target = nlohmann::json::parse(suite::readFileText(std::string(TARNWICK_SOURCE_DIR) +
                                                                      "/targets/refserver.json"));
    target["healthy"] = nlohmann::json::array();
    for (const char* program : {"mixed_rw_check", "multi_project_stress"}) {
      target["healthy"].push_back({{"program", program}, {"server", {{"extraArgs", extraArgs}}}, {"reason", reason}});
    }
    std::ofstream(dir.path() + "/" + name + ".json") << target.dump(2);
    return dir.path() + "/" + name + ".json";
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
  EXPECT_NE(b.out.find("flag: the targets differ (normal and slow): the figures compare two servers or two "
                       "configurations, as they ran\n"),
            std::string::npos)
      << b.out;
  EXPECT_NE(b.out.find("flag: the target files differ ("), std::string::npos) << b.out;
  EXPECT_NE(b.out.find("): this run's --fault slow-writes=1\n"), std::string::npos) << b.out;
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
