// Reading two runs' reports and comparing them entry by entry and figure by figure.
#include "compare.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <tuple>

#include "report.h"
#include "scenarios.h"

namespace suite {

namespace {

using Key = std::tuple<std::string, std::string, std::string, std::string>;  // program, fault, nemesis, table

// Names an entry in the lists of entries that only one side has: a key of ("kv", "", "",
// "healthy") reads "kv (healthy)".
std::string keyText(const Key& key) {
  const std::string& table = std::get<3>(key);
  return std::get<0>(key) + " (" + caseName(std::get<1>(key), std::get<2>(key), table) + ")";
}

// The table of an entry written before entries named theirs (version 1 and older).
std::string tableOfOldEntry(const std::string& fault, const std::string& nemesis) {
  // The nemesis is tested first, so an old entry that carries both a nemesis and a fault is filed
  // under "nemesis". The result becomes part of the entry's key, so it decides which entry of the
  // other run it is matched with.
  return !nemesis.empty() ? "nemesis" : !fault.empty() ? "fault" : "healthy";
}

// Where an entry's folder is now: the report names it under the path the run was made with, which a
// moved or copied run folder no longer has; the part after the run folder's own name still holds.
std::string relocated(const std::string& folder, const std::string& dir) {
  // The last part of the normalized path. It is empty when the path ends in a separator, and the
  // recorded folder is then returned as it stands.
  const std::string name = std::filesystem::path(dir).lexically_normal().filename().string();
  if (name.empty()) return folder;
  const std::string marker = "/" + name + "/";
  // The slash put in front lets a relative folder that begins with the run folder's name match
  // too, and the slashes around the name keep "run7" from matching inside "run70". The first match
  // is used.
  const size_t at = ("/" + folder).find(marker);
  if (at == std::string::npos) return folder;
  // The position was found in the text with a slash in front, hence the -1. With dir "/new/run7"
  // and folder "out/run7/kv/round-2", the marker "/run7/" is at 4, so the rest starts at 4 + 6 - 1
  // = 9, which is "kv/round-2", and the result is "/new/run7/kv/round-2".
  return (std::filesystem::path(dir) / folder.substr(at + marker.size() - 1)).string();
}

// Rounds of a report written before entries carried theirs: the folder's "round-K" part.
int roundOfFolder(const std::string& folder) {
  const size_t at = folder.find("/round-");
  // The 7 skips "/round-" itself, and atoi stops at the first character that is no digit, so
  // "kv/round-3/log" gives 3. A folder without the part counts as round 1.
  return at == std::string::npos ? 1 : std::atoi(folder.c_str() + at + 7);
}

// Formats a figure for the table: whole values and those of 100 or more, either sign, without
// decimals, the others with one. So 3 reads "3", 12.34 reads "12.3" and 250.7 reads "251".
std::string number(double value) {
  char buffer[64];
  if (std::fabs(value) >= 100 || value == std::floor(value)) {
    std::snprintf(buffer, sizeof buffer, "%.0f", value);
  } else {
    std::snprintf(buffer, sizeof buffer, "%.1f", value);
  }
  return buffer;
}

// With `sign` a plus is written out too, as the change column needs: 4.26 gives "+4.3%", and
// without it "4.3%".
std::string percent(double value, bool sign) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, sign ? "%+.1f%%" : "%.1f%%", value);
  return buffer;
}

// "PASS", "PASS x3" or "PASS/FAIL/PASS".
std::string verdictsText(const std::vector<std::string>& verdicts) {
  // No rounds give "-". This test must come first, as front() below needs at least one verdict.
  if (verdicts.empty()) return "-";
  if (std::all_of(verdicts.begin(), verdicts.end(), [&](const std::string& v) { return v == verdicts.front(); })) {
    return verdicts.front() + (verdicts.size() > 1 ? " x" + std::to_string(verdicts.size()) : "");
  }
  std::string text;
  for (const auto& v : verdicts) text += (text.empty() ? "" : "/") + v;
  return text;
}

// The open-loop probe's figures beside a program's: its intended-time p99, the latency a caller on a
// fixed schedule sees, exact where the programs' own percentiles are bucketed, and its stalls (those
// inside a nemesis's down time are the nemesis's, not the server's). One stall more or less, and a
// millisecond of p99, is what a busy machine moves them by.
constexpr double kProbeP99ResolutionMs = 1;
// compareFigure takes a difference equal to the resolution as within it, so going from 2 stalls to
// 3 is not a regression, while going from 2 to 4 can be.
constexpr double kProbeStallResolution = 1;

// "other work took 41 % of the processors (more than 25 %)" when work not at idle priority took more
// than the run's busy threshold; "" otherwise.
std::string starvedBy(const nlohmann::json& machine) {
  // Work at idle priority is not counted here, unlike in the MACHINE BUSY rule: counted, it left
  // most rounds of healthy runs out, and with them a read slowdown of ten times (docs/comparing.md).
  const double others = machine.value("othersCpuPercent", 0.0);
  // The threshold recorded in the report wins, so a run is judged by the limit it was made with;
  // the built-in one serves only reports that lack it. A share exactly at the threshold does not
  // count as starved.
  const double threshold = machine.value("busyThresholdPercent", kBusyOthersPercent);
  if (others <= threshold) return "";
  char text[96];
  std::snprintf(text, sizeof text, "other work took %.0f %% of the processors (more than %.0f %%)", others, threshold);
  return text;
}

// Appends the probe's figures to the entry's own, so that they are matched by name and judged like
// any other figure. A probe that reports a failure adds nothing, and a field that is absent or of
// another type is left out instead of being read as 0.
void addProbeFigures(const nlohmann::json& probe, std::vector<Figure>* figures) {
  if (!probe.is_object() || !probe.value("failure", std::string()).empty()) return;
  if (probe.contains("intendedP99Ms") && probe.at("intendedP99Ms").is_number()) {
    figures->push_back({"probe intended p99", probe.at("intendedP99Ms").get<double>(), "ms", Better::kLower,
                        kProbeP99ResolutionMs});
  }
  if (probe.contains("stalls") && probe.at("stalls").is_array()) {
    double stalls = 0;
    // Adds 1 for each stall outside the down time; a stall that does not say counts as outside. An
    // empty array still gives a figure of 0, which differs from having no figure: 0 can be
    // compared with the other run's count.
    for (const auto& s : probe.at("stalls")) stalls += !s.value("whileDown", false);
    figures->push_back({"probe stalls", stalls, "stalls", Better::kLower, kProbeStallResolution});
  }
}

