// The scenario table and the playing of one scenario against a target.
#include "scenarios.h"

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

#include "common.h"
#include "crash_pair.h"
#include "server.h"

namespace suite {

namespace {

std::string firstWord(const std::string& text) { return text.substr(0, text.find(' ')); }

// How long a program may go on after a server it talks to has ended.
constexpr std::chrono::seconds kGraceAfterServerEnded{10};

// ": " and the last non-empty line of a log, or "" when it has none.
std::string lastLine(const std::string& log) {
  const size_t end = log.find_last_not_of("\r\n");
  if (end == std::string::npos) return "";
  const size_t newline = log.find_last_of('\n', end);
  const size_t from = newline == std::string::npos ? 0 : newline + 1;
  return ": " + log.substr(from, end + 1 - from);
}

}  // namespace

std::string valueAfter(const std::string& out, const std::string& label) {
  const size_t at = out.rfind(label);
  if (at == std::string::npos) return "";
  const size_t start = at + label.size();
  return out.substr(start, out.find('\n', start) - start);
}

std::string parenthesisedAfter(const std::string& out, const std::string& label) {
  const std::string value = valueAfter(out, label);
  const size_t open = value.find('(');
  return open == std::string::npos ? std::string("?") : firstWord(value.substr(open + 1));
}

std::string verdictLine(int, const std::string& out, const std::string&) {
  const std::string verdict = firstWord(valueAfter(out, "\nVerdict: "));
  return verdict.empty() ? "ERROR" : verdict;
}

namespace {

// Verdict readers of the programs that print no "Verdict:" line.
std::string verdictByStatus(int status, const std::string&, const std::string&) {
  return status == 0 ? "OK" : status == 2 ? "SOME FAILED" : "ERROR";
}
std::string verdictAfterHeading(int status, const std::string& out, const std::string&) {
  if (out.find("=== Verdict ===") == std::string::npos) return "ERROR";
  return status == 0 ? "PASS" : "FAIL";
}
// integrity_check ends without a summary when an insert failed: "FAIL — ..." on standard error.
std::string verdictLineOrEarlyFail(int status, const std::string& out, const std::string& err) {
  const bool earlyFail = err.rfind("FAIL — ", 0) == 0 || err.find("\nFAIL — ") != std::string::npos;
  if (status == 2 && earlyFail && out.find("\nVerdict: ") == std::string::npos) return "FAIL";
  return verdictLine(status, out, err);
}

const std::vector<Scenario>& table() {
  static const std::vector<Scenario> rows = {
      {.promise = "evicted documents come back byte for byte",
       .servers = Servers::kSingle, .serverCapMb = 32, .quickServerCapMb = 4,
       .args = {"40000", "3"}, .quickArgs = {"6000", "1"},
       .programs = {{.name = "integrity_check",
                     .verdicts = {{"PASS", 0}, {"FAIL", 2}},
                     .verdictOf = verdictLineOrEarlyFail,
                     .evidenceOf = [](const std::string& out) {
                       const std::string failed = valueAfter(out, "Phase 1 done: ");
                       if (failed.find(" 0 failed") == std::string::npos && !failed.empty()) {
                         return "phase 1: " + failed.substr(0, failed.rfind(", "));
                       }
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
                       return parenthesisedAfter(out, "Successful inserts:       ") + " inserts/s, " +
                              parenthesisedAfter(out, "Total reads:              ") + " reads/s, p99 " +
                              valueAfter(out, "Latency p99:              ");
                     },
                     .chartsOf = readWriteRateCharts,
                     .rateCallers = 8}},
       .nemeses = {{.nemesis = {.kind = NemesisKind::kPause, .atMs = 1000, .lengthMs = 3500},
                    .expect = {.caught = true, .verdicts = {}},
                    .reason = "the server stops for 3.5 s: reads pass their 3 s deadline and fail, rates fall below their floors"}}},
      {.promise = "every acknowledged insert survives a crash",
       .servers = Servers::kCrashPair, .serverCapMb = 32, .quickServerCapMb = 32,
       .args = {"20000"}, .quickArgs = {"6000"},
       .programs = {{.name = "crash_inserter",
                     .verdicts = {{"OK", 0}, {"SOME FAILED", 2}},  // inserts fail for good while the server is down
                     .verdictOf = verdictByStatus,
                     .evidenceOf = [](const std::string& out) {
                       return valueAfter(out, "Inserted (logged): ") + " logged, " +
                              valueAfter(out, "Permanent fails:   ") + " failed for good";
                     },
                     .chartsOf = loggedInsertCharts,
                     .judges = false},
                    {.name = "crash_verifier",
                     .verdicts = {{"PASS", 0}, {"FAIL", 2}},
                     .evidenceOf = [](const std::string& out) {
                       return valueAfter(out, "Total logged IDs:  ") + " logged, " +
                              valueAfter(out, "  Matched content: ") + " recovered";
                     }}}},
      {.promise = "a follower receives every document, intact",
       .servers = Servers::kPair, .serverCapMb = 32, .followerCapMb = 32,
       .quickServerCapMb = 32, .quickFollowerCapMb = 32,
       .args = {"1000", "30"}, .quickArgs = {"300", "3"},
       .programs = {{.name = "replication_check",
                     .verdicts = {{"PASS", 0}, {"PARTIAL", 2}, {"FAIL", 1}},
                     .evidenceOf = [](const std::string& out) {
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
                    .reason = "a follower cut off from its leader for 2 s, well within the 10 s wait, catches up once "
                              "the link heals",
                    .args = {"5000", "30"}, .quickArgs = {"3000", "10"}}}},
      {.promise = "replication stays whole on a follower that must evict",
       .servers = Servers::kPair, .serverCapMb = 128, .followerCapMb = 16,
       .quickServerCapMb = 32, .quickFollowerCapMb = 2,
       .args = {"12000", "5"}, .quickArgs = {"2000", "1"},
       .programs = {{.name = "replica_eviction_check",
                     .verdicts = {{"PASS", 0}, {"INCONCLUSIVE", 2}, {"FAIL", 1}},
                     .evidenceOf = [](const std::string& out) {
                       return "follower stubs " + valueAfter(out, "  Evicted stubs:          ");
                     },
                     .chartsOf = followerEvictionCharts}},
       .probe = Probe::kFollower},
      {.promise = "projects stay isolated under load, above 600 inserts/s",
       .servers = Servers::kSingle, .serverCapMb = 32, .quickServerCapMb = 32,
       .args = {"20"}, .quickArgs = {"3"},
       .programs = {{.name = "multi_project_stress",
                     .verdicts = {{"PASS", 0}, {"FAIL", 1}},
                     .verdictOf = verdictAfterHeading,
                     .evidenceOf = [](const std::string& out) {
                       return valueAfter(out, "Total writers ops/s: ") + " inserts/s";
                     },
                     .rateCallers = 15}}},
      {.promise = "projects replicate complete, intact and isolated",
       .servers = Servers::kPair, .serverCapMb = 32, .followerCapMb = 32,
       .quickServerCapMb = 32, .quickFollowerCapMb = 32,
       .args = {"100", "30"}, .quickArgs = {"30", "1"},
       .programs = {{.name = "multi_project_replication_check",
                     .verdicts = {{"PASS", 0}, {"PARTIAL", 2}, {"FAIL", 1}},
                     .evidenceOf = [](const std::string& out) {
                       return valueAfter(out, "  projects caught up: ") + " caught up, " +
                              valueAfter(out, "  isolation leaks:    ") + " leaks";
                     }}}},
  };
  return rows;
}

}  // namespace

const std::vector<Scenario>& scenarios() { return table(); }

const Scenario* findScenario(const std::string& program) {
  for (const Scenario& s : scenarios()) {
    for (const Program& p : s.programs) {
      if (p.name == program) return &s;
    }
  }
  return nullptr;
}

const Program* findProgram(const std::string& program) {
  for (const Scenario& s : scenarios()) {
    for (const Program& p : s.programs) {
      if (p.name == program) return &p;
    }
  }
  return nullptr;
}

int positionOf(const std::string& program) {
  int position = 0;
  for (const Scenario& s : scenarios()) {
    for (const Program& p : s.programs) {
      ++position;
      if (p.name == program) return position;
    }
  }
  return 0;
}

int programCount() {
  int count = 0;
  for (const Scenario& s : scenarios()) count += static_cast<int>(s.programs.size());
  return count;
}

std::vector<Chart> chartsOf(const std::string& program, const std::string& out) {
  const Program* p = findProgram(program);
  return p && p->chartsOf ? p->chartsOf(out) : std::vector<Chart>{};
}

std::string setupName(Servers servers) {
  switch (servers) {
    case Servers::kSingle: return "single";
    case Servers::kPinned: return "pinned";
    case Servers::kPair: return "pair";
    case Servers::kCrashPair: return "crash pair";
  }
  return "";
}

void checkTarget(const Target& target) {
  auto fail = [&](const std::string& field, const std::string& message) {
    throw TargetError("target file " + target.file + ": field '" + field + "': " + message);
  };
  auto checkVerdicts = [&](const Program& program, const Expectation& expect, const std::string& field) {
    for (const auto& verdict : expect.verdicts) {
      const bool known = std::any_of(program.verdicts.begin(), program.verdicts.end(),
                                     [&](const VerdictStatus& v) { return v.verdict == verdict; });
      if (!known) {
        std::string list;
        for (const auto& v : program.verdicts) list += (list.empty() ? "" : ", ") + v.verdict;
        fail(field + ".expect", program.name + " has no verdict '" + verdict + "' (it has " + list + ")");
      }
    }
  };
  std::set<const Scenario*> configured;
  auto check = [&](const TargetCase& c, const std::string& field, bool healthy) {
    const Program* program = findProgram(c.program);
    if (!program) fail(field + ".program", "unknown program '" + c.program + "'");
    const Scenario* scenario = findScenario(c.program);
    if (healthy && !configured.insert(scenario).second) {
      fail(field + ".program", "a second healthy configuration of " + c.program + "'s row");
    }
    const ServerChanges& f = c.follower;
    if (scenario->servers != Servers::kPair &&
        (f.start || !f.extraArgs.empty() || !f.setup.empty() || f.capMb || f.quickCapMb)) {
      fail(field + ".follower", c.program + " runs no follower");
    }
    checkVerdicts(*program, c.expect, field);
  };
  for (size_t i = 0; i < target.cases.size(); ++i) {
    check(target.cases[i], "faultCases[" + std::to_string(i) + "]", false);
  }
  for (size_t i = 0; i < target.healthy.size(); ++i) {
    check(target.healthy[i], "healthy[" + std::to_string(i) + "]", true);
  }
  std::set<std::pair<std::string, std::string>> expectedCells;
  for (size_t i = 0; i < target.nemeses.size(); ++i) {
    const NemesisExpectation& e = target.nemeses[i];
    const std::string field = "nemeses[" + std::to_string(i) + "]";
    const Program* program = findProgram(e.program);
    if (!program) fail(field + ".program", "unknown program '" + e.program + "'");
    std::string cells;
    bool known = false;
    for (const NemesisCell& cell : findScenario(e.program)->nemeses) {
      cells += (cells.empty() ? "" : ", ") + nemesisName(cell.nemesis);
      known = known || nemesisName(cell.nemesis) == e.nemesis;
    }
    if (!known) {
      fail(field + ".nemesis", e.program + " has no nemesis '" + e.nemesis + "' (it has " +
                                   (cells.empty() ? "none" : cells) + ")");
    }
    if (!expectedCells.insert({e.program, e.nemesis}).second) {
      fail(field + ".nemesis", "a second expectation of " + e.program + " under " + e.nemesis);
    }
    checkVerdicts(*program, e.expect, field);
  }
}

bool Outcome::asExpected() const {
  if (!skipped.empty() || !notExercised.empty()) return false;
  return std::any_of(expected.begin(), expected.end(),
                     [&](const VerdictStatus& e) { return e.verdict == verdict && e.status == status; });
}

std::vector<int> Outcome::expectedStatuses() const {
  std::vector<int> statuses;
  for (const auto& e : expected) {
    if (std::find(statuses.begin(), statuses.end(), e.status) == statuses.end()) statuses.push_back(e.status);
  }
  return statuses;
}

namespace {

std::string folderName(const std::string& program, const TargetCase* fault, const NemesisCell* cell) {
  std::string name = program;
  if (cell) name += "--nemesis-" + nemesisName(cell->nemesis);
  if (fault) {
    name += "--";
    for (char c : fault->name) name.push_back(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' ? c : '_');
  }
  return name;
}

std::string expectationText(const std::vector<VerdictStatus>& expected) {
  std::string text;
  for (const auto& e : expected) text += (text.empty() ? "" : " or ") + e.verdict;
  return text;
}

// The configuration a run plays: the fault case, or else the target's healthy
// configuration of one of the row's programs (null: the plain servers).
const TargetCase* configurationOf(const Scenario& scenario, const Target& target, const TargetCase* fault) {
  if (fault) return fault;
  for (const auto& h : target.healthy) {
    for (const Program& p : scenario.programs) {
      if (h.program == p.name) return &h;
    }
  }
  return nullptr;
}

// The verdicts an expectation allows: any failing one when it says caught,
// the passing one when it names none.
std::vector<VerdictStatus> expectedVerdicts(const Program& program, const Expectation& expect) {
  if (expect.caught) return {program.verdicts.begin() + 1, program.verdicts.end()};
  if (expect.verdicts.empty()) return {program.verdicts.front()};
  std::vector<VerdictStatus> expected;
  for (const auto& v : program.verdicts) {
    if (std::find(expect.verdicts.begin(), expect.verdicts.end(), v.verdict) != expect.verdicts.end()) {
      expected.push_back(v);
    }
  }
  return expected;
}

// What a run of `program` must give, and why when the target says so.
std::vector<VerdictStatus> expectationFor(const Program& program, const TargetCase* configuration,
                                          std::string* reason) {
  if (!program.judges) return program.verdicts;
  if (!configuration) return {program.verdicts.front()};
  *reason = configuration->reason;
  return expectedVerdicts(program, configuration->expect);
}

Outcome plannedOutcome(const Scenario& scenario, const Program& program, const Target& target,
                       const TargetCase* fault, const NemesisCell* cell) {
  Outcome o;
  o.program = program.name;
  o.promise = scenario.promise;
  o.fault = fault ? fault->name : "";
  o.judges = program.judges;
  if (cell) {
    o.nemesis = nemesisName(cell->nemesis);
    const auto own = std::find_if(target.nemeses.begin(), target.nemeses.end(), [&](const NemesisExpectation& e) {
      return e.program == program.name && e.nemesis == o.nemesis;
    });
    o.expectationOfTarget = own != target.nemeses.end();
    const Expectation& expect = o.expectationOfTarget ? own->expect : cell->expect;
    o.expected = program.judges ? expectedVerdicts(program, expect) : program.verdicts;
    o.reason = o.expectationOfTarget ? own->reason : cell->reason;
  } else {
    o.expected = expectationFor(program, configurationOf(scenario, target, fault), &o.reason);
  }
  return o;
}

// What the servers of a scenario must be, for notes and skip reasons.
std::string setupDescription(const Scenario& scenario, int serverCapMb, int followerCapMb) {
  const std::string server = "one server on 127.0.0.1:9005 with a cap of " + std::to_string(serverCapMb) + " MB";
  switch (scenario.servers) {
    case Servers::kSingle: return server;
    case Servers::kPinned: return server + " and the collection \"settings\" pinned";
    case Servers::kPair:
      return "a leader on 127.0.0.1:9005 with a cap of " + std::to_string(serverCapMb) +
             " MB and its follower on 127.0.0.1:9006 with a cap of " + std::to_string(followerCapMb) + " MB";
    case Servers::kCrashPair: return server + ", killed with SIGKILL mid-run and restarted on the same data";
  }
  return "";
}

class ScenarioRun {
 public:
  ScenarioRun(const Scenario& scenario, const Target& target, const RunSettings& settings, const TargetCase* fault,
              const NemesisCell* cell = nullptr)
      : scenario_(scenario), target_(target), settings_(settings), fault_(fault), cell_(cell),
        configuration_(configurationOf(scenario, target, fault)),
        folder_(settings.resultsDir + "/" + folderName(scenario.programs.front().name, fault, cell)),
        serverCapMb_(capOf(settings.quick ? scenario.quickServerCapMb : scenario.serverCapMb, &TargetCase::server)),
        followerCapMb_(capOf(settings.quick ? scenario.quickFollowerCapMb : scenario.followerCapMb,
                             &TargetCase::follower)) {
    if (!target.clientLibraryDirs.empty()) {
      const char* current = std::getenv("LD_LIBRARY_PATH");
      environment_.push_back("LD_LIBRARY_PATH=" + libraryPath(target, current ? current : ""));
    }
  }

  // The table's cap for this mode, or the configuration's own for that server.
  int capOf(int tableCapMb, ServerChanges TargetCase::*server) const {
    if (!configuration_) return tableCapMb;
    const ServerChanges& changes = configuration_->*server;
    return settings_.quick ? changes.quickCapMb.value_or(tableCapMb) : changes.capMb.value_or(tableCapMb);
  }

  std::vector<Outcome> play() {
    std::filesystem::create_directories(folder_);
    std::vector<Outcome> outcomes;
    for (const Program& program : scenario_.programs) outcomes.push_back(started(program));
    announce(outcomes);
    if (const std::string why = whyNotRunnable(); !why.empty()) {
      for (Outcome& o : outcomes) skip(o, why);
      return outcomes;
    }
    try {
      if (scenario_.servers == Servers::kCrashPair) {
        playCrashPair(outcomes);
      } else {
        playOne(outcomes.front());
      }
    } catch (const Interrupted&) {
      throw;
    } catch (const std::runtime_error& e) {
      for (Outcome& o : outcomes) skip(o, std::string("could not set up the servers: ") + e.what());
    }
    keepOrRemoveData(outcomes);
    return outcomes;
  }

 private:
  std::string programPath(const Program& program) const { return binDir() + "/" + program.name; }

  Outcome started(const Program& program) {
    Outcome o = plannedOutcome(scenario_, program, target_, fault_, cell_);
    o.folder = folder_;
    o.library = libraryLine(program);
    return o;
  }

  // The line of `ldd` naming the client library, as the program would load it.
  std::string libraryLine(const Program& program) const {
    const RunResult r = run({"/usr/bin/ldd", programPath(program)}, std::chrono::seconds(30), "", false, environment_);
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("libtarnwick-db-client.so") == std::string::npos) continue;
      line.erase(0, line.find_first_not_of(" \t"));
      const size_t address = line.rfind(" (0x");
      return address == std::string::npos ? line : line.substr(0, address);
    }
    return "ldd found no client library (status " + std::to_string(r.status) + ")";
  }

