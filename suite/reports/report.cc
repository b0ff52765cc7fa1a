// Rendering of the verdict table, the matrices, the JSON and JUnit reports.
#include "report.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>


namespace suite {

namespace {

// Joins the plan's accepted exit statuses for the narrow "expected" column: statuses 0 and 3 give
// "0|3", and kAnyStatus is written as "any". A plan with no expectation at all gives "-", so the
// column is never blank.
std::string statusesText(const Result& r) {
  if (r.plan.expected.empty()) return "-";
  std::string text;
  for (int s : r.plan.expectedStatuses()) text += (text.empty() ? "" : "|") + (s == kAnyStatus ? "any" : std::to_string(s));
  return text;
}

// The exit status, or "-" for a program that did not run.
std::string statusText(const Result& r) { return r.status < 0 && r.verdictByRunner ? "-" : std::to_string(r.status); }

// The status column: the exit status, or why it did not run.
std::string statusOrWhySkipped(const Result& r) { return r.skipped() ? r.whySkipped() : statusText(r); }

// Decides whether a table needs kTargetExpectationNote under it. It looks at the whole list it is
// handed, not only at the rows the table prints.
bool anyExpectationOfTarget(const std::vector<Result>& results) {
  return std::any_of(results.begin(), results.end(), [](const Result& r) { return r.plan.expectationOfTarget(); });
}

// Explains the " (target)" mark that cellExpectedText adds. It carries its own newline because the
// tables stream it as their last line.
const char* const kTargetExpectationNote =
    "(target): the target file's own expectation of this cell, in place of the table's (its reason says why)\n";

// One decimal is enough for a column: 12345 ms gives "12.3s". The division is done in double,
// since an integer division would lose the tenths.
std::string seconds(int64_t ms) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.1fs", static_cast<double>(ms) / 1000.0);
  return buffer;
}

// The cast drops the fraction of a millisecond, so a mark at 1234.9 is written as 1234 and
// resultFromJson reads back 1234.0. No marks give an empty array, not null, which lets a reader
// loop without a check.
nlohmann::json marksJson(const std::vector<Mark>& marks) {
  nlohmann::json list = nlohmann::json::array();
  for (const Mark& mark : marks) list.push_back({{"atMs", static_cast<int64_t>(mark.atMs)}, {"label", mark.label}});
  return list;
}

// The direction is written by name. resultFromJson turns it back with betterFromName and throws on
// a name it does not know, so betterName and betterFromName must stay inverses.
nlohmann::json figuresJson(const std::vector<Figure>& figures) {
  nlohmann::json list = nlohmann::json::array();
  for (const Figure& f : figures) {
    list.push_back({{"name", f.name}, {"value", f.value}, {"unit", f.unit}, {"better", betterName(f.better)}});
  }
  return list;
}

// What other work took from the machine while it ran (null where it was not measured).
nlohmann::json machineJson(const Result& r) {
  if (!r.machine) return nullptr;
  const MachineLoad& m = *r.machine;
  auto number = [](const std::optional<double>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
  // busyThresholdPercent and line are there for the report's readers only: machineFromJson ignores
  // both. A measured field added here needs its counterpart there, or it is lost when a report is
  // read back.
  return {{"othersCpuPercent", m.othersCpuPercent}, {"ownCpuPercent", m.ownCpuPercent},
          {"idleCpuPercent", m.idleCpuPercent},
          {"waitedPercent", m.waitedPercent},       {"cpuPressure", number(m.cpuPressure)},
          {"ioPressure", number(m.ioPressure)},     {"windowMs", m.windowMs},
          {"processors", m.processors},             {"busyThresholdPercent", kBusyOthersPercent},
          {"line", m.line()}};
}

// Proof figures have no better-or-worse direction, unlike those of figuresJson. The names matter
// beyond display, as bytesDropped looks one of them up by its text.
nlohmann::json proofFiguresJson(const std::vector<ProofFigure>& figures) {
  nlohmann::json list = nlohmann::json::array();
  for (const ProofFigure& f : figures) list.push_back({{"name", f.name}, {"value", f.value}, {"unit", f.unit}});
  return list;
}

}  // namespace

// plansTable and nemesisMatrix print this marked form; faultMatrix and verdictAgainst print
// expectedText alone. The mark makes the text longer, and padded then lets an overlong entry push
// its row to the right instead of cutting it.
std::string cellExpectedText(const Plan& plan) {
  return expectedText(plan) + (plan.expectationOfTarget() ? " (target)" : "");
}

// The states without a judged outcome are tested first, because comparing them with the
// expectation would call a run that never happened "MISSED" or "NOT AS EXPECTED".
std::string resultText(const Result& r) {
  if (r.skipped()) return "SKIPPED";
  if (r.machineBusy()) return "MACHINE BUSY";
  if (r.notExercised()) return "not exercised";
  // A cell counts as one that must fail when no accepted outcome has status 0. Expecting only
  // status 1 gives "caught" or "MISSED"; accepting 0 or 1 gives "as expected" or "NOT AS
  // EXPECTED", since a clean exit is then allowed.
  const bool caught = std::none_of(r.plan.expected.begin(), r.plan.expected.end(), [](const VerdictStatus& e) {
    return e.status == 0;
  });
  if (caught) return r.asExpected() ? "caught" : "MISSED";
  return r.asExpected() ? "as expected" : "NOT AS EXPECTED";
}

// Results that were not judged pass here, so a list in which nothing was judged, or an empty one,
// gives true. Callers that need a real success must ask allRan too, as jsonReport does.
bool allAsExpected(const std::vector<Result>& results) {
  return std::all_of(results.begin(), results.end(), [](const Result& r) { return r.asExpected() || r.notJudged(); });
}

// Goes by notJudged, the same test that allAsExpected excuses, so the two together leave no result
// unaccounted for. An empty list gives true.
bool allRan(const std::vector<Result>& results) {
  return std::none_of(results.begin(), results.end(), [](const Result& r) { return r.notJudged(); });
}

std::string verdictTable(const std::vector<Result>& results) {
  // The round column appears only when some healthy run has a round above 1. The header and the
  // row helper below both depend on this one flag, which keeps the columns aligned in either
  // layout.
  const bool rounds = std::any_of(results.begin(), results.end(), [](const Result& r) {
    return r.plan.healthy() && r.plan.round > 1;
  });
  auto round = [&](const Result& r) { return rounds ? padded(std::to_string(r.plan.round), 7) : std::string(); };
  std::ostringstream table;
  table << (rounds ? padded("round", 7) : "") << padded("program", 33) << padded("verdict", 13) << padded("status", 8)
        << padded("expected", 10) << padded("time", 9) << "evidence\n";
  for (const Result& r : results) {
    if (!r.plan.healthy()) continue;
    // A skipped run has no status or duration to show, so both columns get "-" and the evidence
    // column tells why it was skipped.
    if (r.skipped()) {
      table << round(r) << padded(r.plan.program, 33) << padded("SKIPPED", 13) << padded("-", 8)
            << padded(statusesText(r), 10) << padded("-", 9) << r.whySkipped() << "\n";
      continue;
    }
    // busyReplays counts the repeats after the first attempt, hence the plus one: 2 replays read
    // "played 3 times". The arrow is left off for results that were not judged, because they did
    // not contradict their expectation.
    table << round(r) << padded(r.plan.program, 33) << padded(r.judgedVerdict(), 13) << padded(statusText(r), 8)
          << padded(statusesText(r), 10) << padded(seconds(r.durationMs), 9) << r.evidence
          << (r.busyReplays > 0 ? " (played " + std::to_string(r.busyReplays + 1) + " times: MACHINE BUSY before)" : "")
          << (r.asExpected() || r.notJudged() ? "" : "   <-- NOT AS EXPECTED") << "\n";
  }
  return table.str();
}

// Collects the distinct verdicts of each program in a set, so a program is reported once two
// different ones were seen. Rounds that were not judged add nothing: PASS, then a skip, then PASS
// is not flaky. `rounds` is only quoted in the text and not checked against the results. Both the
// programs and the verdicts come out in alphabetical order, whatever order they ran in.
std::vector<std::string> flakyLines(const std::vector<Result>& results, int rounds) {
  std::map<std::string, std::set<std::string>> verdictsSeen;  // program -> verdicts over rounds
  for (const Result& r : results) {
    // A program that only serves the judging one (the crash pair's inserter) counts against nothing.
    if (r.plan.healthy() && r.plan.judges && !r.notJudged()) verdictsSeen[r.plan.program].insert(r.shownVerdict());
  }
  std::vector<std::string> lines;
  for (const auto& [program, verdicts] : verdictsSeen) {
    if (verdicts.size() < 2) continue;
    std::string list;
    for (const auto& v : verdicts) list += (list.empty() ? "" : ", ") + v;
    lines.push_back("FLAKY: " + program + " gave different verdicts over " + std::to_string(rounds) +
                    " rounds: " + list);
  }
  return lines;
}

std::string plansTable(const std::vector<Plan>& plans) {
  // A fault case takes precedence over a nemesis, and a plan with neither is a healthy run. The
  // same helper feeds the width and the rows, so the column is measured on exactly the text it
  // prints.
  auto caseOf = [](const Plan& p) {
    return !p.faultCase.empty() ? p.faultCase : !p.nemesis.empty() ? p.nemesis : "(healthy)";
  };
  std::vector<std::string> cases;
  for (const Plan& p : plans) {
    if (p.judges) cases.push_back(caseOf(p));
  }
  const size_t width = columnWidth(28, cases);  // a network cell names its link, length and value
  std::ostringstream table;
  table << padded("program", 33) << padded("case", width) << padded("expected", 20) << "because\n";
  for (const Plan& p : plans) {
    // Plans that do not judge are left out here as they were from the width above; the two filters
    // have to agree.
    if (!p.judges) continue;
    table << padded(p.program, 33) << padded(caseOf(p), width) << padded(cellExpectedText(p), 20) << p.reason << "\n";
  }
  if (std::any_of(plans.begin(), plans.end(), [](const Plan& p) { return p.expectationOfTarget(); })) {
    table << kTargetExpectationNote;
  }
  return table.str();
}

// Goes over the results twice with the same filter: first to measure the case names, then to print
// the rows. If the filters differed, a name that was not measured could be wider than its column
// and shift its row.
std::string faultMatrix(const std::vector<Result>& results) {
  std::vector<std::string> cases;
  for (const Result& r : results) {
    if (r.plan.judges && r.plan.table == Table::kFaultCase) cases.push_back(r.plan.faultCase);
  }
  const size_t width = columnWidth(28, cases);  // a target file's case may have a long name
  std::ostringstream table;
  table << padded("program", 33) << padded("case", width) << padded("expected", 20) << padded("result", 17)
        << padded("verdict", 13) << "status\n";
  for (const Result& r : results) {
    if (r.plan.table != Table::kFaultCase || !r.plan.judges) continue;
    table << padded(r.plan.program, 33) << padded(r.plan.faultCase, width) << padded(expectedText(r.plan), 20)
          << padded(resultText(r), 17) << padded(r.shownVerdict(), 13) << statusOrWhySkipped(r) << "\n";
  }
  return table.str();
}

// Built like faultMatrix, with the proof lines under each row and a note at the end when a
// target's own expectation is involved.
std::string nemesisMatrix(const std::vector<Result>& results) {
  std::vector<std::string> nemeses;
  for (const Result& r : results) {
    if (r.plan.judges && r.plan.table == Table::kNemesis) nemeses.push_back(r.plan.nemesis);
  }
  const size_t width = columnWidth(28, nemeses);
  std::ostringstream table;
  table << padded("program", 33) << padded("nemesis", width) << padded("expected", 20) << padded("result", 17)
        << padded("verdict", 15) << "status\n";
  for (const Result& r : results) {
    if (r.plan.table != Table::kNemesis || !r.plan.judges) continue;
    table << padded(r.plan.program, 33) << padded(r.plan.nemesis, width) << padded(cellExpectedText(r.plan), 20)
          << padded(resultText(r), 17) << padded(r.judgedVerdict(), 15) << statusOrWhySkipped(r) << "\n";
    // The reason for a nemesis that was not exercised is appended directly to the proof, so it
    // gets a line of its own only if the proof is empty or ends with a newline. Splitting with
    // getline prefixes each line and prints nothing when both parts are empty.
    std::istringstream proof(r.proof + (r.notExercised() ? "NOT EXERCISED: " + r.whyNot : ""));
    for (std::string line; std::getline(proof, line);) table << "    proof: " << line << "\n";
  }
  if (anyExpectationOfTarget(results)) table << kTargetExpectationNote;
  return table.str();
}

namespace {

// The open-loop probe's figures (null where none ran); latencies in ms, null where the probe had none.
nlohmann::json probeJson(const Result& r) {
  if (!r.probe) return nullptr;
  const ProbeFigures& f = *r.probe;
  // A missing measurement becomes null rather than 0, which would read as a perfect latency.
  // optionalNumber undoes this when the report is read.
  auto number = [](const std::optional<double>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
  nlohmann::json stalls = nlohmann::json::array();
  for (const ProbeStall& s : f.stalls) {
    stalls.push_back(
        {{"startMs", s.startMs}, {"lengthMs", s.lengthMs}, {"onServer", s.onServer}, {"whileDown", s.whileDown}});
  }
  nlohmann::json timeline = nlohmann::json::array();
  // Each point becomes a two-element array, time first and then latency. probeFromJson reads them
  // by position, so the order is part of the format.
  for (const auto& [atMs, intendedMs] : f.timeline) timeline.push_back({atMs, intendedMs});
  // judged, stallFindingExpected and suiteFoundStalls come from the plan and the result, not from
  // the probe's own figures, so probeFromJson does not read them back. A latency bound of 0 means
  // that the probe was not judged.
  return {{"failure", f.failure},           {"intendedP99Ms", number(f.intendedP99Ms)},
          {"intendedMaxMs", number(f.intendedMaxMs)}, {"plainP99Ms", number(f.plainP99Ms)},
          {"lagP99Ms", number(f.lagP99Ms)}, {"scheduleKept", f.scheduleKept},
          {"callsDue", f.callsDue},         {"callsFailed", f.callsFailed},
          {"stalls", stalls},               {"timeline", timeline},
          {"p99BoundMs", f.p99BoundMs},
          {"judged", r.plan.latencyBoundMs > 0}, {"judgement", f.judgement},
          {"finding", f.finding},           {"stallFindingExpected", r.plan.stallFindingExpected},
          {"suiteFoundStalls", r.suiteFoundStalls()}};
}

// The bytes a power cut dropped, from its proof's figures, or "-".
std::string bytesDropped(const Result& r) {
  // Finds the figure by its exact name, so renaming it where the proof is made would turn this
  // column into "-". The cast prints a byte count without decimals: 4096.0 gives "4096".
  for (const ProofFigure& f : r.proofFigures) {
    if (f.name == "bytes dropped") return std::to_string(static_cast<long long>(f.value));
  }
  return "-";
}

// The ids the run's program reports lost, or "-".
std::string idsLost(const Result& r) {
  // Only the output of a run that took place is searched for ids. An empty answer is shown as "-"
  // too, so a dash does not tell "none reported" from "did not run".
  if (r.state != RunState::kRan) return "-";
  const std::string lost = programLostIds(r.plan.program, r.out);
  return lost.empty() ? "-" : lost;
}

}  // namespace

// The closing bracket belongs to both endings: an unexpected failure reads "FAIL (expected PASS,
// NOT as expected)".
std::string verdictAgainst(const Result& r) {
  return r.shownVerdict() + " (expected " + expectedText(r.plan) + (r.asExpected() ? ")" : ", NOT as expected)");
}

std::vector<PowerLossRow> powerLossRows(const std::vector<Result>& results) {
  // Keyed by pair number, the map brings the two halves of a pair together wherever they stand in
  // the list and yields the rows in pair order. Should a pair hold two results for the same half,
  // the later one replaces the earlier.
  std::map<int, PowerLossRow> byPair;
  for (const Result& r : results) {
    const Table table = r.plan.table;
    if (!r.plan.judges || (table != Table::kPowerLossKill && table != Table::kPowerLossCut)) continue;
    // The first half seen creates the row with its defaults: null pointers and "-" texts. A half
    // that never turns up therefore prints as a dash without further handling.
    PowerLossRow& row = byPair[r.plan.pair];
    row.configuration = r.plan.faultCase.empty() ? "(healthy)" : r.plan.faultCase;
    if (table == Table::kPowerLossKill) {
      // Stores the address of the caller's element, not a copy, so the rows are valid only while
      // that vector lives and is not resized. powerLossMatrix uses them within a single call.
      row.kill = &r;
      row.killIdsLost = idsLost(r);
    } else {
      row.cut = &r;
      row.cutIdsLost = idsLost(r);
      row.bytesDropped = bytesDropped(r);
    }
  }
  std::vector<PowerLossRow> rows;
  for (auto& [pair, row] : byPair) rows.push_back(row);
  return rows;
}

// Either half of a row may be null, so each pointer is tested before it is used. With ids lost
// only under the cut, the ids column shows "-" for the kill, then a slash, then the ids.
std::string powerLossMatrix(const std::vector<Result>& results) {
  std::ostringstream table;
  table << padded("configuration", 22) << padded("under kill", 30) << padded("under power loss", 30)
        << padded("ids lost", 16) << "bytes dropped\n";
  for (const PowerLossRow& row : powerLossRows(results)) {
    table << padded(row.configuration, 22) << padded(row.kill ? verdictAgainst(*row.kill) : "-", 30)
          << padded(row.cut ? verdictAgainst(*row.cut) : "-", 30)
          << padded(row.killIdsLost + " / " + row.cutIdsLost, 16) << row.bytesDropped << "\n";
    // The extra lines explain the power cut's result, so a row that has only the kill ends here.
    if (!row.cut) continue;
    const Result& cut = *row.cut;
    if (!cut.plan.reason.empty()) table << "    why: " << cut.plan.reason << "\n";
    if (cut.skipped() || cut.notExercised()) table << "    " << cut.shownVerdict() << ": " << cut.whyNot << "\n";
  }
  table << "(ids lost: under kill / under power loss)\n";
  return table.str();
}

std::string textDigest(const std::string& text) {
  uint64_t hash = 1469598103934665603ull;
  // Going through unsigned char matters: where char is signed, a byte above 0x7F would be
  // sign-extended and give another digest for the same text. The multiplication may overflow,
  // which is well defined for unsigned integers and simply wraps.
  for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ull;
  char buffer[24];
  // Leading zeros are kept, so a digest is 16 digits whatever its value; the buffer holds these
  // and the terminator.
  std::snprintf(buffer, sizeof buffer, "%016llx", static_cast<unsigned long long>(hash));
  return buffer;
}

std::string modeText(const std::string& target, const RunDescription& run) {
  return target + ", " + (run.quick ? "quick" : "full") + (run.faultMatrix ? " + fault matrix" : "") +
         (run.nemesisMatrix ? " + nemesis matrix" : "") + (run.powerLossMatrix ? " + power-loss matrix" : "");
}

// Writes each field for each result, empty or null where it does not apply, because resultFromJson
// reads with at() and throws on a missing key. There is no field for the run state: it travels in
// "verdict", with its reason in "skipped", "notExercised" or "machineBusy". A field added here for
// reading back has to be added there as well.
nlohmann::json resultJson(const Result& r) {
  const Plan& p = r.plan;
  nlohmann::json verdicts = nlohmann::json::array();
  nlohmann::json outcomes = nlohmann::json::array();
  for (const auto& e : p.expected) {
    verdicts.push_back(e.verdict);
    // Keeps each verdict together with its status. The separate lists "expected" and
    // "expectedVerdicts" do not show which belongs to which, so resultFromJson rebuilds the plan
    // from these pairs.
    outcomes.push_back({{"verdict", e.verdict}, {"status", e.status}});
  }
  return {{"program", p.program},
          {"table", tableName(p.table)},
          {"run", p.run},
          {"pair", p.pair},
          {"promise", p.promise},
          {"fault", p.faultCase},
          {"reason", p.reason},
          {"judges", p.judges},
          {"verdict", r.shownVerdict()},
          {"status", r.status},
          {"verdictByRunner", r.verdictByRunner},
          {"expected", p.expectedStatuses()},
          {"expectedVerdicts", verdicts},
          {"expectedOutcomes", outcomes},
          {"asExpected", r.asExpected()},
          {"skipped", r.whySkipped()},
          {"durationMs", r.durationMs},
          {"evidence", r.evidence},
          {"settings", r.settings},
          {"clientLibrary", r.library},
          {"keptData", r.keptData},
          {"dataRemoved", r.dataRemoved},
          {"notes", r.notes},
          {"nemesis", p.nemesis},
          {"expectationFrom", p.nemesis.empty() ? "" : p.expectationOfTarget() ? "target" : "table"},
          {"nemesisProof", r.proof},
          {"nemesisFigures", proofFiguresJson(r.proofFigures)},
          {"notExercised", r.whyNotExercised()},
          {"marks", marksJson(r.marks)},
          {"latencyBoundMs", p.latencyBoundMs},
          {"stallFindingExpected", p.stallFindingExpected},
          {"probe", probeJson(r)},
          {"machineBusy", r.machineBusy() ? r.whyNot : ""},
          {"machine", machineJson(r)},
          {"busyReplays", r.busyReplays},
          {"busyHistory", r.busyHistory},
          {"folder", r.folder},
          {"round", p.round},
          {"figures", figuresJson(r.figures)}};
}

namespace {

// The counterpart of the `number` helpers above: null becomes an empty optional, and a value that
// is not a number makes get throw.
std::optional<double> optionalNumber(const nlohmann::json& value) {
  return value.is_null() ? std::nullopt : std::optional<double>(value.get<double>());
}

// Reads the fields in the shape probeJson gave them, and any absent key throws. The caller tests
// for null first, since a null probe means that none ran.
ProbeFigures probeFromJson(const nlohmann::json& j) {
  ProbeFigures f;
  f.failure = j.at("failure").get<std::string>();
  f.intendedP99Ms = optionalNumber(j.at("intendedP99Ms"));
  f.intendedMaxMs = optionalNumber(j.at("intendedMaxMs"));
  f.plainP99Ms = optionalNumber(j.at("plainP99Ms"));
  f.lagP99Ms = optionalNumber(j.at("lagP99Ms"));
  f.scheduleKept = j.at("scheduleKept").get<bool>();
  f.callsDue = j.at("callsDue").get<int64_t>();
  f.callsFailed = j.at("callsFailed").get<int64_t>();
  for (const auto& s : j.at("stalls")) {
    f.stalls.push_back({s.at("startMs").get<double>(), s.at("lengthMs").get<double>(), s.at("onServer").get<bool>(),
                        s.at("whileDown").get<bool>()});
  }
  for (const auto& point : j.at("timeline")) {
    f.timeline.emplace_back(point.at(0).get<double>(), point.at(1).get<double>());
  }
  f.p99BoundMs = j.at("p99BoundMs").get<int>();
  f.judgement = j.at("judgement").get<std::string>();
  f.finding = j.at("finding").get<std::string>();
  return f;
}

// Restores the measured values only; what can be derived from them, such as the text line, is not
// taken from the report.
MachineLoad machineFromJson(const nlohmann::json& j) {
  MachineLoad m;
  m.othersCpuPercent = j.at("othersCpuPercent").get<double>();
  m.ownCpuPercent = j.at("ownCpuPercent").get<double>();
  m.idleCpuPercent = j.at("idleCpuPercent").get<double>();
  m.waitedPercent = j.at("waitedPercent").get<double>();
  m.cpuPressure = optionalNumber(j.at("cpuPressure"));
  m.ioPressure = optionalNumber(j.at("ioPressure"));
  m.windowMs = j.at("windowMs").get<double>();
  m.processors = j.at("processors").get<int>();
  return m;
}

}  // namespace

Result resultFromJson(const nlohmann::json& e) {
  Result r;
  // An alias into the result, so that filling `p` fills the plan that is returned.
  Plan& p = r.plan;
  p.program = e.at("program").get<std::string>();
  p.table = tableNamed(e.at("table").get<std::string>());
  p.run = e.at("run").get<int>();
  p.pair = e.at("pair").get<int>();
  p.round = e.at("round").get<int>();
  p.promise = e.at("promise").get<std::string>();
  p.faultCase = e.at("fault").get<std::string>();
  p.nemesis = e.at("nemesis").get<std::string>();
  p.reason = e.at("reason").get<std::string>();
  p.judges = e.at("judges").get<bool>();
  for (const auto& o : e.at("expectedOutcomes")) p.expected.push_back({o.at("verdict"), o.at("status")});
  const std::string from = e.at("expectationFrom").get<std::string>();
  // "expectationFrom" is written only for nemesis cells. For the others it is empty, and the
  // source follows from the plan: a fault case when one is named, otherwise the program itself.
  p.from = from == "target" ? ExpectationSource::kTarget
           : from == "table" ? ExpectationSource::kTable
           : !p.faultCase.empty() ? ExpectationSource::kFaultCase
                                  : ExpectationSource::kProgram;
  p.latencyBoundMs = e.at("latencyBoundMs").get<int>();
  p.stallFindingExpected = e.at("stallFindingExpected").get<bool>();

  // The verdict shown stands for the state where the program gave none.
  const std::string verdict = e.at("verdict").get<std::string>();
  // These three words are reserved for states. Any other verdict is taken as the program's own,
  // and the state keeps its default.
  if (verdict == "SKIPPED") {
    r.state = RunState::kSkipped;
    r.whyNot = e.at("skipped").get<std::string>();
  } else if (verdict == "NOT EXERCISED") {
    r.state = RunState::kNotExercised;
    r.whyNot = e.at("notExercised").get<std::string>();
  } else if (verdict == "MACHINE BUSY") {
    r.state = RunState::kMachineBusy;
    r.whyNot = e.at("machineBusy").get<std::string>();
  } else {
    r.verdict = verdict;
  }
  r.status = e.at("status").get<int>();
  r.verdictByRunner = e.at("verdictByRunner").get<bool>();
  r.evidence = e.at("evidence").get<std::string>();
  r.durationMs = e.at("durationMs").get<int64_t>();
  r.notes = e.at("notes").get<std::string>();
  r.settings = e.at("settings").get<std::string>();
  r.library = e.at("clientLibrary").get<std::string>();
  r.folder = e.at("folder").get<std::string>();
  r.keptData = e.at("keptData").get<std::vector<std::string>>();
  r.dataRemoved = e.at("dataRemoved").get<bool>();
  r.proof = e.at("nemesisProof").get<std::string>();
  for (const auto& f : e.at("nemesisFigures")) {
    r.proofFigures.push_back(
        {f.at("name").get<std::string>(), f.at("value").get<double>(), f.at("unit").get<std::string>()});
  }
  for (const auto& m : e.at("marks")) r.marks.push_back({m.at("atMs").get<double>(), m.at("label").get<std::string>()});
  for (const auto& f : e.at("figures")) {
    const std::string name = f.at("name").get<std::string>();
    const std::string better = f.at("better").get<std::string>();
    const std::optional<Better> parsed = betterFromName(better);
    // An unknown direction stops the reading, with the figure named in the message, because a
    // guessed one could turn a worse value into a better one in a comparison.
    if (!parsed) throw std::invalid_argument("figure '" + name + "': no direction '" + better + "'");
    r.figures.push_back({name, f.at("value").get<double>(), f.at("unit").get<std::string>(), *parsed});
  }
  if (!e.at("probe").is_null()) r.probe = probeFromJson(e.at("probe"));
  if (!e.at("machine").is_null()) r.machine = machineFromJson(e.at("machine"));
  r.busyReplays = e.at("busyReplays").get<int>();
  r.busyHistory = e.at("busyHistory").get<std::string>();
  return r;
}

std::string jsonReport(const std::vector<Result>& results, const std::string& mode, const std::string& target,
                       const RunDescription& run) {
  nlohmann::json report = {{"version", kReportVersion},
                           {"mode", mode},
                           {"target", target},
                           {"targetFile", run.targetFile},
                           {"targetDigest", run.targetDigest},
                           {"quick", run.quick},
                           {"repeat", run.repeat},
                           {"faultMatrix", run.faultMatrix},
                           {"nemesisMatrix", run.nemesisMatrix},
                           {"powerLossMatrix", run.powerLossMatrix},
                           {"programs", nlohmann::json::array()}};
  // "shard" and "mergedFrom" are written only for runs that have them, unlike the fields of a
  // result, so a reader has to test whether these keys exist.
  if (run.shard) {
    const ShardRecord& s = *run.shard;
    report["shard"] = {{"index", s.index}, {"count", s.count}, {"list", s.list},
                       {"runs", s.runs},   {"played", s.played}, {"runFolder", s.runFolder}};
  }
  if (!run.mergedFrom.empty()) report["mergedFrom"] = run.mergedFrom;
  for (const Result& r : results) report["programs"].push_back(resultJson(r));
  // Stricter than the function of the same name, which lets unjudged results pass: one skipped run
  // makes both flags false.
  report["allAsExpected"] = allAsExpected(results) && allRan(results);
  report["allRan"] = allRan(results);
  // Output of the programs may hold bytes that are not valid UTF-8. By default dump throws on
  // these, which would lose the whole report; the replace handler writes the replacement character
  // instead.
  return report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

namespace {

size_t charactersIn(const std::string& text) {
  size_t characters = 0;
  // In UTF-8 the continuation bytes have the form 10xxxxxx, so counting all other bytes counts the
  // characters. "±" is C2 B1: C2 is counted, B1 is not, which gives 1.
  for (unsigned char c : text) characters += (c & 0xC0) != 0x80;
  return characters;
}

}  // namespace

std::string padded(const std::string& text, size_t width) {
  const size_t characters = charactersIn(text);
  // "PASS" in a column of 13 gets 9 spaces. A text of exactly the column's width still gets one
  // space, making the row one longer, so two entries never run together and nothing is cut off.
  return characters >= width ? text + " " : text + std::string(width - characters, ' ');
}

size_t columnWidth(size_t least, const std::vector<std::string>& texts) {
  // The extra one is the separating space: a name of 40 characters asks for 41, and padded then
  // fills the column exactly instead of overflowing it. With no texts the result is `least`.
  size_t width = least;
  for (const std::string& text : texts) width = std::max(width, charactersIn(text) + 1);
  return width;
}

std::string xmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // Must be unsigned: as a signed char, the bytes of a multi-byte UTF-8 character would be
  // negative, fall below 0x20 and be replaced by question marks.
  for (unsigned char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default:
        // XML 1.0 forbids most control characters, even escaped.
        if (c < 0x20 && c != '\n' && c != '\t' && c != '\r') {
          out += '?';
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out;
}

std::string junitReport(const std::vector<Result>& results, const std::string& suiteName) {
  size_t failures = 0, skipped = 0;
  int64_t totalMs = 0;
  for (const Result& r : results) {
    // The two counts exclude each other: a result that was not judged counts as skipped even when
    // it is not as expected. The element written for each test case below follows the same rule
    // and has to match these totals.
    skipped += r.notJudged();
    failures += !r.asExpected() && !r.notJudged();
    totalMs += r.durationMs;
  }
  std::ostringstream xml;
  xml << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<testsuites>\n<testsuite name=\"" << xmlEscape(suiteName) << "\" tests=\"" << results.size()
      << "\" failures=\"" << failures << "\" skipped=\"" << skipped << "\" time=\"" << static_cast<double>(totalMs) / 1000.0 << "\">\n";
  for (const Result& r : results) {
    const Plan& p = r.plan;
    // The same program can run in many cells and rounds, so its name is extended to tell the test
    // cases apart, for example "writer [nemesis pause] [round 2]". Round 1 gets no suffix.
    std::string name = p.program;
    if (!p.faultCase.empty()) name += " [fault " + p.faultCase + "]";
    if (p.table == Table::kNemesis) name += " [nemesis " + p.nemesis + "]";
    if (p.table == Table::kPowerLossKill || p.table == Table::kPowerLossCut) name += std::string(" [") + tableName(p.table) + "]";
    if (p.round > 1) name += " [round " + std::to_string(p.round) + "]";
    xml << "  <testcase classname=\"tarnwick.suite\" name=\"" << xmlEscape(name) << "\" time=\""
        << static_cast<double>(r.durationMs) / 1000.0 << "\">\n";
    if (r.notJudged()) {
      xml << "    <skipped message=\"" << xmlEscape(r.shownVerdict() + ": " + r.whyNot) << "\"/>\n";
    } else if (!r.asExpected()) {
      // Notes and both output streams go into the failure's body and are escaped as one text,
      // since a program may print markup characters of its own.
      xml << "    <failure message=\"" << xmlEscape(p.program + " ended with status " + std::to_string(r.status) +
                                                   " (verdict " + r.shownVerdict() + ")")
          << "\">" << xmlEscape(r.notes + "\n--- stdout ---\n" + r.out + "\n--- stderr ---\n" + r.err)
          << "</failure>\n";
    }
    xml << "    <system-out>" << xmlEscape(r.evidence) << "</system-out>\n  </testcase>\n";
  }
  xml << "</testsuite>\n</testsuites>\n";
  return xml.str();
}

}  // namespace suite
