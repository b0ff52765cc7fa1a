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

namespace suite {

namespace {

using Key = std::tuple<std::string, std::string, std::string, std::string>;  // program, fault, nemesis, table

std::string keyText(const Key& key) {
  const std::string& table = std::get<3>(key);
  return std::get<0>(key) + " (" + caseName(std::get<1>(key), std::get<2>(key), table) + ")";
}

// The table of an entry written before entries named theirs (version 1 and older).
std::string tableOfOldEntry(const std::string& fault, const std::string& nemesis) {
  return !nemesis.empty() ? "nemesis" : !fault.empty() ? "fault" : "healthy";
}

// Where an entry's folder is now: the report names it under the path the run was made with, which a
// moved or copied run folder no longer has; the part after the run folder's own name still holds.
std::string relocated(const std::string& folder, const std::string& dir) {
  const std::string name = std::filesystem::path(dir).lexically_normal().filename().string();
  if (name.empty()) return folder;
  const std::string marker = "/" + name + "/";
  const size_t at = ("/" + folder).find(marker);
  if (at == std::string::npos) return folder;
  return (std::filesystem::path(dir) / folder.substr(at + marker.size() - 1)).string();
}

// Rounds of a report written before entries carried theirs: the folder's "round-K" part.
int roundOfFolder(const std::string& folder) {
  const size_t at = folder.find("/round-");
  return at == std::string::npos ? 1 : std::atoi(folder.c_str() + at + 7);
}

std::string number(double value) {
  char buffer[64];
  if (std::fabs(value) >= 100 || value == std::floor(value)) {
    std::snprintf(buffer, sizeof buffer, "%.0f", value);
  } else {
    std::snprintf(buffer, sizeof buffer, "%.1f", value);
  }
  return buffer;
}

std::string percent(double value, bool sign) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, sign ? "%+.1f%%" : "%.1f%%", value);
  return buffer;
}

// "PASS", "PASS x3" or "PASS/FAIL/PASS".
std::string verdictsText(const std::vector<std::string>& verdicts) {
  if (verdicts.empty()) return "-";
  if (std::all_of(verdicts.begin(), verdicts.end(), [&](const std::string& v) { return v == verdicts.front(); })) {
    return verdicts.front() + (verdicts.size() > 1 ? " x" + std::to_string(verdicts.size()) : "");
  }
  std::string text;
  for (const auto& v : verdicts) text += (text.empty() ? "" : "/") + v;
  return text;
}

std::string description(const RunReport& r) {
  const int rounds = r.repeat;
  return (r.target.empty() ? "?" : r.target) + ", " + (r.quick ? "quick" : "full") + "; " + std::to_string(rounds) +
         (rounds == 1 ? " round" : " rounds");
}

const char* resultName(FigureResult result) {
  switch (result) {
    case FigureResult::kRegression: return "regression";
    case FigureResult::kBetter: return "better";
    case FigureResult::kWithinBand: return "within band";
    case FigureResult::kInformational: return "informational";
    case FigureResult::kNotComparable: return "not comparable";
  }
  return "";
}

// The spread of one figure's values over rounds, in per cent of their mean; none for fewer than two.
std::optional<double> spreadPercent(const std::vector<double>& values) {
  if (values.size() < 2) return std::nullopt;
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  double mean = 0;
  for (double v : values) mean += v;
  mean /= static_cast<double>(values.size());
  if (mean == 0) return *high == *low ? std::optional<double>(0) : std::nullopt;
  return (*high - *low) * 100 / std::fabs(mean);
}

double meanOf(const std::vector<double>& values) {
  double sum = 0;
  for (double v : values) sum += v;
  return values.empty() ? 0 : sum / static_cast<double>(values.size());
}