// The resolution the scenario table declares for a program's figure; 0 where it declares none.
double tableResolution(const std::string& program, const std::string& figure) {
  // A report may name a program this build's table does not have; its figures then get resolution
  // 0, which compareFigure takes as no resolution test at all.
  const Program* p = findProgram(program);
  if (!p) return 0;
  for (const FigureReader& f : p->figures) {
    if (f.name == figure) return f.resolution;
  }
  return 0;
}

// The arguments of the servers an entry's runner started ("server: ARGV" lines of its notes), each
// naming a path under the run's own folder (a data folder) left out: every run has its own.
// Each server's arguments, in the order the entry's notes list the servers (a pair: the leader first).
std::vector<std::vector<std::string>> serverArguments(const RunEntry& e, const std::string& runDir) {
  // The run folder's own name, as in relocated(). Looking for it between slashes recognizes the
  // run's paths even after the folder was moved.
  const std::string own = std::filesystem::path(runDir).lexically_normal().filename().string();
  std::vector<std::vector<std::string>> servers;
  std::istringstream lines(e.notes);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("server: ")) continue;
    std::istringstream words(line.substr(8));
    // Every "server: " line opens a list of its own, even when no argument ends up in it, so a
    // server's position stays its number in serversDifference. The reference holds for this pass
    // only, because the next emplace_back may move the lists.
    std::vector<std::string>& arguments = servers.emplace_back();
    for (std::string word; words >> word;) {
      // Words are what blanks separate, so an option and its value given as two words are kept or
      // left out separately. With an empty run folder name nothing is left out.
      if (own.empty() || word.find("/" + own + "/") == std::string::npos) arguments.push_back(word);
    }
  }
  return servers;
}

// The words of `a` that `b` lacks, each once as often as it is missing, joined by blanks.
std::string missingFrom(std::vector<std::string> a, std::vector<std::string> b) {
  // Both lists are taken by value because `b` is used up while matching: each word of it can
  // answer for one word of `a`. With a = {x, x} and b = {x} the result is "x".
  std::string text;
  for (const std::string& word : a) {
    const auto at = std::find(b.begin(), b.end(), word);
    if (at != b.end()) {
      b.erase(at);
    } else {
      text += (text.empty() ? "" : " ") + word;
    }
  }
  return text;
}

// How one server's arguments differ between the runs ("the baseline's X; this run's Y"), or "".
std::string argumentsDifference(const std::vector<std::string>& baseline, const std::vector<std::string>& run) {
  // Taking the difference in both directions ignores the order of the arguments. For {--threads,
  // 4} against {--threads, 8} it gives "the baseline's 4; this run's 8", since the shared option
  // name cancels out.
  const std::string gone = missingFrom(baseline, run);
  const std::string added = missingFrom(run, baseline);
  return (gone.empty() ? "" : "the baseline's " + gone) + (gone.empty() || added.empty() ? "" : "; ") +
         (added.empty() ? "" : "this run's " + added);
}

// How the servers of an entry differ: one server's difference as it is, the same difference of
// every server once ("each server: ..."), else each server's by its place ("server 2: ...").
std::string serversDifference(const std::vector<std::vector<std::string>>& baseline,
                              const std::vector<std::vector<std::string>>& run) {
  // Stands in for a server that only one run started, so that all of its arguments show up as the
  // difference.
  const std::vector<std::string> none;
  std::vector<std::string> each;
  for (size_t i = 0; i < std::max(baseline.size(), run.size()); ++i) {
    each.push_back(argumentsDifference(i < baseline.size() ? baseline[i] : none, i < run.size() ? run[i] : none));
  }
  if (each.empty()) return "";
  if (std::all_of(each.begin(), each.end(), [&](const std::string& d) { return d == each.front(); })) {
    // When every server is the same in both runs, all the texts are empty and so is the result,
    // which the caller reads as no difference.
    return each.size() == 1 || each.front().empty() ? each.front() : "each server: " + each.front();
  }
  std::string text;
  for (size_t i = 0; i < each.size(); ++i) {
    // Servers without a difference are passed over but still counted: if only the second of two
    // differs, the text starts with "server 2: ".
    if (!each[i].empty()) text += (text.empty() ? "" : "; ") + ("server " + std::to_string(i + 1) + ": ") + each[i];
  }
  return text;
}

// One line on what the run was, such as "local, quick; 3 rounds", with "?" for an empty target.
// The rounds are the repeat count the report states, not a count of its entries.
std::string description(const RunReport& r) {
  const int rounds = r.repeat;
  return (r.target.empty() ? "?" : r.target) + ", " + (r.quick ? "quick" : "full") + "; " + std::to_string(rounds) +
         (rounds == 1 ? " round" : " rounds");
}

// The mean of no values is 0, which avoids a division by zero; compareFigure calls it only with
// values on both sides.
double meanOf(const std::vector<double>& values) {
  double sum = 0;
  for (double v : values) sum += v;
  return values.empty() ? 0 : sum / static_cast<double>(values.size());
}

// The rounds of one program and case within one run, in the order of the report. The pointers
// refer to the entries of the RunReport, which must outlive them and must not be changed
// meanwhile.
struct Rounds {
  std::vector<const RunEntry*> entries;
};

// Groups a report's entries into rounds. The map itself is sorted by key, so `order` records the
// keys as they first appear, which is the order the output follows. Each group has at least one
// entry, and compareEntry relies on that when it takes entries.front().
std::map<Key, Rounds> byKey(const RunReport& report, std::vector<Key>* order) {
  std::map<Key, Rounds> keyed;
  for (const RunEntry& e : report.entries) {
    const Key key{e.program, e.fault, e.nemesis, e.table};
    if (!keyed.count(key)) order->push_back(key);
    keyed[key].entries.push_back(&e);
  }
  return keyed;
}

// A figure's values over the rounds that have it, and its unit and direction from the first.
// A round whose figures say something of the server: neither MACHINE BUSY nor starved by other work.
bool figuresCount(const RunEntry& e) { return e.machineBusy.empty() && e.starved.empty(); }

// False when every round was busy or starved; compareEntry then compares no figures.
bool someFiguresCount(const Rounds& rounds) {
  return std::any_of(rounds.entries.begin(), rounds.entries.end(), [](const RunEntry* e) { return figuresCount(*e); });
}

// Collects the values of one figure from the rounds that count. `*first` must be null on entry; it
// is set to the first matching figure and stays null when there is none. A round that lacks the
// figure is passed over, so the number of values can be below the number of rounds.
std::vector<double> valuesOf(const Rounds& rounds, const std::string& name, const Figure** first) {
  std::vector<double> values;
  for (const RunEntry* e : rounds.entries) {
    if (!figuresCount(*e)) continue;
    for (const Figure& f : e->figures) {
      if (f.name != name) continue;
      values.push_back(f.value);
      if (!*first) *first = &f;
    }
  }
  return values;
}

