// The scenario table, and looking programs up in it.
#include "scenarios.h"

#include <cstdlib>
#include <stdexcept>

#include "common.h"
#include "process.h"

namespace suite {

namespace {

// Keeps the scenarios as one table of rows and answers questions about it by walking the rows, and
// the programs inside them, in table order. A row holds its servers with their caps, its full and
// quick arguments, its programs, and the nemesis cells with the outcome expected under them. Small
// lambdas beside a program turn its printed report into evidence and figures; they find values by
// literal label text, padding included. A program's name is the key of the lookups and also the
// file name of its executable. Lookups return pointers into the table, and positions follow its
// order, so moving a row renumbers programs.
const std::vector<Scenario>& table() {
  // A function-local static is built once, on the first call, and that construction is
  // thread-safe. The calls inside the rows, such as harness::crashLogPath(), therefore run at that
  // moment and their results stay fixed afterwards. Because the vector is const and never rebuilt,
  // references and pointers to its rows stay valid between calls.
  static const std::vector<Scenario> rows = {
      {.promise = "evicted documents come back byte for byte",
       .servers = Servers::kSingle, .serverCapMb = 32, .quickServerCapMb = 4,
       .args = {"40000", "3"}, .quickArgs = {"6000", "1"},
       .programs = {{.name = "integrity_check",
                     .verdicts = {{"PASS", 0}, {"FAIL", 2}},
                     .verdictOf = verdictLineOrEarlyFail,
                     .evidenceOf = [](const std::string& out) {
                       // Holds the rest of the phase 1 line, or an empty string when the program
                       // ended before printing it. Both cases matter to the test below.
                       const std::string failed = valueAfter(out, "Phase 1 done: ");
                       // The space before the zero is essential: "10 failed" contains "0 failed"
                       // but not " 0 failed", so ten failures are still noticed. The emptiness
                       // test keeps a run without a phase 1 line from being reported as a phase 1
                       // failure.
                       if (failed.find(" 0 failed") == std::string::npos && !failed.empty()) {
                         // Drops the last comma-separated part of the line: "5990 ok, 10 failed,
                         // 3.1 s" would become "phase 1: 5990 ok, 10 failed". Without any ", "
                         // rfind gives npos, and substr then keeps the whole text.
                         return "phase 1: " + failed.substr(0, failed.rfind(", "));
                       }
                       // Reached when phase 1 had no failures or printed no line. If the stub
                       // label is missing too, the evidence ends after "evicted stubs" with no
                       // number, since valueAfter gives an empty string.
                       return "evicted stubs " + valueAfter(out, "  Evicted stubs:      ");
                     },
                     .chartsOf = insertAndSettleCharts}},
       .nemeses = {{.nemesis = {.kind = NemesisKind::kPause, .atMs = 500, .lengthMs = 400, .everyMs = 1500},
                    .expect = {.verdicts = {"PASS"}},
                    .reason = "a paused server loses nothing: each call waits out a 0.4 s pause within its 5 s deadline"},
                   {.nemesis = {.kind = NemesisKind::kDiskFull, .atMs = 200, .lengthMs = 1000, .diskMb = 64},
                    .expect = {.caught = true, .verdicts = {}},
                    .reason = "inserts are refused while the disk is full: FAIL after phase 1"}}},
      {.promise = "a pinned collection is never evicted",
       .servers = Servers::kPinned, .serverCapMb = 32, .quickServerCapMb = 8,
       .args = {"30", "4", "200"}, .quickArgs = {"4", "2", "200"},
       .programs = {{.name = "pinned_check",
                     .verdicts = {{"PASS", 0}, {"FAIL", 2}},
                     .evidenceOf = [](const std::string& out) {
                       // firstWord keeps the count alone and drops whatever the program prints
                       // after it on the same line. The two counts belong together: the pinned
                       // collection should show none, while the bulk count tells whether eviction
                       // was at work at all during the run.
                       return "settings evicted " + firstWord(valueAfter(out, "settings.evictedStubCount: ")) +
                              ", bulk stubs " + firstWord(valueAfter(out, "bulk.evictedStubCount:     "));
                     },
                     .chartsOf = pinnedAndBulkCharts}}},
      {.promise = "reads stay fast and error-free under writers and eviction",
       .servers = Servers::kSingle, .serverCapMb = 32, .quickServerCapMb = 8,
       .args = {"30"}, .quickArgs = {"4"},
       .programs = {{.name = "mixed_rw_check",
                     .verdicts = {{"PASS", 0}, {"FAIL", 2}},
                     .evidenceOf = [](const std::string& out) {
                       // The rates come from the parentheses and not from the totals before them:
                       // "9999 (2353 ops/s)" gives 2353. A missing line shows as "?" in the
                       // evidence for the two rates, but as nothing after "p99" for the latency,
                       // because that one is read with valueAfter.
                       return parenthesisedAfter(out, "Successful inserts:       ") + " inserts/s, " +
                              parenthesisedAfter(out, "Total reads:              ") + " reads/s, p99 " +
                              valueAfter(out, "Latency p99:              ");
                     },
                     .chartsOf = readWriteRateCharts,
                     .figures = {{"insertsPerSecond",
                                  [](const std::string& out) {
                                    // Reads the same label as the evidence above, so a change to
                                    // the program's wording must be made in both places. atof
                                    // turns "2353" into 2353.0; the "?" of a missing line becomes
                                    // 0.0, so a figure of zero can also mean that the line was not
                                    // printed.
                                    return std::atof(parenthesisedAfter(out, "Successful inserts:       ").c_str());
                                  }},
                                 {"readsPerSecond",
                                  [](const std::string& out) {
                                    // Same conversion as for the inserts: a report without this
                                    // line yields 0.0, not an error.
                                    return std::atof(parenthesisedAfter(out, "Total reads:              ").c_str());
                                  }}},
                     .rateCallers = 8}},
       .nemeses = {{.nemesis = {.kind = NemesisKind::kPause, .atMs = 1000, .lengthMs = 3500},
                    .expect = {.caught = true, .verdicts = {}},
                    .reason = "the server stops for 3.5 s: reads pass their 3 s deadline and fail, rates fall below their floors"},
                   // Cut at the input hook: no RST, so each call in flight waits out its deadline.
                   {.nemesis = {.kind = NemesisKind::kCut, .atMs = 1000, .lengthMs = 4000},
                    .expect = {.caught = true, .verdicts = {}},
                    .reason = "the clients' link is cut for 4 s: calls see silence and pass their 3 s deadline: FAIL",
                    .args = {"30"}, .quickArgs = {"8"}},
                   // Few packets in flight per call: a lost one often waits for the loss probe or
                   // the retransmission timer (about 200 ms with one segment in flight), not for
                   // duplicate ACKs.
                   {.nemesis = {.kind = NemesisKind::kPacketLoss, .atMs = 500, .lengthMs = kWholeRun,
                                .lossPercent = 10},
                    .expect = {.caught = true, .verdicts = {}},
                    .reason = "10 % of the clients' packets lost: a loss stalls its connection for up to 200 ms "
                              "or more, so inserts and reads fall below their floors: FAIL",
                    .args = {"30"}, .quickArgs = {"6"}},
                   {.nemesis = {.kind = NemesisKind::kBandwidth, .atMs = 500, .lengthMs = kWholeRun, .rate = "1mbit"},
                    .expect = {.caught = true, .verdicts = {}},
                    .reason = "the clients' link narrowed to 1 mbit/s (125 KB/s): 2 KB inserts cannot pass 500/s: "
                              "FAIL",
                    .args = {"30"}, .quickArgs = {"6"}}}},
      {.promise = "every acknowledged insert survives a crash",
       .name = "crash pair",
       .servers = Servers::kSingle, .serverCapMb = 32, .quickServerCapMb = 32,
       .args = {"20000"}, .quickArgs = {"6000"},
       .programs = {{.name = "crash_inserter",
                     .verdicts = {{"OK", 0}, {"SOME FAILED", 2}},  // inserts fail for good while the server is down
                     .verdictOf = verdictByStatus,
                     .evidenceOf = [](const std::string& out) {
                       // Counts the ids that reached the log, which are the ones the verifier
                       // later looks for, and apart from them the inserts that were given up.
                       // Failures here are no broken promise, since this program does not judge.
                       return valueAfter(out, "Inserted (logged): ") + " logged, " +
                              valueAfter(out, "Permanent fails:   ") + " failed for good";
                     },
                     .chartsOf = loggedInsertCharts,
                     .judges = false},
                    {.name = "crash_verifier",
                     .verdicts = {{"PASS", 0}, {"FAIL", 2}},
                     .evidenceOf = [](const std::string& out) {
                       // The two numbers are meant to be compared: when each logged id came back
                       // with its content they are equal, for example "6000 logged, 6000
                       // recovered". A lower second number shows how many acknowledged inserts
                       // were not matched.
                       return valueAfter(out, "Total logged IDs:  ") + " logged, " +
                              valueAfter(out, "  Matched content: ") + " recovered";
                     },
                     .ownArgs = std::vector<std::string>{harness::crashLogPath()}}},
       // The server is killed once 30% of the ids are logged and restarted at once on the same
       // data: the inserter's retries bridge the gap, the verifier then reads the restarted server.
       .builtInNemesis = NemesisCell{.nemesis = {.kind = NemesisKind::kKillRestart, .lengthMs = 0,
                                                 .dueFile = harness::crashLogPath(), .dueLines = 20000 * 3 / 10},
                                     .expect = {},
                                     .reason = "",
                                     .quickDueLines = 6000 * 3 / 10},
       .sharedFile = SharedFile{harness::crashLogPath(), "inserted.log"},
       // In place of the kill: the inserts run over a lossy link to the end, nothing is killed.
       .nemeses = {{.nemesis = {.kind = NemesisKind::kPacketLoss, .atMs = 0, .lengthMs = kWholeRun,
                                .lossPercent = 10},
                    .expect = {.verdicts = {"PASS"}},
                    .reason = "10 % of the inserter's packets lost, no kill: calls retry or fail, but every "
                              "acknowledged insert is on the server: PASS"}}},
      {.promise = "a follower receives every document, intact",
       .servers = Servers::kPair, .serverCapMb = 32, .followerCapMb = 32,
       .quickServerCapMb = 32, .quickFollowerCapMb = 32,
       .args = {"1000", "30"}, .quickArgs = {"300", "3"},
       .programs = {{.name = "replication_check",
                     .verdicts = {{"PASS", 0}, {"PARTIAL", 2}, {"FAIL", 1}},
                     .evidenceOf = [](const std::string& out) {
                       // The text is passed on as printed, unit included, because it is only shown
                       // and not calculated with.
                       return "catch-up " + valueAfter(out, "Catch-up time:          ");
                     },
                     .chartsOf = followerCatchUpCharts}},
       .nemeses = {{.nemesis = {.kind = NemesisKind::kKillRestart, .aim = Aim::kFollower, .atMs = 100, .lengthMs = 200},
                    .expect = {.verdicts = {"PASS"}},
                    .reason = "a follower restarted on its own data catches up with the leader",
                    .args = {"5000", "30"}, .quickArgs = {"3000", "10"}},
                   // Restarted at once: the inserts' retries span about 0.7 s, which must cover the
                   // restart even on a busy machine.
                   {.nemesis = {.kind = NemesisKind::kKillRestart, .aim = Aim::kLeader, .atMs = 100, .lengthMs = 0},
                    .expect = {.verdicts = {"PASS"}},
                    .reason = "the leader's inserts retry across its restart; the follower reconnects and catches up",
                    .args = {"5000", "30"}, .quickArgs = {"3000", "10"}},
                   {.nemesis = {.kind = NemesisKind::kPause, .aim = Aim::kFollower, .atMs = 100, .lengthMs = 2000},
                    .expect = {.verdicts = {"PASS"}},
                    .reason = "a follower paused for 2 s catches up once it runs again",
                    .args = {"5000", "30"}, .quickArgs = {"3000", "10"}},
                   {.nemesis = {.kind = NemesisKind::kDiskFull, .aim = Aim::kFollower, .atMs = 100, .lengthMs = 1500,
                                .diskMb = 64},
                    .expect = {.verdicts = {"PASS"}},
                    .reason = "a follower whose disk fills for 1.5 s catches up once space returns",
                    .args = {"5000", "30"}, .quickArgs = {"3000", "10"}},
                   // A cut sends no RST: the replication connection survives it, and TCP
                   // retransmits what was dropped once the link heals (or the follower reconnects).
                   {.nemesis = {.kind = NemesisKind::kCut, .aim = Aim::kReplication, .atMs = 100, .lengthMs = 2000},
                    .expect = {.verdicts = {"PASS"}},
                    .reason = "a follower cut off from its leader for 2 s, well within the 10 s wait, catches up "
                              "once the link heals",
                    .args = {"5000", "30"}, .quickArgs = {"3000", "10"}},
                   {.nemesis = {.kind = NemesisKind::kCut, .aim = Aim::kReplication, .atMs = 100,
                                .lengthMs = kWholeRun},
                    .expect = {.caught = true, .verdicts = {}},
                    .reason = "the replication link cut from 0.1 s to the end, past the 5 s wait: the follower "
                              "cannot catch up: not PASS",
                    .args = {"5000", "5"}, .quickArgs = {"3000", "5"}}}},
      {.promise = "replication stays whole on a follower that must evict",
       .servers = Servers::kPair, .serverCapMb = 128, .followerCapMb = 16,
       .quickServerCapMb = 32, .quickFollowerCapMb = 2,
       .args = {"12000", "5"}, .quickArgs = {"2000", "1"},
       .programs = {{.name = "replica_eviction_check",
                     .verdicts = {{"PASS", 0}, {"INCONCLUSIVE", 2}, {"FAIL", 1}},
                     .evidenceOf = [](const std::string& out) {
                       // The label starts with two spaces and has its own padding, different from
                       // the "Evicted stubs:" label of integrity_check, so the two strings cannot
                       // be shared.
                       return "follower stubs " + valueAfter(out, "  Evicted stubs:          ");
                     },
                     .chartsOf = followerEvictionCharts}},
       .readsFollowerMemory = true},
      {.promise = "projects stay isolated under load, above 600 inserts/s",
       .servers = Servers::kSingle, .serverCapMb = 32, .quickServerCapMb = 32,
       .args = {"20"}, .quickArgs = {"3"},
       .programs = {{.name = "multi_project_stress",
                     .verdicts = {{"PASS", 0}, {"FAIL", 1}},
                     .verdictOf = verdictAfterHeading,
                     .evidenceOf = [](const std::string& out) {
                       // This rate stands directly after its label and not in parentheses, hence
                       // valueAfter here where mixed_rw_check needs parenthesisedAfter.
                       return valueAfter(out, "Total writers ops/s: ") + " inserts/s";
                     },
                     .figures = {{"insertsPerSecond",
                                  [](const std::string& out) {
                                    // atof reads the leading number and stops at the first
                                    // character that cannot belong to it, so a unit after the rate
                                    // does no harm. An absent label gives an empty string and thus
                                    // 0.0.
                                    return std::atof(valueAfter(out, "Total writers ops/s: ").c_str());
                                  }}},
                     .rateCallers = 15}}},
      {.promise = "projects replicate complete, intact and isolated",
       .servers = Servers::kPair, .serverCapMb = 32, .followerCapMb = 32,
       .quickServerCapMb = 32, .quickFollowerCapMb = 32,
       .args = {"100", "30"}, .quickArgs = {"30", "1"},
       .programs = {{.name = "multi_project_replication_check",
                     .verdicts = {{"PASS", 0}, {"PARTIAL", 2}, {"FAIL", 1}},
                     .evidenceOf = [](const std::string& out) {
                       // Puts completeness and isolation side by side, because a run can have
                       // every project caught up and still show leaks between them.
                       return valueAfter(out, "  projects caught up: ") + " caught up, " +
                              valueAfter(out, "  isolation leaks:    ") + " leaks";
                     }}},
       .nemeses = {{.nemesis = {.kind = NemesisKind::kCut, .aim = Aim::kReplication, .atMs = 100, .lengthMs = 2000},
                    .expect = {.verdicts = {"PASS"}},
                    .reason = "every project's follower copy cut off for 2 s, within the 10 s wait, catches up once "
                              "the link heals",
                    .args = {"100", "30"}, .quickArgs = {"30", "10"}}}},
  };
  return rows;
}

}  // namespace

// Gives the nemesis as it is to be applied in a full or quick run. It works on a copy, so the cell
// in the table keeps its full-run values and can be played again in the other mode.
Nemesis NemesisCell::played(bool quick) const {
  Nemesis played = nemesis;
  // A quick run inserts fewer ids, so the trigger must shrink with it: the crash row waits for
  // 20000 * 3 / 10 = 6000 lines in a full run, but for 6000 * 3 / 10 = 1800 in a quick one. With
  // the full threshold, the quick run would reach it only at its very last insert. Zero means the
  // cell has no quick value, and dueLines stays as it is.
  if (quick && quickDueLines > 0) played.dueLines = quickDueLines;
  return played;
}

const std::vector<Scenario>& scenarios() { return table(); }

// Finds the row that contains a program, comparing exact names. Both programs of the crash pair
// lead to the same row, so a caller going from programs to scenarios can meet one row twice. The
// row's own name, "crash pair", is not searched.
const Scenario* findScenario(const std::string& program) {
  for (const Scenario& s : scenarios()) {
    for (const Program& p : s.programs) {
      if (p.name == program) return &s;
    }
  }
  // Null is the answer for an unknown name; callers must test for it before using the row.
  return nullptr;
}

// Returns the program itself where findScenario returns its row. Names have to be unique across
// the whole table, since the first match ends the search and a second program of the same name
// would never be reached.
const Program* findProgram(const std::string& program) {
  for (const Scenario& s : scenarios()) {
    for (const Program& p : s.programs) {
      if (p.name == program) return &p;
    }
  }
  return nullptr;
}

// Counts programs, not rows, so the crash pair takes two places: crash_inserter is 4,
// crash_verifier is 5 and replication_check, in the next row, is 6.
int positionOf(const std::string& program) {
  int position = 0;
  for (const Scenario& s : scenarios()) {
    for (const Program& p : s.programs) {
      // Incremented before the comparison, which makes the first program 1 and leaves 0 free to
      // mean "not found".
      ++position;
      if (p.name == program) return position;
    }
  }
  // No program has position 0, so this cannot be mistaken for a place in the table.
  return 0;
}

// Sums the programs of the rows; with the crash pair's two, the eight rows give nine. It equals
// the position of the last program, so "position of count" stays consistent when rows are added.
int programCount() {
  int count = 0;
  for (const Scenario& s : scenarios()) count += static_cast<int>(s.programs.size());
  return count;
}

// Lenient on purpose of use: an unknown program and one without a chart reader, such as
// multi_project_stress, both give an empty list, so callers need no special case for programs that
// draw nothing.
std::vector<Chart> programCharts(const std::string& program, const std::string& out) {
  const Program* p = findProgram(program);
  // The null test on p must come first, as the reader is looked up through it; chartsOf is tested
  // next because calling a null function pointer is undefined.
  return p && p->chartsOf ? p->chartsOf(out) : std::vector<Chart>{};
}

// Reads one named figure from a program's output. Unlike programCharts it throws on an unknown
// name, because a number returned in its place would look like a measurement.
double programFigure(const std::string& program, const std::string& figure, const std::string& out) {
  const Program* p = findProgram(program);
  if (!p) throw std::invalid_argument("no program '" + program + "' in the table");
  for (const Figure& f : p->figures) {
    if (f.name == figure) return f.read(out);
  }
  // Also reached for programs that list no figures at all, since the loop above then has nothing
  // to visit.
  throw std::invalid_argument(program + " reports no figure '" + figure + "'");
}

// Renaming a program in the table therefore also changes which executable is looked for.
std::string builtProgramPath(const Program& program) { return binDir() + "/" + program.name; }

std::string setupName(Servers servers) {
  switch (servers) {
    case Servers::kSingle: return "single";
    case Servers::kPinned: return "pinned";
    case Servers::kPair: return "pair";
  }
  return "";
}

// Describes the servers in words. The caps are parameters and are not read from the scenario,
// which holds both full and quick values; the caller passes the ones in use. followerCapMb affects
// the text only for a pair.
std::string setupDescription(const Scenario& scenario, int serverCapMb, int followerCapMb) {
  // Built ahead of the switch because the single and pinned texts share it; the pair words its
  // leader separately.
  const std::string server = "one server on 127.0.0.1:9005 with a cap of " + std::to_string(serverCapMb) + " MB";
  switch (scenario.servers) {
    case Servers::kSingle: return server;
    case Servers::kPinned: return server + " and the collection \"settings\" pinned";
    case Servers::kPair:
      return "a leader on 127.0.0.1:9005 with a cap of " + std::to_string(serverCapMb) +
             " MB and its follower on 127.0.0.1:9006 with a cap of " + std::to_string(followerCapMb) + " MB";
  }
  return "";
}

}  // namespace suite