  // The heading, and before a case runs what it is expected to give and why.
  void announce(const std::vector<Outcome>& outcomes) const {
    if (!settings_.echo) return;
    const Outcome& first = outcomes.front();
    const Outcome& judged = outcomes.back();
    std::cout << "\n";
    if (!fault_ && !cell_) std::cout << "[" << positionOf(first.program) << "/" << programCount() << "] ";
    std::cout << first.program << " — " << scenario_.promise;
    if (fault_) std::cout << "  (case " << fault_->name << ")";
    if (cell_) std::cout << "  (nemesis " << first.nemesis << ": " << nemesisSchedule(cell_->nemesis) << ")";
    std::cout << "\n" << std::string(78, '-') << "\n";
    if (!judged.reason.empty()) {
      std::cout << "expected: " << judged.program << " " << expectationText(judged.expected) << " — " << judged.reason
                << "\n";
    }
    std::cout << std::flush;
  }

  // Why this scenario cannot run against the target, or "".
  std::string whyNotRunnable() const {
    if (cell_) {
      const std::string name = nemesisName(cell_->nemesis);
      if (target_.external && isNetworkFault(cell_->nemesis.kind)) {
        return name + " needs the servers' links inside the runner's own network namespace; servers started by "
                      "hand may be on a shared network, whose rules the runner never changes";
      }
      if (target_.external) {
        return name + " needs the server's process (and its data folder), which only servers the runner starts "
                      "give it; servers started by hand cannot be";
      }
      if (scenario_.servers == Servers::kCrashPair) return "the crash pair already kills its server; no nemesis is added";
      if (cell_->nemesis.aim != Aim::kServer && scenario_.servers != Servers::kPair) {
        return name + " aims at a server of a pair; this program runs against one server";
      }
      if (cell_->nemesis.kind == NemesisKind::kDiskFull) {
        if (const std::string why = whySmallDiskUnavailable(); !why.empty()) return why;
      }
      if (isNetworkFault(cell_->nemesis.kind)) return whyNetworkFaultsUnavailable();
      return "";
    }
    if (!target_.external) return "";
    const std::string setup = setupName(scenario_.servers);
    if (scenario_.servers == Servers::kCrashPair) {
      return "the crash pair needs the runner to kill the server and restart it on the same data; servers "
             "started by hand cannot be";
    }
    if (!settings_.externalSetups.count(setup)) {
      return "needs " + setupDescription(scenario_, serverCapMb_, followerCapMb_) +
             "; say that it holds with --external-setup " + setup;
    }
    if (!portAnswers(kServerPort)) return "nothing answers on 127.0.0.1:9005";
    if (scenario_.servers == Servers::kPair && !portAnswers(kFollowerPort)) return "nothing answers on 127.0.0.1:9006";
    return "";
  }