// Judges one figure from the means of its rounds. Both runs must have at least one counted value
// of it, otherwise `a` or `b` stays null and is dereferenced below; compareEntry ensures this by
// taking the names from the baseline's counted rounds and checking the run for each.
FigureComparison compareFigure(const std::string& name, const Rounds& baseline, const Rounds& run, const Band& band) {
  const Figure* a = nullptr;
  const Figure* b = nullptr;
  const std::vector<double> baseValues = valuesOf(baseline, name, &a);
  const std::vector<double> runValues = valuesOf(run, name, &b);
  FigureComparison c;
  c.name = name;
  c.unit = a->unit;
  c.better = a->better;
  // The coarser of the two resolutions holds, since a difference can be told no better than the
  // less exact side allows.
  c.resolution = std::max(a->resolution, b->resolution);
  c.baseline = meanOf(baseValues);
  c.run = meanOf(runValues);
  c.baselineRounds = static_cast<int>(baseValues.size());
  c.runRounds = static_cast<int>(runValues.size());
  c.bandPercent = band.percent;
  const double difference = c.run - c.baseline;
  if (c.baseline != 0) {
    // Dividing by the absolute value keeps the sign of the change that of the difference, even for
    // a negative baseline: from -10 to -8 is +20%.
    c.changePercent = difference * 100 / std::fabs(c.baseline);
  } else if (c.run == 0) {
    // Both means are 0, so nothing changed. From 0 to anything else the percentage stays unset,
    // the band test below cannot apply, and the table shows "n/a".
    c.changePercent = 0;
  }
  // Worse is up for a latency, down for a rate; a change from 0 is beyond any band.
  const bool worse = c.better == Better::kHigher ? difference < 0 : difference > 0;
  // Without enough rounds pValue stays unset, the noise test below is passed over, and the
  // comparison is shown as indicative.
  if (rankTestCanReach(baseValues.size(), runValues.size())) {
    const bool runHigher = difference > 0;
    // The test is one-sided and takes the side with the lower mean first, so the p-value is for
    // the direction seen, whether that is better or worse. With 10, 11, 12 against 13, 14, 15 it
    // is 1/20 = 0.05.
    c.pValue = runHigher ? rankTestPValue(baseValues, runValues) : rankTestPValue(runValues, baseValues);
  }
  // The order of these tests matters, as the first that applies names the result. A figure without
  // a direction, or with a different one in each run, cannot be called better or worse and is
  // informational whatever its change.
  if (c.better == Better::kNeither || b->better != c.better) {
    c.result = FigureResult::kInformational;
  } else if (std::fabs(difference) <= c.resolution && c.resolution > 0) {
    // With resolution 0 even an equal pair does not stop here; its change of 0% falls to the band
    // test instead.
    c.result = FigureResult::kWithinResolution;
  } else if (c.changePercent && std::fabs(*c.changePercent) <= c.bandPercent) {
    c.result = FigureResult::kWithinBand;
  } else if (c.pValue && *c.pValue > kRankTestLevel + 1e-12) {
    // The small allowance keeps a p-value that equals the level from failing through rounding. For
    // example, a latency going from 10 to 12 with resolution 1 and a band of 10% passes the first
    // tests (2 > 1, 20% > 10%), and then only a p-value above the level keeps it from being a
    // regression.
    c.result = FigureResult::kWithinNoise;
  } else {
    c.result = worse ? FigureResult::kRegression : FigureResult::kBetter;
  }
  return c;
}

// Why an entry's rounds have no verdict to compare: SKIPPED, a nemesis not exercised, or MACHINE BUSY in
// every round; "" otherwise.
std::string whyNoVerdict(const Rounds& rounds) {
  // One round that was skipped or not exercised is enough to leave the whole entry uncompared,
  // whereas busy rounds do so only when all of them were busy. In a mix, the remaining rounds
  // still give a verdict.
  bool allBusy = true;
  for (const RunEntry* e : rounds.entries) {
    if (!e->skipped.empty()) return "SKIPPED: " + e->skipped;
    if (!e->notExercised.empty()) return "not exercised: " + e->notExercised;
    allBusy = allBusy && !e->machineBusy.empty();
  }
  if (allBusy) return "MACHINE BUSY in every round: " + rounds.entries.front()->machineBusy;
  return "";
}

// The rounds the machine left without a verdict or without figures fit to compare, named, with whose
// they are.
void nameBusyRounds(const Rounds& rounds, const std::string& whose, std::vector<std::string>* leftOut) {
  for (const RunEntry* e : rounds.entries) {
    const std::string round = whose + " round " + std::to_string(e->round);
    // A busy round loses both verdict and figures, a starved one only its figures, so the two are
    // worded differently and a round is named at most once.
    if (!e->machineBusy.empty()) {
      leftOut->push_back(round + ": MACHINE BUSY: " + e->machineBusy);
    } else if (!e->starved.empty()) {
      leftOut->push_back(round + ", its figures (its verdict counts): " + e->starved);
    }
  }
}

// Compares one program and case over its rounds in three stages: verdicts, then whether there is
// anything to judge, then the figures. The verdict lists, folders and left-out rounds are filled
// before the early returns, so the output can show them for an entry that is not compared.
EntryComparison compareEntry(const Key& key, const Rounds& baseline, const Rounds& run, const Band& band) {
  EntryComparison c;
  std::tie(c.program, c.fault, c.nemesis, c.table) = key;
  // Both start true and are narrowed round by round, so one round that is neither as expected nor
  // busy makes its side not as expected. If every round was busy they stay true, and the note from
  // whyNoVerdict below keeps that from being read as a success.
  c.baselineAsExpected = c.runAsExpected = true;
  // A MACHINE BUSY round says nothing of the server: shown, but neither as expected nor not.
  for (const RunEntry* e : baseline.entries) {
    c.baselineVerdicts.push_back(e->verdict);
    c.baselineAsExpected = c.baselineAsExpected && (e->asExpected || !e->machineBusy.empty());
  }
  for (const RunEntry* e : run.entries) {
    c.runVerdicts.push_back(e->verdict);
    c.runAsExpected = c.runAsExpected && (e->asExpected || !e->machineBusy.empty());
  }
  nameBusyRounds(baseline, "the baseline's", &c.leftOut);
  nameBusyRounds(run, "this run's", &c.leftOut);
  c.baselineFolder = baseline.entries.front()->folder;
  c.runFolder = run.entries.front()->folder;
  const std::string whyNotA = whyNoVerdict(baseline);
  const std::string whyNotB = whyNoVerdict(run);
  if (!whyNotA.empty() || !whyNotB.empty()) {
    // If neither side can be compared, this run's reason is the one shown.
    c.note = !whyNotB.empty() ? "this run " + whyNotB : "the baseline " + whyNotA;
    return c;
  }
  // Only a change from as expected to not as expected is a regression; an entry that was already
  // failing in the baseline does not become one.
  c.verdictRegression = c.baselineAsExpected && !c.runAsExpected;
  if (!someFiguresCount(baseline) || !someFiguresCount(run)) {
    // The verdict comparison above stands even when the figures are dropped. If both sides were
    // starved, the note names this run.
    c.figuresNote =
        std::string("the machine starved every round of ") + (someFiguresCount(run) ? "the baseline" : "this run");
    return c;
  }
  // Figures in the baseline's order; those only one run shows are left out.
  std::vector<std::string> names;
  for (const RunEntry* e : baseline.entries) {
    if (!figuresCount(*e)) continue;
    for (const Figure& f : e->figures) {
      // The search keeps each name once, at its first appearance, so a figure that only a later
      // round has is still compared.
      if (std::find(names.begin(), names.end(), f.name) == names.end()) names.push_back(f.name);
    }
  }
  for (const std::string& name : names) {
    const Figure* inRun = nullptr;
    // This check keeps compareFigure's rule that both sides have a value. `inRun` is needed only
    // for the call.
    if (valuesOf(run, name, &inRun).empty()) continue;
    c.figures.push_back(compareFigure(name, baseline, run, band));
  }
  return c;
}