struct Rounds {
  std::vector<const RunEntry*> entries;
};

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
std::vector<double> valuesOf(const Rounds& rounds, const std::string& name, const Figure** first) {
  std::vector<double> values;
  for (const RunEntry* e : rounds.entries) {
    for (const Figure& f : e->figures) {
      if (f.name != name) continue;
      values.push_back(f.value);
      if (!*first) *first = &f;
    }
  }
  return values;
}

FigureComparison compareFigure(const std::string& name, const Rounds& baseline, const Rounds& run, const Band& band) {
  const Figure* a = nullptr;
  const Figure* b = nullptr;
  const std::vector<double> baseValues = valuesOf(baseline, name, &a);
  const std::vector<double> runValues = valuesOf(run, name, &b);
  FigureComparison c;
  c.name = name;
  c.unit = a->unit;
  c.better = a->better;
  c.baseline = meanOf(baseValues);
  c.run = meanOf(runValues);
  // The band: the spread of the baseline's rounds, which says how much the known build moves by
  // itself; else of this run's rounds; else the band set or the default. (The wider of the two would
  // let a change that makes a run erratic hide its own slowdown.)
  const auto spread = baseValues.size() > 1 ? spreadPercent(baseValues) : spreadPercent(runValues);
  c.bandFromRepeats = spread.has_value();
  c.bandPercent = spread.value_or(band.percent);
  if (c.baseline != 0) {
    c.changePercent = (c.run - c.baseline) * 100 / std::fabs(c.baseline);
  } else if (c.run == 0) {
    c.changePercent = 0;
  }
  if (c.better == Better::kNeither || (b && b->better != c.better)) {
    c.result = FigureResult::kInformational;
  } else if (!c.changePercent) {
    c.result = FigureResult::kNotComparable;
  } else {
    const double worse = c.better == Better::kHigher ? -*c.changePercent : *c.changePercent;
    c.result = worse > c.bandPercent    ? FigureResult::kRegression
               : -worse > c.bandPercent ? FigureResult::kBetter
                                        : FigureResult::kWithinBand;
  }
  return c;
}

// Why an entry's rounds have no verdict to compare: SKIPPED or a nemesis not exercised; "" otherwise.
std::string whyNoVerdict(const Rounds& rounds) {
  for (const RunEntry* e : rounds.entries) {
    if (!e->skipped.empty()) return "SKIPPED: " + e->skipped;
    if (!e->notExercised.empty()) return "not exercised: " + e->notExercised;
  }
  return "";
}

EntryComparison compareEntry(const Key& key, const Rounds& baseline, const Rounds& run, const Band& band) {
  EntryComparison c;
  std::tie(c.program, c.fault, c.nemesis, c.table) = key;
  c.baselineAsExpected = c.runAsExpected = true;
  for (const RunEntry* e : baseline.entries) {
    c.baselineVerdicts.push_back(e->verdict);
    c.baselineAsExpected = c.baselineAsExpected && e->asExpected;
  }
  for (const RunEntry* e : run.entries) {
    c.runVerdicts.push_back(e->verdict);
    c.runAsExpected = c.runAsExpected && e->asExpected;
  }
  c.baselineFolder = baseline.entries.front()->folder;
  c.runFolder = run.entries.front()->folder;
  const std::string whyNotA = whyNoVerdict(baseline);
  const std::string whyNotB = whyNoVerdict(run);
  if (!whyNotA.empty() || !whyNotB.empty()) {
    c.note = !whyNotB.empty() ? "this run " + whyNotB : "the baseline " + whyNotA;
    return c;
  }
  c.verdictRegression = c.baselineAsExpected && !c.runAsExpected;
  // Figures in the baseline's order; those only one run shows are left out.
  std::vector<std::string> names;
  for (const RunEntry* e : baseline.entries) {
    for (const Figure& f : e->figures) {
      if (std::find(names.begin(), names.end(), f.name) == names.end()) names.push_back(f.name);
    }
  }
  for (const std::string& name : names) {
    const Figure* inRun = nullptr;
    if (valuesOf(run, name, &inRun).empty()) continue;
    c.figures.push_back(compareFigure(name, baseline, run, band));
  }
  return c;
}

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