  void skip(Outcome& o, const std::string& why) const {
    o.skipped = why;
    o.verdict = "SKIPPED";
    o.evidence = why;
    if (settings_.echo) std::cout << ">>> suite: " << o.program << " SKIPPED: " << why << "\n" << std::flush;
  }

  void playOne(Outcome& outcome) {
    const Program& program = scenario_.programs.front();
    // Outlives the servers: the follower dials the leader through it until it stops.
    std::unique_ptr<FollowerLink> followerLink;
    std::vector<std::unique_ptr<Server>> servers;
    if (target_.external) {
      outcome.notes += "servers: started by hand (" + setupDescription(scenario_, serverCapMb_, followerCapMb_) + ")\n";
    } else {
      TopologyOptions options;
      options.folder = folder_;
      options.serverCapMb = serverCapMb_;
      options.followerCapMb = followerCapMb_;
      if (configuration_) {
        options.server = configuration_->server;
        options.follower = configuration_->follower;
      }
      if (cell_ && cell_->nemesis.kind == NemesisKind::kDiskFull) {
        const size_t aimed = aimedIndex(cell_->nemesis.aim);
        const int sizeMb = cell_->nemesis.diskMb;
        options.adjust = [aimed, sizeMb](size_t index, ServerPlan& plan) {
          if (index != aimed) return;
          plan.start = onSmallDisk(plan.start, plan.dataDir, sizeMb);
          plan.restart = {};  // the start command: a new, empty tmpfs (no disk-full cell restarts)
        };
      }
      const Topology topology = scenario_.servers == Servers::kPinned ? Topology::kPinned
                                : scenario_.servers == Servers::kPair ? Topology::kPair
                                                                      : Topology::kSingle;
      if (cell_ && isNetworkFault(cell_->nemesis.kind) && topology == Topology::kPair) {
        // The follower's link told from the clients' by the address it dials.
        followerLink = std::make_unique<FollowerLink>(kServerPort);
        options.leaderHost = kFollowerLinkHost;
        if (!followerLink->leftover().empty()) {
          outcome.notes += "network: removed a leftover " + followerLink->leftover() + " of an interrupted run\n";
        }
        outcome.notes += std::string("network: the follower dials the leader at ") + kFollowerLinkHost + ":" +
                         std::to_string(kServerPort) + ", which nft (table inet " + kLinkTable + ") sends to " +
                         kClientsHost + ":" + std::to_string(kServerPort) + "\n";
      }
      servers = startTopology(target_, topology, options);
      for (const auto& server : servers) outcome.notes += "server: " + server->commandLine() + "\n";
    }
    std::vector<std::string> argv = {programPath(program)};
    const auto& args = programArgs();
    argv.insert(argv.end(), args.begin(), args.end());
    if (cell_) outcome.notes += "nemesis: " + outcome.nemesis + ": " + nemesisSchedule(cell_->nemesis) + "\n";
    outcome.settings = outcome.notes + "run:    " + shellLine(argv);
    if (settings_.echo) std::cout << outcome.settings << "\nclient: " << outcome.library << "\n\n" << std::flush;
    Process::Options output{folder_ + "/" + program.name + ".out", folder_ + "/" + program.name + ".err",
                            settings_.echo, folder_};
    const auto start = std::chrono::steady_clock::now();
    std::string serverEnded;
    {
      Process process(argv, output, environment_);
      std::unique_ptr<NemesisSchedule> nemesis;
      if (cell_) {
        Server& aimed = *servers.at(aimedIndex(cell_->nemesis.aim));
        nemesis = std::make_unique<NemesisSchedule>(cell_->nemesis, aimed, aimed.plan().dataDir, start);
      }
      std::optional<int> status = waitDriving(process, nemesis.get(), servers, &serverEnded);
      if (!status) {
        process.signal(SIGKILL);
        outcome.notes += serverEnded.empty() ? "killed after running past 10 minutes\n"
                                             : serverEnded + "; the program was stopped " +
                                                   std::to_string(kGraceAfterServerEnded.count()) + " s later\n";
        status = process.wait(std::chrono::seconds(30));
      }
      outcome.status = status.value_or(-1);
      if (serverEnded.empty()) serverEnded = serverThatEnded(servers, nemesis.get());  // as the program ended
      if (nemesis) {
        nemesis->finish();
        recordNemesis(outcome, *nemesis);
      }
    }
    outcome.durationMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    outcome.out = readFileText(output.stdoutPath);
    outcome.err = readFileText(output.stderrPath);
    judge(outcome, program);
    if (!outcome.notExercised.empty()) {
      outcome.evidence = "the program's " + outcome.verdict + " does not count: " + outcome.notExercised;
      outcome.verdict = "NOT EXERCISED";
    }
    if (!serverEnded.empty()) {
      // The probes would only measure that a server is gone.
      outcome.evidence += (outcome.evidence.empty() ? "" : "; ") + serverEnded;
    } else {
      if (scenario_.probe == Probe::kFollower) outcome.evidence += probeFollower();
      // Only a healthy run's failed rate can be the machine's doing; a fault's or a nemesis's is theirs.
      if (!fault_ && !cell_ && program.rateCallers > 0 && outcome.verdict != program.verdicts.front().verdict) {
        outcome.evidence += probeCeiling(program.rateCallers);
      }
    }
    for (auto& server : servers) server->stop();
    report(outcome);
  }