// The note comes first because an entry that was not compared has no meaningful verdict flags.
// After the second test, a run that is as expected must have a baseline that was not, so "now as
// expected" is an improvement.
std::string entryResult(const EntryComparison& e) {
  if (!e.note.empty()) return "not compared: " + e.note;
  if (e.verdictRegression) return "REGRESSION: no longer as expected";
  if (e.baselineAsExpected && e.runAsExpected) return "as expected in both";
  if (e.runAsExpected) return "now as expected";
  return "not as expected in either";
}

std::string figureLabel(const FigureComparison& f) {
  return f.name + " (" + f.unit + (f.better == Better::kNeither ? "" : ", " + betterName(f.better)) + ")";
}

}  // namespace

// These words go into the JSON as they stand, and into the table except for a regression, which
// comparisonText writes in capitals; a change here reaches readers of both.
const char* resultName(FigureResult result) {
  switch (result) {
    case FigureResult::kRegression: return "regression";
    case FigureResult::kBetter: return "better";
    case FigureResult::kWithinBand: return "within band";
    case FigureResult::kWithinResolution: return "within resolution";
    case FigureResult::kWithinNoise: return "within noise";
    case FigureResult::kInformational: return "informational";
    case FigureResult::kNotComparable: return "not comparable";
  }
  return "";
}

// "p=0.050 (3:3)" where the rounds were tested, "indicative (1:3)" where they were too few.
std::string testText(const FigureComparison& f) {
  // The baseline's rounds come first. They are the rounds that had the figure and counted, so a
  // run of 3 rounds with one busy shows as 2.
  const std::string rounds = " (" + std::to_string(f.baselineRounds) + ":" + std::to_string(f.runRounds) + ")";
  if (!f.pValue) return "indicative" + rounds;
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "p=%.3f", *f.pValue);
  return buffer + rounds;
}

// The table is looked at first: a power-loss case may carry a fault as well and would otherwise
// read as an ordinary "fault" case. Its name is the table's own, followed by the fault if there is
// one.
std::string caseName(const std::string& fault, const std::string& nemesis, const std::string& table) {
  if (table.starts_with("power-loss")) return table + (fault.empty() ? "" : " " + fault);
  if (!fault.empty()) return "fault " + fault;
  if (!nemesis.empty()) return "nemesis " + nemesis;
  return "healthy";
}

// Turns the JSON of a report into a RunReport. Fields that reports may lack get defaults, while
// those a comparison cannot do without go through `need`, which throws a ReportError with the full
// path of the field, such as "programs[2].figures[0].value".
RunReport parseReport(const nlohmann::json& report, const std::string& dir) {
  // The return type is written out so that the lambda gives a reference into the report; a deduced
  // one would copy the JSON value. The reference is valid as long as `report` is.
  auto need = [](const nlohmann::json& object, const std::string& key, const std::string& field) -> const nlohmann::json& {
    if (!object.is_object() || !object.contains(key)) throw ReportError("field '" + field + "' is missing");
    return object.at(key);
  };
  RunReport r;
  r.dir = dir;
  try {
    if (!report.is_object()) throw ReportError("is not a JSON object");
    // A report without a version reads as 0, the oldest form. A newer one is refused before any
    // other field is read, as its fields may mean something else.
    r.version = report.value("version", 0);
    if (r.version > kReportVersion) {
      throw ReportError("field 'version': " + std::to_string(r.version) + " is newer than this build reads (" +
                        std::to_string(kReportVersion) + ")");
    }
    r.mode = report.value("mode", "");
    r.target = need(report, "target", "target").get<std::string>();
    // Before version 1 the mode text was the only record of a quick run.
    r.quick = r.version >= 1 ? need(report, "quick", "quick").get<bool>() : r.mode.find(", quick") != std::string::npos;
    r.repeat = report.value("repeat", 1);
    r.targetFile = report.value("targetFile", "");
    r.targetDigest = report.value("targetDigest", "");
    const nlohmann::json& programs = need(report, "programs", "programs");
    if (!programs.is_array()) throw ReportError("field 'programs' is not an array");
    for (size_t i = 0; i < programs.size(); ++i) {
      const std::string field = "programs[" + std::to_string(i) + "]";
      const nlohmann::json& p = programs[i];
      RunEntry e;
      e.program = need(p, "program", field + ".program").get<std::string>();
      e.fault = p.value("fault", "");
      e.nemesis = p.value("nemesis", "");
      // The table is part of the key, so it has to be set for old entries too; otherwise they
      // would match nothing in a newer run.
      e.table = p.value("table", tableOfOldEntry(e.fault, e.nemesis));
      e.verdict = need(p, "verdict", field + ".verdict").get<std::string>();
      e.asExpected = need(p, "asExpected", field + ".asExpected").get<bool>();
      e.skipped = p.value("skipped", "");
      e.notExercised = p.value("notExercised", "");
      e.machineBusy = p.value("machineBusy", "");
      e.notes = p.value("notes", "");
      // From here on a non-empty `machineBusy` is what marks a busy round, so an entry that has
      // only the verdict gets a general reason.
      if (e.machineBusy.empty() && e.verdict == "MACHINE BUSY") e.machineBusy = "the machine was busy";
      // Only a round that is not already busy is checked for starving, so at most one of the two
      // reasons is set by this step.
      if (e.machineBusy.empty() && p.contains("machine") && p.at("machine").is_object()) e.starved = starvedBy(p.at("machine"));
      // The folder is set before the round because an entry without a round number has it read
      // from the folder.
      e.folder = relocated(p.value("folder", ""), dir);
      e.round = p.contains("round") ? p.at("round").get<int>() : roundOfFolder(e.folder);
      if (p.contains("figures")) {
        const nlohmann::json& figures = p.at("figures");
        for (size_t j = 0; j < figures.size(); ++j) {
          const std::string ff = field + ".figures[" + std::to_string(j) + "]";
          Figure f;
          f.name = need(figures[j], "name", ff + ".name").get<std::string>();
          f.value = need(figures[j], "value", ff + ".value").get<double>();
          f.unit = figures[j].value("unit", "");
          const std::string better = need(figures[j], "better", ff + ".better").get<std::string>();
          const auto parsed = betterFromName(better);
          if (!parsed) throw ReportError("field '" + ff + ".better': '" + better + "' is not higher, lower or neither");
          f.better = *parsed;
          // A resolution in the report wins over the one in the scenario table, which serves
          // figures written without it.
          f.resolution = figures[j].value("resolution", tableResolution(e.program, f.name));
          e.figures.push_back(f);
        }
      }
      if (p.contains("probe")) addProbeFigures(p.at("probe"), &e.figures);
      r.entries.push_back(std::move(e));
    }
  } catch (const nlohmann::json::exception& e) {
    // A field of the wrong type makes the JSON library throw its own exception; turning it into a
    // ReportError leaves callers one kind to handle for bad content.
    throw ReportError(e.what());
  }
  return r;
}