std::string caseName(const std::string& fault, const std::string& nemesis, const std::string& table) {
  if (table.starts_with("power-loss")) return table + (fault.empty() ? "" : " " + fault);
  if (!fault.empty()) return "fault " + fault;
  if (!nemesis.empty()) return "nemesis " + nemesis;
  return "healthy";
}

RunReport parseReport(const nlohmann::json& report, const std::string& dir) {
  auto need = [](const nlohmann::json& object, const std::string& key, const std::string& field) -> const nlohmann::json& {
    if (!object.is_object() || !object.contains(key)) throw ReportError("field '" + field + "' is missing");
    return object.at(key);
  };
  RunReport r;
  r.dir = dir;
  try {
    if (!report.is_object()) throw ReportError("is not a JSON object");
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
      e.table = p.value("table", tableOfOldEntry(e.fault, e.nemesis));
      e.verdict = need(p, "verdict", field + ".verdict").get<std::string>();
      e.asExpected = need(p, "asExpected", field + ".asExpected").get<bool>();
      e.skipped = p.value("skipped", "");
      e.notExercised = p.value("notExercised", "");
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
          e.figures.push_back(f);
        }
      }
      r.entries.push_back(std::move(e));
    }
  } catch (const nlohmann::json::exception& e) {
    throw ReportError(e.what());
  }
  return r;
}

RunReport loadReport(const std::string& runDir) {
  const std::string path = (std::filesystem::path(runDir) / "report.json").string();
  std::error_code ec;
  if (!std::filesystem::is_directory(runDir, ec)) throw ReportError(runDir + ": no such run folder");
  std::ifstream in(path);
  if (!in) throw ReportError(path + ": cannot be read (a run folder holds the report.json its run wrote)");
  std::stringstream text;
  text << in.rdbuf();
  nlohmann::json report;
  try {
    report = nlohmann::json::parse(text.str());
  } catch (const nlohmann::json::exception& e) {
    throw ReportError(path + ": not valid JSON: " + e.what());
  }
  try {
    return parseReport(report, runDir);
  } catch (const ReportError& e) {
    throw ReportError(path + ": " + e.what());
  }
}

std::vector<std::string> refusalsOf(const std::string& baselineTarget, bool baselineQuick,
                                    const std::string& runTarget, bool runQuick) {
  std::vector<std::string> refusals;
  if (baselineTarget != runTarget) {
    refusals.push_back("the runs judged different targets (" + baselineTarget + " and " + runTarget +
                       "): their figures measure different servers");
  }
  if (baselineQuick != runQuick) {
    refusals.push_back(std::string("one run is quick and the other full (the baseline is ") +
                       (baselineQuick ? "quick" : "full") + "): quick runs use smaller arguments and caps");
  }
  return refusals;
}

int Comparison::figureRegressions() const {
  int count = 0;
  for (const auto& e : entries) {
    for (const auto& f : e.figures) count += f.result == FigureResult::kRegression;
  }
  return count;
}