  const std::vector<std::string>& programArgs() const {
    if (cell_ && !(settings_.quick ? cell_->quickArgs : cell_->args).empty()) {
      return settings_.quick ? cell_->quickArgs : cell_->args;
    }
    return settings_.quick ? scenario_.quickArgs : scenario_.args;
  }

  // Waits for the program, applying what the nemesis has due every few
  // milliseconds and watching the servers. A server that ends while the
  // program runs, other than killed by the nemesis, leaves the program
  // retrying against nothing (for hours, through a polling loop): it is
  // described in *serverEnded, and the program gets a short grace to end by
  // itself. Nothing returned: the program is still running past its time.
  static std::optional<int> waitDriving(Process& process, NemesisSchedule* nemesis,
                                        const std::vector<std::unique_ptr<Server>>& servers, std::string* serverEnded) {
    using Clock = std::chrono::steady_clock;
    auto until = Clock::now() + std::chrono::minutes(10);
    while (Clock::now() < until) {
      if (nemesis) nemesis->tick();
      if (const auto status = process.wait(std::chrono::milliseconds(5))) return status;
      if (!serverEnded->empty()) continue;
      *serverEnded = serverThatEnded(servers, nemesis);
      if (!serverEnded->empty()) until = std::min(until, Clock::now() + kGraceAfterServerEnded);
    }
    return std::nullopt;
  }