// Reads one run folder or several separated by commas, in the order given. The first folder that
// cannot be read ends the whole call with an exception.
std::vector<RunReport> loadReports(const std::string& runDirs) {
  // A folder whose own name has a comma is one run.
  if (std::filesystem::is_directory(runDirs)) return {loadReport(runDirs)};
  std::vector<RunReport> reports;
  size_t start = 0;
  // The <= lets a trailing comma be noticed: for "a," the second pass starts at 2, the length of
  // the text, finds an empty name and throws. For "a,b" the start goes 0, 2, 4 and the loop ends
  // after "b". An empty text throws as well.
  while (start <= runDirs.size()) {
    const size_t comma = std::min(runDirs.find(',', start), runDirs.size());
    const std::string dir = runDirs.substr(start, comma - start);
    if (dir.empty()) throw ReportError("'" + runDirs + "' names an empty run folder");
    reports.push_back(loadReport(dir));
    start = comma + 1;
  }
  return reports;
}

// Reads and parses report.json without looking at its fields. The missing folder is tested before
// the missing file, so that a mistyped path and a run without a report give different messages.
nlohmann::json readReportJson(const std::string& runDir) {
  const std::string path = (std::filesystem::path(runDir) / "report.json").string();
  std::error_code ec;
  if (!std::filesystem::is_directory(runDir, ec)) throw ReportError(runDir + ": no such run folder");
  std::ifstream in(path);
  if (!in) throw ReportError(path + ": cannot be read (a run folder holds the report.json its run wrote)");
  std::stringstream text;
  text << in.rdbuf();
  try {
    return nlohmann::json::parse(text.str());
  } catch (const nlohmann::json::exception& e) {
    throw ReportError(path + ": not valid JSON: " + e.what());
  }
}

RunReport loadReport(const std::string& runDir) {
  // Outside the try block because the errors of readReportJson already name the path; only
  // parseReport's messages need it added.
  const nlohmann::json report = readReportJson(runDir);
  try {
    return parseReport(report, runDir);
  } catch (const ReportError& e) {
    throw ReportError((std::filesystem::path(runDir) / "report.json").string() + ": " + e.what());
  }
}

// Reasons that rule out any comparison. The targets are passed but not used: runs against
// different targets are compared, and compareRuns flags the difference instead.
std::vector<std::string> refusalsOf(const std::string& /*baselineTarget*/, bool baselineQuick,
                                    const std::string& /*runTarget*/, bool runQuick) {
  std::vector<std::string> refusals;
  if (baselineQuick != runQuick) {
    refusals.push_back(std::string("one run is quick and the other full (the baseline is ") +
                       (baselineQuick ? "quick" : "full") + "): quick runs use smaller arguments and caps");
  }
  return refusals;
}

namespace {

// Splits of the pooled rounds up to this many are enumerated (C(20, 10) is 184756); beyond, the
// normal approximation is close enough.
constexpr double kExactSplits = 200000;

// The number of ways to choose k of n. Each step gives a whole number, since after step i the
// product is C(n - k + i, i): for splits(6, 3) it goes 4, 10, 20. A double is used because counts
// for many rounds exceed the integer types.
double splits(size_t n, size_t k) {
  double count = 1;
  for (size_t i = 1; i <= k; ++i) count = count * static_cast<double>(n - k + i) / static_cast<double>(i);
  return count;
}

// Mid-ranks, from 1, of `values`: tied values share the mean of the ranks they span.
std::vector<double> midRanks(const std::vector<double>& values) {
  // Sorting positions instead of the values lets each rank be written back to the place its value
  // came from, which rankTestPValue needs to tell the two sides apart.
  std::vector<size_t> order(values.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t x, size_t y) { return values[x] < values[y]; });
  std::vector<double> ranks(values.size());
  for (size_t i = 0; i < order.size();) {
    size_t j = i;
    while (j + 1 < order.size() && values[order[j + 1]] == values[order[i]]) ++j;
    // i and j are the first and last places, from 0, of a group of equal values. For 5, 7, 7, 9
    // the sevens are at 1 and 2 and both get (1 + 2) / 2 + 1 = 2.5, so the ranks are 1, 2.5, 2.5,
    // 4.
    for (size_t k = i; k <= j; ++k) ranks[order[k]] = static_cast<double>(i + j) / 2 + 1;
    i = j + 1;
  }
  return ranks;
}

// How many ways of picking `left` more of ranks[from..] give a sum of at least `need`.
double splitsReaching(const std::vector<double>& ranks, size_t from, size_t left, double need) {
  // `need` is what remains of the wanted sum, so a split that reaches it exactly ends at 0 and
  // counts. That includes the split actually observed, and so the p-value is never 0.
  if (left == 0) return need <= 1e-9 ? 1 : 0;
  if (ranks.size() - from < left) return 0;
  // Either ranks[from] is picked, which lowers both what is left to pick and the sum still needed,
  // or it is passed over. Every split is visited, so the caller has to bound their number first.
  return splitsReaching(ranks, from + 1, left - 1, need - ranks[from]) + splitsReaching(ranks, from + 1, left, need);
}

}  // namespace