int Comparison::verdictRegressions() const {
  int count = 0;
  for (const auto& e : entries) count += e.verdictRegression;
  return count;
}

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
  if (!baseline.targetDigest.empty() && !run.targetDigest.empty() && baseline.targetDigest != run.targetDigest) {
    c.flags.push_back("the target files differ (" + baseline.targetFile + " and " + run.targetFile +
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
  return c;
}

std::string comparisonText(const Comparison& c) {
  std::ostringstream out;
  out << "baseline: " << c.baselineDir << " (" << c.baselineDescription << ")\n"
      << "this run: " << c.runDir << " (" << c.runDescription << ")\n";
  if (!c.refusals.empty()) {
    for (const auto& reason : c.refusals) out << "refused: " << reason << "\n";
    out << "compare: NOT COMPARED: the runs cannot be compared\n";
    return out.str();
  }
  for (const auto& flag : c.flags) out << "flag: " << flag << "\n";
  out << "band: a figure beyond " << percent(c.band.percent, false) << " of its baseline is beyond the noise ("
      << (c.band.set ? "set with --band" : "the default; --band PERCENT sets it")
      << "); where a run has --repeat rounds, the spread of its rounds is the band instead\n\n";
  std::vector<std::string> cases;
  for (const EntryComparison& e : c.entries) cases.push_back(caseName(e.fault, e.nemesis, e.table));
  const size_t caseWidth = columnWidth(24, cases);
  out << padded("program / figure", 36) << padded("case", caseWidth) << padded("baseline", 14)
      << padded("this run", 14) << padded("change", 9) << padded("band", 16) << "result\n";
  for (const EntryComparison& e : c.entries) {
    out << padded(e.program, 36) << padded(caseName(e.fault, e.nemesis, e.table), caseWidth)
        << padded(verdictsText(e.baselineVerdicts), 14) << padded(verdictsText(e.runVerdicts), 14) << padded("", 9) << padded("", 16) << entryResult(e) << "\n";
    for (const FigureComparison& f : e.figures) {
      const std::string band = f.better == Better::kNeither
                                   ? ""
                                   : "±" + percent(f.bandPercent, false) + (f.bandFromRepeats ? " repeats" : "");
      const std::string result = f.result == FigureResult::kRegression ? "REGRESSION" : resultName(f.result);
      out << padded("  " + figureLabel(f), 36) << padded("", caseWidth) << padded(number(f.baseline), 14)
          << padded(number(f.run), 14) << padded(f.changePercent ? percent(*f.changePercent, true) : "n/a", 9)
          << padded(band, 16) << result << "\n";
    }
  }
  for (const auto& key : c.onlyInBaseline) out << "only in the baseline: " << key << "\n";
  for (const auto& key : c.onlyInRun) out << "only in this run: " << key << "\n";
  const int figures = c.figureRegressions();
  const int verdicts = c.verdictRegressions();
  out << "\n";
  if (figures + verdicts == 0) {
    out << "compare: no regression beyond the noise\n";
  } else {
    out << "compare: REGRESSION: " << figures << (figures == 1 ? " figure" : " figures") << " worse beyond the band, "
        << verdicts << (verdicts == 1 ? " verdict" : " verdicts") << " no longer as expected\n";
  }
  return out.str();
}

nlohmann::json comparisonJson(const Comparison& c) {
  nlohmann::json entries = nlohmann::json::array();
  for (const EntryComparison& e : c.entries) {
    nlohmann::json figures = nlohmann::json::array();
    for (const FigureComparison& f : e.figures) {
      figures.push_back({{"name", f.name},
                         {"unit", f.unit},
                         {"better", betterName(f.better)},
                         {"baseline", f.baseline},
                         {"run", f.run},
                         {"changePercent", f.changePercent ? nlohmann::json(*f.changePercent) : nlohmann::json()},
                         {"bandPercent", f.bandPercent},
                         {"bandFrom", f.bandFromRepeats ? "repeats" : c.band.set ? "option" : "default"},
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
                       {"figures", figures}});
  }
  return {{"baseline", c.baselineDir},
          {"baselineDescription", c.baselineDescription},
          {"runDescription", c.runDescription},
          {"bandPercent", c.band.percent},
          {"bandSet", c.band.set},
          {"refusals", c.refusals},
          {"flags", c.flags},
          {"entries", entries},
          {"onlyInBaseline", c.onlyInBaseline},
          {"onlyInRun", c.onlyInRun},
          {"figureRegressions", c.figureRegressions()},
          {"verdictRegressions", c.verdictRegressions()},
          {"regression", c.regression()}};
}

int comparisonStatus(const Comparison& c) {
  if (!c.refusals.empty()) return kNotComparable;
  return c.regression() ? kRegression : kNoRegression;
}

}  // namespace suite