  // "NAME ended with status N while the program ran: LAST LOG LINE" for the
  // first server whose process has ended other than by the nemesis, or "".
  static std::string serverThatEnded(const std::vector<std::unique_ptr<Server>>& servers,
                                     const NemesisSchedule* nemesis) {
    for (const auto& server : servers) {
      if (nemesis && nemesis->holdsDown(*server)) continue;
      if (const auto status = server->ended()) {
        return server->plan().name + " ended with status " + std::to_string(*status) + " while the program ran" +
               lastLine(server->errorLog());
      }
    }
    return "";
  }

  void recordNemesis(Outcome& outcome, const NemesisSchedule& nemesis) const {
    outcome.marks = nemesis.marks();
    outcome.nemesisProof = nemesis.proof();
    outcome.notes += nemesis.proof();
    if (!nemesis.happened()) outcome.notExercised = nemesis.whyNotExercised();
    if (settings_.echo) {
      std::cout << "\n>>> suite: " << nemesis.proof()
                << (outcome.notExercised.empty() ? "" : ">>> suite: NOT EXERCISED: " + outcome.notExercised + "\n")
                << std::flush;
    }
  }

  // Why tarnwick_probe gave no figure: its first line of errors, or its status.
  static std::string probeFailure(const RunResult& r) {
    const std::string line = r.err.substr(0, r.err.find('\n'));
    return line.empty() ? "tarnwick_probe ended with status " + std::to_string(r.status) : line;
  }