// Tells whether the test could ever give a p-value at or below the level. The smallest possible
// one belongs to full separation, a single split among all: 1/20 = 0.05 for 3 and 3 rounds, but
// 1/6, about 0.167, for 2 and 2. With less than that in reach, testing would only hide every
// change as noise.
bool rankTestCanReach(size_t baselineRounds, size_t runRounds, double level) {
  if (baselineRounds < 2 || runRounds < 2) return false;
  return 1 / splits(baselineRounds + runRounds, runRounds) <= level + 1e-12;
}

// The share of all ways to split the pooled values in which the second group's rank sum is at
// least the one seen. For {10, 11, 12} and {13, 14, 15} that sum is 4 + 5 + 6 = 15, which one
// split of 20 reaches, giving 0.05. Swapping the arguments tests the opposite direction. An empty
// side gives 1, no evidence.
double rankTestPValue(const std::vector<double>& lower, const std::vector<double>& higher) {
  if (lower.empty() || higher.empty()) return 1;
  std::vector<double> pooled = lower;
  pooled.insert(pooled.end(), higher.begin(), higher.end());
  const std::vector<double> ranks = midRanks(pooled);
  double observed = 0;
  // The values of `higher` were appended after those of `lower`, and midRanks keeps positions, so
  // the ranks from lower.size() on are theirs.
  for (size_t i = lower.size(); i < pooled.size(); ++i) observed += ranks[i];
  const size_t n = pooled.size();
  const size_t m = higher.size();
  const double total = splits(n, m);
  if (total <= kExactSplits) return splitsReaching(ranks, 0, m, observed) / total;
  // The variance of the rank sum, less for ties (t^3 - t over each group of t equal values).
  double ties = 0;
  std::vector<double> sorted = pooled;
  std::sort(sorted.begin(), sorted.end());
  for (size_t i = 0; i < n;) {
    size_t j = i;
    while (j + 1 < n && sorted[j + 1] == sorted[i]) ++j;
    const double t = static_cast<double>(j - i + 1);
    // A value that occurs once adds 1 - 1 = 0; a pair adds 8 - 2 = 6.
    ties += t * t * t - t;
    i = j + 1;
  }
  const double nn = static_cast<double>(n);
  const double mm = static_cast<double>(m);
  const double ll = static_cast<double>(lower.size());
  const double variance = ll * mm / 12 * ((nn + 1) - ties / (nn * (nn - 1)));
  // If all values are equal, the tie term is n + 1 and cancels the variance. There is then no
  // difference to find, and the division below would be by zero.
  if (variance <= 0) return 1;
  // The rank sum less its mean under no difference, m(n + 1)/2. The 0.5 corrects for approximating
  // a sum that moves in steps by a continuous curve. The erfc term then gives the upper tail of
  // the normal distribution.
  const double z = (observed - mm * (nn + 1) / 2 - 0.5) / std::sqrt(variance);
  return 0.5 * std::erfc(z / std::sqrt(2.0));
}

// Counts over all entries, so one slower program can add several.
int Comparison::figureRegressions() const {
  int count = 0;
  for (const auto& e : entries) {
    for (const auto& f : e.figures) count += f.result == FigureResult::kRegression;
  }
  return count;
}

// True as soon as one figure with a direction went without the test. Informational figures do not
// count, since no test would change their result.
bool Comparison::indicative() const {
  for (const auto& e : entries) {
    for (const auto& f : e.figures) {
      if (f.better != Better::kNeither && !f.pValue) return true;
    }
  }
  return false;
}

int Comparison::entriesWithoutFigures() const {
  return static_cast<int>(std::count_if(entries.begin(), entries.end(), [](const auto& e) { return !e.figuresNote.empty(); }));
}

int Comparison::verdictRegressions() const {
  int count = 0;
  for (const auto& e : entries) count += e.verdictRegression;
  return count;
}

// Compares a run with a single baseline. Refusals end it before any entry is compared, while flags
// are only remarks and leave the results alone. The entries follow the order of `run`, and
// whatever has no counterpart is listed by name, not counted as a regression.
Comparison compareRuns(const RunReport& baseline, const RunReport& run, const Band& band) {
  Comparison c;
  c.baselineDir = baseline.dir;
  c.runDir = run.dir;
  c.baselineDescription = description(baseline);
  c.runDescription = description(run);
  c.band = band;
  c.refusals = refusalsOf(baseline.target, baseline.quick, run.target, run.quick);
  if (!c.refusals.empty()) return c;
  if (baseline.version < 1 || run.version < 1) {
    c.flags.push_back("the " + std::string(baseline.version < 1 ? "baseline's" : "run's") +
                      " report.json has no version: it was written before reports had figures; only verdicts compare");
  }
  if (baseline.target != run.target) {
    c.flags.push_back("the targets differ (" + baseline.target + " and " + run.target +
                      "): the figures compare two servers or two configurations, as they ran");
  }
  // Digests are compared only when both reports have one, so an older report or a run without a
  // target file raises no flag.
  if (!baseline.targetDigest.empty() && !run.targetDigest.empty() && baseline.targetDigest != run.targetDigest) {
    c.flags.push_back("the target files differ (" + baseline.targetFile + ", digest " + baseline.targetDigest +
                      ", and " + run.targetFile + ", digest " + run.targetDigest +
                      "): the servers ran with another configuration");
  }
  std::vector<Key> baseOrder, runOrder;
  const auto baseKeyed = byKey(baseline, &baseOrder);
  const auto runKeyed = byKey(run, &runOrder);
  for (const Key& key : runOrder) {
    const auto base = baseKeyed.find(key);
    if (base == baseKeyed.end()) {
      c.onlyInRun.push_back(keyText(key));
      continue;
    }
    c.entries.push_back(compareEntry(key, base->second, runKeyed.at(key), band));
  }
  for (const Key& key : baseOrder) {
    if (!runKeyed.count(key)) c.onlyInBaseline.push_back(keyText(key));
  }
  // How the servers were started, compared program by program over the healthy suite's first
  // round: each difference once, with the programs it was seen in.
  std::vector<std::pair<std::string, std::string>> differences;  // difference, programs
  for (const Key& key : runOrder) {
    const auto base = baseKeyed.find(key);
    // Only healthy entries found in both runs are looked at.
    if (base == baseKeyed.end() || std::get<3>(key) != "healthy") continue;
    const std::string text = serversDifference(serverArguments(*base->second.entries.front(), baseline.dir),
                                               serverArguments(*runKeyed.at(key).entries.front(), run.dir));
    if (text.empty()) continue;
    // Programs with the same difference share one flag, so a changed server option gives a single
    // line with all the programs named. The list keeps the order in which differences first
    // appear.
    auto at = std::find_if(differences.begin(), differences.end(), [&](const auto& d) { return d.first == text; });
    if (at == differences.end()) {
      differences.push_back({text, std::get<0>(key)});
    } else {
      at->second += ", " + std::get<0>(key);
    }
  }
  for (const auto& [text, programs] : differences) {
    c.flags.push_back("the servers were started otherwise (" + programs + "): " + text);
  }
  // Two runs that share nothing would otherwise end without a regression and look like a success.
  // A report with no entries at all does not count as this case.
  if (c.entries.empty() && !baseline.entries.empty() && !run.entries.empty()) {
    c.refusals.push_back("the runs have no program and case in common");
  }
  return c;
}

