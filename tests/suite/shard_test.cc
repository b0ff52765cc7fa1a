// Sharding a run's list across CI jobs and merging the shards: which runs a
// shard plays, what tells two lists apart, a result read back from
// report.json as it was written, the merge's refusals, and end to end a list
// played in three shards and merged, against the same list played whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <tuple>
#include <nlohmann/json.hpp>

#include "merge.h"
#include "plan.h"
#include "process.h"
#include "report.h"
#include "run_folder.h"
#include "shard.h"
#include "target.h"

namespace {

// Both halves of parseShard's contract: a text it takes must give the right index and count, and a
// text it refuses must raise std::invalid_argument with a message the user can act on.
TEST(Shard, TakesKOfNCountedFromOneAndRefusesTheRest) {
  // Only the first entry spells its type. The braced entries after it are converted to the tuple
  // of const char*, int and int deduced from it. "07/12" holds that a leading zero is read as
  // plain 7, and "1/1" that a list may be left in one piece.
  for (const auto& [text, index, count] : {std::tuple{"1/3", 1, 3}, {"3/3", 3, 3}, {"1/1", 1, 1}, {"07/12", 7, 12}}) {
    const suite::Shard shard = suite::parseShard(text);
    EXPECT_EQ(std::pair(shard.index, shard.count), std::pair(index, count)) << text;
  }
  // Two kinds of refusal: a text that is not two plain numbers around one slash gets the message
  // on form, and numbers out of range get one naming the bad side. "-1/3" counts as bad form,
  // since a sign is no part of K. In "1/0" it is N that is blamed, because no K could fit it.
  const struct {
    std::string text;
    std::string message;
  } bad[] = {
      {"0/3", "--shard 0/3: K counts the shards from 1 to N (3), so K must be from 1 to 3"},
      {"4/3", "--shard 4/3: K counts the shards from 1 to N (3), so K must be from 1 to 3"},
      {"1/0", "--shard 1/0: N, the number of shards, must be from 1 to 1000"},
      {"1/1001", "--shard 1/1001: N, the number of shards, must be from 1 to 1000"},
      {"x/3", "--shard takes K/N, shard K (from 1) of N, such as 1/3, not 'x/3'"},
      {"-1/3", "--shard takes K/N, shard K (from 1) of N, such as 1/3, not '-1/3'"},
      {"3", "--shard takes K/N, shard K (from 1) of N, such as 1/3, not '3'"},
      {"1/3/3", "--shard takes K/N, shard K (from 1) of N, such as 1/3, not '1/3/3'"},
      {"1/", "--shard takes K/N, shard K (from 1) of N, such as 1/3, not '1/'"},
  };
  for (const auto& b : bad) {
    // A text that is wrongly taken is recorded as a failure and the loop goes on, so one run of
    // the test shows all rows that went wrong.
    try {
      suite::parseShard(b.text);
      ADD_FAILURE() << b.text << " was taken";
    } catch (const std::invalid_argument& e) {
      // what() is a char pointer but the message is a std::string, so this compares the characters
      // and not the addresses.
      EXPECT_EQ(e.what(), b.message);
    }
  }
}

// N shards together play every run once, each every N-th from its K-th, also where N exceeds the runs.
TEST(Shard, EveryRunFallsToExactlyOneShard) {
  // Positions count from 0 while K counts from 1: shard K starts at K - 1 and steps by N. Shard
  // 2/3 of 7 runs gets 1 and 4; the next step, 7, is already past the end.
  EXPECT_EQ(suite::shardPositions(7, {1, 3}), (std::vector<int>{0, 3, 6}));
  EXPECT_EQ(suite::shardPositions(7, {2, 3}), (std::vector<int>{1, 4}));
  EXPECT_EQ(suite::shardPositions(7, {3, 3}), (std::vector<int>{2, 5}));
  // Shard 3/3 would start at position 2 of a list that ends at 1: it gets an empty share, which is
  // no error.
  EXPECT_EQ(suite::shardPositions(2, {3, 3}), (std::vector<int>{}));
  for (int runs : {0, 1, 2, 5, 31}) {
    for (int count : {1, 2, 3, 4, 40}) {
      // One counter for each run, raised whenever some shard claims it. at() throws on a position
      // outside the list, so a shard that reaches too far fails the test as well.
      std::vector<int> seen(runs, 0);
      for (int k = 1; k <= count; ++k) {
        const std::vector<int> positions = suite::shardPositions(runs, {k, count});
        for (size_t i = 0; i < positions.size(); ++i) {
          ++seen.at(positions[i]);
          if (i > 0) {
            // The fixed gap also proves that the positions ascend, as count is positive.
            EXPECT_EQ(positions[i] - positions[i - 1], count);
          }
        }
      }
      // A 0 here would be a run that nobody plays, a 2 a run played twice. With 0 runs both
      // vectors are empty and equal.
      EXPECT_EQ(seen, std::vector<int>(runs, 1)) << runs << " runs in " << count << " shards";
    }
  }
}

// Each shard makes its list under a run folder of its own: the folder is no part of the list, while
// programs, matrices, rounds, mode and the target file are.
TEST(Shard, TheFingerprintTellsListsApartButNotTheirFolders) {
  const suite::Target& target = suite::defaultTarget();
  // Makes the list and its fingerprint from scratch on each call. The defaults for quick and
  // digest let a call below change a single input, so a differing fingerprint can come from that
  // input alone.
  auto fingerprint = [&](const suite::ListOptions& options, const std::string& dir, bool quick = true,
                         const std::string& digest = "") {
    suite::RunDescription description;
    description.quick = quick;
    description.targetDigest = digest;
    return suite::listFingerprint(suite::runList(options, target, dir), target.name, description);
  };
  auto only = [](const std::string& program) {
    // The name is captured by value because the returned predicate is kept in the options and
    // called after only() has returned. It looks at a scenario's first program and at no other.
    return [program](const suite::Scenario& s) { return s.programs.front().name == program; };
  };
  const suite::ListOptions base{.selected = only("integrity_check"), .faultMatrix = true};
  const std::string one = fingerprint(base, "/results/run-1");
  EXPECT_EQ(fingerprint(base, "/elsewhere/run-2"), one);
  // other is set back to base before each change, so that the changes do not add up and each
  // inequality tests one option.
  suite::ListOptions other = base;
  other.selected = only("pinned_check");
  EXPECT_NE(fingerprint(other, "/results/run-1"), one);
  other = base;
  other.repeat = 2;
  EXPECT_NE(fingerprint(other, "/results/run-1"), one);
  other = base;
  other.nemesisMatrix = true;
  EXPECT_NE(fingerprint(other, "/results/run-1"), one);
  EXPECT_NE(fingerprint(base, "/results/run-1", false), one);
  // The target's name is the same in both calls; the digest alone has to tell the two target
  // descriptions apart.
  EXPECT_NE(fingerprint(base, "/results/run-1", true, "0123456789abcdef"), one);
}

// A result with every field a view reads, under a nemesis cell the target expects its own verdict of.
suite::Result fullResult() {
  // Nearly all fields get a telling value of their own, since a field left at its default would
  // look the same after the round trip even if it had been lost.
  suite::Result r;
  r.plan.table = suite::Table::kNemesis;
  r.plan.run = 5;
  r.plan.round = 1;
  r.plan.program = "mixed_rw_check";
  r.plan.promise = "reads stay fast";
  r.plan.nemesis = "pause";
  r.plan.expected = {{"PASS", 0}, {"ERROR", suite::kAnyStatus}};
  r.plan.reason = "the target's own";
  r.plan.from = suite::ExpectationSource::kTarget;
  r.plan.latencyBoundMs = 1000;
  // Belongs with the probe's judgement and finding set further down: the stall is expected, so
  // this result still counts as expected although the probe found the server too slow.
  r.plan.stallFindingExpected = true;
  r.status = 0;
  r.verdict = "PASS";
  r.evidence = "read p99 12 ms";
  r.durationMs = 12345;
  r.notes = "server: /bin/refserver --data-dir /r/run-1/nemeses/x/server-data\n";
  r.settings = "server: /bin/refserver\nrun: mixed_rw_check 4\n";
  r.library = "libtarnwick-db-client.so.2 => /lib/x";
  r.folder = "/r/run-1/nemeses/mixed_rw_check--nemesis-pause";
  r.keptData = {"/r/run-1/nemeses/mixed_rw_check--nemesis-pause/server-data"};
  r.proof = "paused 1,500 ms\n";
  r.proofFigures = {{"stopped", 1500, "ms"}};
  r.marks = {{2000, "pause"}, {3500, "resume"}};
  r.figures = {{"read p99", 12, "ms", suite::Better::kLower}, {"evicted stubs", 3, "stubs", suite::Better::kNeither}};
  suite::ProbeFigures probe;
  probe.intendedP99Ms = 1600;
  probe.plainP99Ms = 2;
  probe.callsDue = 400;
  probe.callsFailed = 1;
  probe.stalls = {{2000, 1500, true, false}};
  // The fraction in 1700.5 would show a timeline value that is cut to a whole number on its way
  // through the report.
  probe.timeline = {{0, 1}, {100, 1700.5}};
  probe.p99BoundMs = 1000;
  probe.judgement = "serverTooSlow";
  probe.finding = "server stalled once";
  r.probe = probe;
  r.machine = suite::MachineLoad{.othersCpuPercent = 12, .ownCpuPercent = 80, .cpuPressure = 4.5, .windowMs = 9000,
                                 .processors = 2};
  r.busyReplays = 1;
  r.busyHistory = "play 1: MACHINE BUSY (its output: /r/run-1/x--machine-busy-1)\n";
  return r;
}

// Everything a view reads of a result comes back from its entry of report.json.
TEST(Merge, AResultComesBackFromReportJsonAsItWasWritten) {
  // The variants cover the states that carry a whyNot, and then a verdict given by the runner,
  // with status -1.
  suite::Result skipped = fullResult();
  skipped.state = suite::RunState::kSkipped;
  skipped.whyNot = "needs a follower";
  suite::Result busy = fullResult();
  busy.state = suite::RunState::kMachineBusy;
  busy.whyNot = "others took 60 %";
  suite::Result idle = fullResult();
  idle.state = suite::RunState::kNotExercised;
  idle.whyNot = "the pause was not proven";
  suite::Result byRunner = fullResult();
  byRunner.verdict = "FAIL";
  byRunner.status = -1;
  byRunner.verdictByRunner = true;
  // probe and machine are optional: without them the round trip must give back "absent" and not a
  // record filled with zeros.
  byRunner.probe.reset();
  byRunner.machine.reset();
  for (const suite::Result& r : {fullResult(), skipped, busy, idle, byRunner}) {
    const nlohmann::json written = suite::resultJson(r);
    const suite::Result read = suite::resultFromJson(written);
    SCOPED_TRACE(written.dump(1));
    // Compares the two JSON forms, which covers all that is written. The checks after it compare
    // with r itself, so what the views derive from a result must survive too.
    EXPECT_EQ(suite::resultJson(read), written);
    EXPECT_EQ(read.asExpected(), r.asExpected());
    EXPECT_EQ(read.judgedVerdict(), r.judgedVerdict());
    EXPECT_EQ(suite::cellExpectedText(read.plan), suite::cellExpectedText(r.plan));
  }
  EXPECT_TRUE(fullResult().asExpected());  // the probe's finding was expected: the case is not a vacuous one
}

// A shard's run folder as the runner writes it: `results` played as shard K of N of a list of `runs`.
std::string writeShard(const suite::TempDir& root, const std::string& name, int k, int n, int runs,
                       const std::string& list = "list-a", int playedLess = 0) {
  const std::string dir = root.path() + "/" + name;
  std::filesystem::create_directories(dir);
  suite::RunDescription description;
  description.quick = true;
  // The record holds what the shard really played, next to the length of the whole list; from
  // these a merge can tell a complete shard from one that ended early.
  description.shard = suite::ShardRecord{.index = k, .count = n, .list = list, .runs = runs,
                                         .played = suite::shardPositions(runs, {k, n}), .runFolder = dir};
  // Drops positions from the end, as a run that stopped early would. Shard 2/3 of 7 runs has {1,
  // 4}, and playedLess = 1 leaves {1}. playedLess must not exceed the number of positions, or the
  // unsigned subtraction wraps and resize throws.
  description.shard->played.resize(description.shard->played.size() - playedLess);
  std::vector<suite::Result> results;
  for (int position : description.shard->played) {
    suite::Result r;
    r.plan.program = "integrity_check";
    r.plan.run = position;
    r.plan.expected = {{"PASS", 0}};
    r.verdict = "PASS";
    r.status = 0;
    results.push_back(r);
  }
  // The stream is a temporary, so the file is flushed and closed when this statement ends and can
  // be read at once.
  std::ofstream(dir + "/report.json") << suite::jsonReport(results, "refserver, quick", "refserver", description);
  return dir;
}

// Folds both ways to be refused into one text: loadShard throws on a folder it cannot accept,
// mergeRefusal returns a text for shards that do not fit together. Empty means the shards can be
// merged. All folders are loaded first, so a folder that fails to load is reported before any
// mismatch between shards.
std::string refusalOf(const std::vector<std::string>& dirs) {
  try {
    std::vector<suite::ShardRun> shards;
    for (const std::string& dir : dirs) shards.push_back(suite::loadShard(dir));
    return suite::mergeRefusal(shards);
  } catch (const suite::ReportError& e) {
    return e.what();
  }
}

TEST(Merge, RefusesWhatIsNotEveryShardOfOneListOnce) {
  const suite::TempDir root("tarnwick-shards");
  const std::string a1 = writeShard(root, "a1", 1, 3, 7), a2 = writeShard(root, "a2", 2, 3, 7),
                    a3 = writeShard(root, "a3", 3, 3, 7);
  // b3 has the right index and count but another list, and c2 the right list but another count, so
  // each can be refused for one reason only.
  const std::string b3 = writeShard(root, "b3", 3, 3, 7, "list-b"), c2 = writeShard(root, "c2", 2, 2, 7);
  const std::string stopped = writeShard(root, "stopped", 2, 3, 7, "list-a", 1);
  const std::string whole = root.path() + "/whole";
  std::filesystem::create_directories(whole);
  // No description is passed, so this report has no shard record, like that of a run played
  // without --shard.
  std::ofstream(whole + "/report.json") << suite::jsonReport({}, "refserver, quick", "refserver");
  const std::string edited = writeShard(root, "edited", 3, 3, 7);
  nlohmann::json report = nlohmann::json::parse(suite::readFileText(edited + "/report.json"));
  // The entry still says PASS with status 0 where PASS with 0 is expected, so a false asExpected
  // contradicts it. The loader works the value out again and does not take the stored one.
  report["programs"][0]["asExpected"] = false;
  std::ofstream(edited + "/report.json") << report.dump();

  // The shards are given out of order on purpose: the index in each record decides, not the place
  // on the command line.
  EXPECT_EQ(refusalOf({a3, a1, a2}), "");
  // Messages count runs from 1 where the record counts from 0: the stopped shard holds position 1
  // of {1, 4} and is told it played 2 of 2, 5. Where two folders disagree, the one given first is
  // the measure. {a1, c2} also lacks shards, yet the differing split is reported, since what is
  // missing means nothing before N is agreed.
  const struct {
    std::vector<std::string> dirs;
    std::string refusal;
  } cases[] = {
      {{}, "--merge needs the run folders of a list's shards"},
      {{a1, a2, b3},
       b3 + " is a shard of another list than " + a1 + " (refserver, quick, 7 runs, list list-b; against refserver, "
                                                        "quick, 7 runs, list list-a): shards to merge are played with "
                                                        "the same target, options and build"},
      {{a1, c2}, c2 + " is shard 2/2 and " + a1 + " shard 1/3: the list was split in two ways"},
      {{a1, a2, a3, a2}, "shard 2/3 is given twice: " + a2 + " and " + a2},
      {{a1, a3}, "shard 2/3 of the list is missing: a merge needs all 3"},
      {{a1}, "shards 2/3, 3/3 of the list are missing: a merge needs all 3"},
      {{a1, stopped, a3},
       stopped + " (shard 2/3) played runs 2 of the list where it plays 2, 5: it stopped early; play it again"},
      {{a1, a2, whole}, whole + " is not a shard: its run was played without --shard (refserver, quick)"},
      {{a1, a2, root.path() + "/none"}, root.path() + "/none: no such run folder"},
      {{a1, a2, edited},
       edited + "/report.json: field 'programs[0]': its asExpected is not what its verdict, status and expectation "
                "give (edited, or written by another build)"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusalOf(c.dirs), c.refusal);
}

// --- End to end -------------------------------------------------------------------------------------

suite::RunResult suiteRun(const std::vector<std::string>& args) {
  // Runs the built program itself, so option parsing, exit status and both output streams are
  // tested along with the merge. The time limit is for one call, not for the whole test.
  std::vector<std::string> argv = {suite::binDir() + "/tarnwick_suite"};
  argv.insert(argv.end(), args.begin(), args.end());
  return suite::run(argv, std::chrono::minutes(4));
}

// What a verdict is, apart from when and where it was played.
using Verdict = std::tuple<std::string, std::string, std::string, std::string, int, std::string, bool>;
std::vector<Verdict> verdictsOf(const nlohmann::json& report) {
  std::vector<Verdict> verdicts;
  for (const auto& e : report["programs"]) {
    // The JSON values convert to the tuple's types here, so a field of the wrong type throws. Each
    // entry must have all seven fields, because operator[] on a const object does not add a
    // missing one.
    verdicts.emplace_back(e["program"], e["table"], e["fault"], e["nemesis"], e["round"], e["verdict"], e["asExpected"]);
  }
  return verdicts;
}

// integrity_check twice healthy and under its two fault cases is a list of 4 runs: shard 1/3 plays
// the first round and the last fault case, 2/3 the second round, 3/3 the first fault case.
TEST(ShardsEndToEnd, ThreeShardsMergeIntoTheVerdictsOfTheWholeList) {
  const suite::TempDir dir("tarnwick-shards");
  const std::vector<std::string> list = {"--quick", "--only", "integrity_check", "--fault-matrix", "--repeat", "2"};
  // Copies the shared options each time, so the whole run and the shards differ in nothing but
  // --shard and the results folder. Any other difference would change the list's fingerprint or
  // its verdicts.
  auto with = [&](std::vector<std::string> more, const std::string& results) {
    std::vector<std::string> args = list;
    args.insert(args.end(), more.begin(), more.end());
    args.insert(args.end(), {"--results", results});
    return args;
  };
  const suite::RunResult whole = suiteRun(with({}, dir.path() + "/whole"));
  // Fatal, unlike most checks here: without a good whole run there is nothing to measure the merge
  // against.
  ASSERT_EQ(whole.status, 0) << testing_support::tail(whole.out) << whole.err;
  std::vector<std::string> shards;
  for (int k = 1; k <= 3; ++k) {
    const std::string results = dir.path() + "/shard" + std::to_string(k);
    const suite::RunResult shard = suiteRun(with({"--shard", std::to_string(k) + "/3"}, results));
    ASSERT_EQ(shard.status, 0) << testing_support::tail(shard.out) << shard.err;
    EXPECT_NE(shard.out.find("shard " + std::to_string(k) + "/3 of a list of 4 runs (list "), std::string::npos)
        << shard.out;
    // --merge takes the run folder that the runner made inside the results folder, not the results
    // folder itself.
    shards.push_back(testing_support::runDirIn(results));
  }
  // Of positions 0 to 3, shard 1/3 has 0 and 3, so two entries; the other two shards have one
  // each.
  EXPECT_EQ(testing_support::reportIn(dir.path() + "/shard1")["programs"].size(), 2u);

  std::vector<std::string> merge = {"--merge"};
  // Given as 3, 1, 2, so the merge has to restore the order of the list. The comparison of the
  // verdict vectors below depends on order and would show it if not.
  merge.insert(merge.end(), {shards[2], shards[0], shards[1]});
  merge.insert(merge.end(), {"--results", dir.path() + "/merged"});
  const suite::RunResult merged = suiteRun(merge);
  EXPECT_EQ(merged.status, whole.status) << merged.out << merged.err;
  EXPECT_NE(merged.out.find("merged from 3 shards of a list of 4 runs (list "), std::string::npos) << merged.out;
  EXPECT_NE(merged.out.find("\nsuite: every program ended as expected\n"), std::string::npos) << merged.out;
  // The terminal's tables as the whole run printed them, timings and evidence aside.
  auto table = [](const std::string& out, const std::string& from, const std::string& to) {
    // Cuts from the heading up to the first blank line after it. If no blank line follows, the
    // count is large enough for substr to run to the end of the output.
    const size_t begin = out.find(from);
    return begin == std::string::npos ? std::string() : out.substr(begin, out.find(to, begin) - begin);
  };
  EXPECT_EQ(table(merged.out, "=== Fault matrix ===", "\n\n"), table(whole.out, "=== Fault matrix ===", "\n\n"));

  const nlohmann::json wholeReport = testing_support::reportIn(dir.path() + "/whole");
  const nlohmann::json mergedReport = testing_support::reportIn(dir.path() + "/merged");
  EXPECT_EQ(verdictsOf(mergedReport), verdictsOf(wholeReport));
  EXPECT_EQ(mergedReport["mode"], wholeReport["mode"]);
  EXPECT_EQ(mergedReport["allAsExpected"], true);
  // The merged report stands for the whole list, so it is no shard itself and names its sources
  // under mergedFrom instead.
  EXPECT_FALSE(mergedReport.contains("shard"));
  EXPECT_EQ(mergedReport["mergedFrom"].size(), 3u);
  // Each entry's output came along, under the merged folder, and the page shows it.
  const std::string mergedDir = testing_support::runDirIn(dir.path() + "/merged");
  const std::string page = suite::readFileText(mergedDir + "/report.html");
  for (const auto& e : mergedReport["programs"]) {
    const std::string folder = e["folder"];
    // rfind with start 0 can match only at the very beginning, which makes it a prefix test. An
    // entry still pointing into its shard's folder would fail it, and its output would be lost
    // once that folder is deleted.
    EXPECT_EQ(folder.rfind(mergedDir + "/", 0), 0u) << folder;
    EXPECT_NE(page.find(suite::readFileText(folder + "/integrity_check.out").substr(0, 60)), std::string::npos);
  }
  const std::string junit = suite::readFileText(mergedDir + "/junit.xml");
  EXPECT_NE(junit.find("tests=\"4\" failures=\"0\" skipped=\"0\""), std::string::npos) << junit;
  // xmllint with --noout prints no document and ends 0 only if the file parses as well-formed XML.
  EXPECT_EQ(suite::run({"/usr/bin/xmllint", "--noout", mergedDir + "/junit.xml"}, std::chrono::seconds(30)).status, 0);

  // A shard of another list (here one with no runs: its list has one) is refused, and so is a missing shard.
  const suite::RunResult otherList =
      suiteRun({"--quick", "--only", "pinned_check", "--shard", "3/3", "--results", dir.path() + "/other"});
  // A shard without runs is a success: with more CI jobs than runs, the idle jobs must not turn
  // red. The single run is at position 0 and belongs to shard 1/3.
  ASSERT_EQ(otherList.status, 0) << otherList.out << otherList.err;
  EXPECT_NE(otherList.out.find("\nsuite: this shard has no runs: the list has 1 run\n"), std::string::npos)
      << otherList.out;
  const std::string other = testing_support::runDirIn(dir.path() + "/other");
  // The third folder is a shard 3/3 too, so index and count are complete and only the differing
  // list can be the reason for the refusal. Status 2 keeps a refused merge apart from a run that
  // ended with unexpected verdicts.
  const suite::RunResult refused = suiteRun({"--merge", shards[0], shards[1], other, "--results", dir.path() + "/no"});
  EXPECT_EQ(refused.status, 2) << refused.out;
  // Only the start is compared, because the list's fingerprint comes next in the message and is
  // not known here. The next refusal contains none and is compared whole.
  EXPECT_EQ(refused.err.rfind("tarnwick_suite: cannot merge: " + other + " is a shard of another list than " +
                                  shards[0] + " (refserver, quick, shard 3/3, 1 run, list ",
                              0),
            0u)
      << refused.err;
  const suite::RunResult missing = suiteRun({"--merge", shards[0], shards[1], "--results", dir.path() + "/no"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err, "tarnwick_suite: cannot merge: shard 3/3 of the list is missing: a merge needs all 3\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/no"));  // a refused merge leaves no run folder
}

}  // namespace