  // The follower's memory as the client library reports it, against the cap it was given.
  std::string probeFollower() const {
    const RunResult r = run({binDir() + "/tarnwick_probe", "127.0.0.1:" + std::to_string(kFollowerPort)},
                            std::chrono::seconds(30), "", false, environment_);
    double resident = 0, stubs = 0;
    if (r.status != 0 || !numberAfter(r.out, "residentBytes:", &resident) ||
        !numberAfter(r.out, "evictedStubs:", &stubs)) {
      return "; follower memory unreadable (" + probeFailure(r) + ")";
    }
    const double capBytes = static_cast<double>(followerCapMb_) * 1024 * 1024;
    const int percent = static_cast<int>(resident * 100 / capBytes);
    std::string text = "; follower holds " + std::to_string(percent) + "% of its " + std::to_string(followerCapMb_) +
                       " MB cap, " + std::to_string(static_cast<long long>(stubs)) + " evicted stubs";
    if (percent > 100 && stubs == 0) text += ": the follower ignores its cap";
    return text;
  }

  // The bare call's rate right now through the same library and server, for a failed rate criterion.
  std::string probeCeiling(int callers) const {
    const RunResult r = run({binDir() + "/tarnwick_probe", "127.0.0.1:" + std::to_string(kServerPort), "--ceiling",
                             std::to_string(callers)},
                            std::chrono::seconds(30), "", false, environment_);
    double calls = 0;
    if (r.status != 0 || !numberAfter(r.out, "callsPerSecond:", &calls)) {
      return "; machine ceiling unreadable (" + probeFailure(r) + ")";
    }
    return "; machine ceiling at the time: " + std::to_string(static_cast<long long>(calls)) + " calls/s (" +
           std::to_string(callers) + " threads getting a missing document)";
  }