namespace {

// Appends what `to` does not hold yet and keeps the order. With several baselines, the same
// refusal or flag thus appears once.
void addOnce(const std::vector<std::string>& from, std::vector<std::string>* to) {
  for (const std::string& item : from) {
    if (std::find(to->begin(), to->end(), item) == to->end()) to->push_back(item);
  }
}

// One figure against several baselines: the comparison with the nearest, its result kept only where
// every baseline gives it; a regression or improvement some baseline does not share is within the
// baselines' drift.
FigureComparison nearestOf(const std::vector<const FigureComparison*>& each) {
  const FigureComparison* nearest = each.front();
  for (const FigureComparison* f : each) {
    // Nearest is by the absolute difference of the means. The comparison is strict, so of two
    // equally near baselines the earlier one given is shown.
    if (std::fabs(f->run - f->baseline) < std::fabs(nearest->run - nearest->baseline)) nearest = f;
  }
  FigureComparison merged = *nearest;
  for (const FigureResult shared : {FigureResult::kRegression, FigureResult::kBetter}) {
    const bool every = std::all_of(each.begin(), each.end(), [&](const FigureComparison* f) { return f->result == shared; });
    // Say the run is at 120, and baselines at 100 and 90 give a regression and within noise. The
    // one at 100 is nearer and its numbers are shown, but as the other does not agree the result
    // becomes within noise. Results that are neither regression nor better are kept as the nearest
    // baseline gave them.
    if (merged.result == shared && !every) merged.result = FigureResult::kWithinNoise;
  }
  return merged;
}

// Joins the comparisons of one entry with several baselines; `each` must not be empty. The run's
// own fields are copied from the first, as the run is the same in all, and those that depend on
// the baseline are cleared or combined below.
EntryComparison mergedEntry(const std::vector<const EntryComparison*>& each) {
  EntryComparison merged = *each.front();
  merged.baselineVerdicts.clear();
  merged.leftOut.clear();
  merged.figures.clear();
  // Starts true because it is narrowed with each baseline's answer: the verdict has regressed only
  // if it did so against every one.
  merged.verdictRegression = true;
  bool everyStarved = true;
  for (const EntryComparison* e : each) {
    merged.baselineVerdicts.insert(merged.baselineVerdicts.end(), e->baselineVerdicts.begin(), e->baselineVerdicts.end());
    merged.baselineAsExpected = merged.baselineAsExpected && e->baselineAsExpected;
    merged.verdictRegression = merged.verdictRegression && e->verdictRegression;
    addOnce(e->leftOut, &merged.leftOut);
    if (merged.note.empty() && !e->note.empty()) merged.note = e->note;
    everyStarved = everyStarved && !e->figuresNote.empty();
  }
  // A note means that at least one of the comparisons had no verdict to judge, so the entry is
  // shown as not compared and must not count as a regression.
  if (!merged.note.empty()) merged.verdictRegression = false;
  if (everyStarved) return merged;
  merged.figuresNote.clear();
  for (const FigureComparison& figure : each.front()->figures) {
    // Never empty, since `each` includes the comparison this figure was taken from; nearestOf
    // depends on that. Baselines that lack the figure have no say in it.
    std::vector<const FigureComparison*> same;
    for (const EntryComparison* e : each) {
      for (const FigureComparison& f : e->figures) {
        if (f.name == figure.name) same.push_back(&f);
      }
    }
    merged.figures.push_back(nearestOf(same));
  }
  return merged;
}

}  // namespace

// Compares the run with each baseline separately and then merges the results. `baselines` must
// hold at least one run. With exactly one, the plain comparison is returned unchanged.
Comparison compareRuns(const std::vector<RunReport>& baselines, const RunReport& run, const Band& band) {
  if (baselines.size() == 1) return compareRuns(baselines.front(), run, band);
  std::vector<Comparison> each;
  for (const RunReport& baseline : baselines) each.push_back(compareRuns(baseline, run, band));
  Comparison merged = each.front();
  merged.baselines = static_cast<int>(baselines.size());
  merged.entries.clear();
  for (size_t i = 1; i < each.size(); ++i) {
    merged.baselineDir += ", " + each[i].baselineDir;
    merged.baselineDescription += "; " + each[i].baselineDescription;
    addOnce(each[i].refusals, &merged.refusals);
    addOnce(each[i].flags, &merged.flags);
    addOnce(each[i].onlyInBaseline, &merged.onlyInBaseline);
  }
  // A refusal from any one baseline refuses the whole comparison; the entries were cleared above,
  // so none are left to be taken as results.
  if (!merged.refusals.empty()) return merged;
  // An entry is judged against every baseline that has it.
  for (const EntryComparison& entry : each.front().entries) {
    std::vector<const EntryComparison*> same;
    for (const Comparison& c : each) {
      for (const EntryComparison& e : c.entries) {
        // The same four fields as Key, so entries are matched across baselines as they are between
        // two runs.
        if (std::tie(e.program, e.fault, e.nemesis, e.table) == std::tie(entry.program, entry.fault, entry.nemesis, entry.table)) {
          same.push_back(&e);
        }
      }
    }
    merged.entries.push_back(mergedEntry(same));
  }
  return merged;
}