  void playCrashPair(std::vector<Outcome>& outcomes) {
    const Program& inserterProgram = scenario_.programs.at(0);
    const Program& verifierProgram = scenario_.programs.at(1);
    Outcome& inserter = outcomes.at(0);
    Outcome& verifier = outcomes.at(1);
    CrashPairSettings crash;
    crash.workDir = folder_;
    crash.target = &target_;
    crash.capMb = serverCapMb_;
    if (configuration_) crash.changes = configuration_->server;
    const auto& args = settings_.quick ? scenario_.quickArgs : scenario_.args;
    const int targetDocs = std::stoi(args.at(0));
    crash.inserter = {programPath(inserterProgram)};
    crash.inserter.insert(crash.inserter.end(), args.begin(), args.end());
    crash.verifier = {programPath(verifierProgram), harness::crashLogPath()};
    crash.killAfterLogged = targetDocs * 3 / 10;
    crash.echo = settings_.echo;
    crash.environment = environment_;
    if (settings_.echo) {
      std::cout << "run:    " << shellLine(crash.inserter) << "\nclient: " << inserter.library << "\n\n" << std::flush;
    }
    const auto start = std::chrono::steady_clock::now();
    CrashPairResult r = runCrashPair(crash);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    inserter.status = r.inserter.status;
    inserter.out = r.inserter.out;
    inserter.err = r.inserter.err;
    inserter.notes = "server: " + r.serverCommand + "\n" + r.notes;
    inserter.settings = "server: " + r.serverCommand + "\nrun:    " + shellLine(crash.inserter) +
                        "\n        killed after " + std::to_string(crash.killAfterLogged) +
                        " logged ids and restarted on the same data";
    inserter.killAtMs = static_cast<double>(r.killAtMs);
    inserter.restartAtMs = static_cast<double>(r.restartAtMs);
    inserter.durationMs = ms.count() - r.verifierMs;
    verifier.status = r.verifier.status;
    verifier.settings = "run:    " + shellLine(crash.verifier) + " against the restarted server";
    verifier.out = r.verifier.out;
    verifier.err = r.verifier.err;
    verifier.durationMs = r.verifierMs;
    std::ofstream(folder_ + "/" + verifierProgram.name + ".out") << verifier.out;
    std::ofstream(folder_ + "/" + verifierProgram.name + ".err") << verifier.err;
    judge(inserter, inserterProgram);
    judge(verifier, verifierProgram);
    if (!r.killed) {  // the scenario did not happen: never as expected
      inserter.expected.clear();
      verifier.expected.clear();
    }
    report(inserter);
    report(verifier);
  }

  void judge(Outcome& outcome, const Program& program) const {
    outcome.verdict = program.verdictOf(outcome.status, outcome.out, outcome.err);
    outcome.evidence = program.evidenceOf ? program.evidenceOf(outcome.out) : "";
  }

  void report(const Outcome& outcome) const {
    if (!settings_.echo) return;
    std::cout << ">>> suite: " << outcome.program << " ended with status " << outcome.status << ", verdict "
              << outcome.verdict << " (" << (outcome.asExpected() ? "as expected" : "NOT as expected") << ")\n"
              << std::flush;
  }

  // Server data stays for a look only where something did not end as expected.
  void keepOrRemoveData(std::vector<Outcome>& outcomes) const {
    const bool keep = settings_.keepData || std::any_of(outcomes.begin(), outcomes.end(), [](const Outcome& o) {
                        return !o.asExpected();
                      });
    std::vector<std::string> dataFolders;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder_, ec)) {
      const std::string name = entry.path().filename().string();
      if (entry.is_directory() && name.size() > 5 && name.ends_with("-data")) dataFolders.push_back(entry.path());
    }
    std::sort(dataFolders.begin(), dataFolders.end());
    for (const auto& dir : dataFolders) {
      if (!keep) std::filesystem::remove_all(dir, ec);
    }
    for (Outcome& o : outcomes) {
      if (keep) {
        o.keptData = dataFolders;
      } else {
        o.dataRemoved = !dataFolders.empty();
      }
    }
  }

  const Scenario& scenario_;
  const Target& target_;
  const RunSettings& settings_;
  const TargetCase* fault_;
  const NemesisCell* cell_;
  const TargetCase* configuration_;  // the fault case, the program's healthy configuration, or null
  const std::string folder_;
  const int serverCapMb_;
  const int followerCapMb_;
  std::vector<std::string> environment_;
};

}  // namespace

std::vector<Outcome> planScenario(const Scenario& scenario, const Target& target, const TargetCase* fault) {
  std::vector<Outcome> planned;
  for (const Program& program : scenario.programs) {
    planned.push_back(plannedOutcome(scenario, program, target, fault, nullptr));
  }
  return planned;
}

std::vector<Outcome> planNemesis(const Scenario& scenario, const NemesisCell& cell, const Target& target) {
  std::vector<Outcome> planned;
  for (const Program& program : scenario.programs) {
    planned.push_back(plannedOutcome(scenario, program, target, nullptr, &cell));
  }
  return planned;
}

std::vector<Outcome> runNemesis(const Scenario& scenario, const NemesisCell& cell, const Target& target,
                                const RunSettings& settings) {
  return ScenarioRun(scenario, target, settings, nullptr, &cell).play();
}

std::vector<Outcome> runScenario(const Scenario& scenario, const Target& target, const RunSettings& settings,
                                 const TargetCase* fault) {
  return ScenarioRun(scenario, target, settings, fault).play();
}

}  // namespace suite