// Builds the text for the terminal: what was compared, the rules applied, one row per entry with
// its figures below, then the totals. A refused comparison gets only its reasons and a closing
// line, as it has no results.
std::string comparisonText(const Comparison& c) {
  std::ostringstream out;
  out << (c.baselines > 1 ? "baselines: " : "baseline: ") << c.baselineDir << " (" << c.baselineDescription << ")\n"
      << "this run: " << c.runDir << " (" << c.runDescription << ")\n";
  if (!c.refusals.empty()) {
    for (const auto& reason : c.refusals) out << "refused: " << reason << "\n";
    out << "compare: NOT COMPARED: the runs cannot be compared\n";
    return out.str();
  }
  for (const auto& flag : c.flags) out << "flag: " << flag << "\n";
  out << "band: a figure counts only when it moved beyond " << percent(c.band.percent, false)
      << " of its baseline (" << (c.band.set ? "set with --band" : "the default; --band PERCENT sets it")
      << ") and beyond its resolution\n"
      << "test: with " << kMinTestedRounds << " or more rounds on each side, the rounds must also differ beyond their noise "
      << "(one-sided Mann-Whitney U test on the rounds, exact for small samples, at the "
      << percent(kRankTestLevel * 100, false) << " level); with fewer the comparison is indicative: the band alone\n";
  if (c.baselines > 1) {
    out << "baselines: " << c.baselines << " runs; a figure counts only when it is worse (or better) against every one "
        << "of them, and is shown against the nearest; a verdict, only when it was as expected in every one\n";
  }
  if (c.indicative()) {
    out << "indicative: some figures had fewer than " << kMinTestedRounds << " rounds on a side (--repeat "
        << kMinTestedRounds << " on both runs, with no round MACHINE BUSY, gives the test)\n";
  }
  out << "\n";
  std::vector<std::string> cases;
  // All the case names are gathered before the header is printed, so that header and rows share
  // one column width.
  for (const EntryComparison& e : c.entries) cases.push_back(caseName(e.fault, e.nemesis, e.table));
  const size_t caseWidth = columnWidth(24, cases);
  out << padded("program / figure", 36) << padded("case", caseWidth) << padded("baseline", 14)
      << padded("this run", 14) << padded("change", 9) << padded("band", 8) << padded("resolution", 12)
      << padded("test (rounds)", 18) << "result\n";
  for (const EntryComparison& e : c.entries) {
    out << padded(e.program, 36) << padded(caseName(e.fault, e.nemesis, e.table), caseWidth)
        << padded(verdictsText(e.baselineVerdicts), 14) << padded(verdictsText(e.runVerdicts), 14)
        << std::string(9 + 8 + 12 + 18, ' ') << entryResult(e) << "\n";
    for (const std::string& left : e.leftOut) out << "  left out: " << left << "\n";
    if (!e.figuresNote.empty()) out << "  figures not compared: " << e.figuresNote << "\n";
    for (const FigureComparison& f : e.figures) {
      const bool judged = f.better != Better::kNeither;
      const std::string result = f.result == FigureResult::kRegression ? "REGRESSION" : resultName(f.result);
      out << padded("  " + figureLabel(f), 36) << padded("", caseWidth) << padded(number(f.baseline), 14)
          << padded(number(f.run), 14) << padded(f.changePercent ? percent(*f.changePercent, true) : "n/a", 9)
          << padded(judged ? "±" + percent(f.bandPercent, false) : "", 8)
          << padded(!judged ? "" : f.resolution > 0 ? number(f.resolution) + " " + f.unit : "-", 12)
          << padded(judged ? testText(f) : "", 18) << result << "\n";
    }
  }
  for (const auto& key : c.onlyInBaseline) out << "only in the baseline: " << key << "\n";
  for (const auto& key : c.onlyInRun) out << "only in this run: " << key << "\n";
  const int figures = c.figureRegressions();
  const int verdicts = c.verdictRegressions();
  const int unfit = c.entriesWithoutFigures();
  // Starved entries are only pointed out. They add nothing to the totals, so the closing line
  // below can still say there was no regression.
  if (unfit > 0) {
    out << "starved: the figures of " << unfit << (unfit == 1 ? " entry were" : " entries were")
        << " not compared (other work took the machine while every round of a side ran); compare them again from runs on a calmer machine\n";
  }
  out << "\n";
  if (figures + verdicts == 0) {
    out << "compare: no regression beyond the noise\n";
  } else {
    out << "compare: REGRESSION: " << figures << (figures == 1 ? " figure" : " figures")
        << " worse beyond the noise, " << verdicts << (verdicts == 1 ? " verdict" : " verdicts")
        << " no longer as expected\n";
  }
  return out.str();
}

// The same comparison as data, with values unrounded. It always has the same fields, also when
// refused: the reasons are then in "refusals" and "entries" is empty.
nlohmann::json comparisonJson(const Comparison& c) {
  nlohmann::json entries = nlohmann::json::array();
  for (const EntryComparison& e : c.entries) {
    nlohmann::json figures = nlohmann::json::array();
    for (const FigureComparison& f : e.figures) {
      // The change and the p-value are written as null when there is none, so a reader can tell a
      // change that has no percentage (from a baseline of 0) from a change of 0.
      figures.push_back({{"name", f.name},
                         {"unit", f.unit},
                         {"better", betterName(f.better)},
                         {"baseline", f.baseline},
                         {"run", f.run},
                         {"changePercent", f.changePercent ? nlohmann::json(*f.changePercent) : nlohmann::json()},
                         {"bandPercent", f.bandPercent},
                         {"bandFrom", c.band.set ? "option" : "default"},
                         {"resolution", f.resolution},
                         {"baselineRounds", f.baselineRounds},
                         {"runRounds", f.runRounds},
                         {"test", f.pValue ? "rank" : "indicative"},
                         {"pValue", f.pValue ? nlohmann::json(*f.pValue) : nlohmann::json()},
                         {"result", resultName(f.result)}});
    }
    entries.push_back({{"program", e.program},
                       {"fault", e.fault},
                       {"nemesis", e.nemesis},
                       {"table", e.table},
                       {"baselineVerdicts", e.baselineVerdicts},
                       {"runVerdicts", e.runVerdicts},
                       {"baselineAsExpected", e.baselineAsExpected},
                       {"runAsExpected", e.runAsExpected},
                       {"verdictRegression", e.verdictRegression},
                       {"note", e.note},
                       {"leftOut", e.leftOut},
                       {"figuresNote", e.figuresNote},
                       {"figures", figures}});
  }
  return {{"baseline", c.baselineDir},
          {"baselineDescription", c.baselineDescription},
          {"runDescription", c.runDescription},
          {"bandPercent", c.band.percent},
          {"bandSet", c.band.set},
          {"baselines", c.baselines},
          {"testLevel", kRankTestLevel},
          {"indicative", c.indicative()},
          {"refusals", c.refusals},
          {"flags", c.flags},
          {"entries", entries},
          {"onlyInBaseline", c.onlyInBaseline},
          {"onlyInRun", c.onlyInRun},
          {"figureRegressions", c.figureRegressions()},
          {"verdictRegressions", c.verdictRegressions()},
          {"entriesWithoutFigures", c.entriesWithoutFigures()},
          {"regression", c.regression()}};
}

// The status for the comparison as a whole. Refusals are looked at first, because a refused
// comparison has no entries and would otherwise pass for one without regressions.
int comparisonStatus(const Comparison& c) {
  if (!c.refusals.empty()) return kNotComparable;
  return c.regression() ? kRegression : kNoRegression;
}

}  // namespace suite
