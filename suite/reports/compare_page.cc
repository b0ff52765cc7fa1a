// HTML of a comparison: one table, then the overlaid charts.
#include "compare_page.h"

#include <cstdio>
#include <filesystem>
#include <sstream>

#include "page.h"
#include "process.h"
#include "report.h"
#include "scenarios.h"

namespace suite {

namespace {

// Fixed to one decimal so columns line up: 12.34 becomes "12.3", and a value of 0.04 shows as
// "0.0". The fixed buffer bounds the text, since snprintf cuts off what does not fit.
std::string cell(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.1f", value);
  return buffer;
}

// One verdict per round, in round order; an entry with no verdicts gives "-" so its table cell is
// not blank.
std::string joined(const std::vector<std::string>& verdicts) {
  std::string text;
  for (const auto& v : verdicts) text += (text.empty() ? "" : ", ") + v;
  return text.empty() ? "-" : text;
}

// The charts of one program in both runs, each pair with the same title drawn as one: the
// baseline's series first, named "baseline: ...", then this run's.
std::string overlaidCharts(const EntryComparison& e) {
  const std::string baseOut = readFileText(e.baselineFolder + "/" + e.program + ".out");
  const std::string runOut = readFileText(e.runFolder + "/" + e.program + ".out");
  // An overlay needs both outputs. The empty string tells the caller to leave out the heading as
  // well.
  if (baseOut.empty() || runOut.empty()) return "";
  const std::vector<Chart> base = programCharts(e.program, baseOut);
  const std::vector<Chart> run = programCharts(e.program, runOut);
  std::string html;
  for (const Chart& b : base) {
    for (const Chart& r : run) {
      // Charts pair only on equal title and equal origin. One without a partner is not drawn, and
      // the break below means a baseline chart takes the first match only.
      if (r.title != b.title || r.originMs != b.originMs) continue;
      // Starts from a copy of the baseline's chart, so everything but the title and the series is
      // the baseline's.
      Chart both = b;
      both.title = b.title + " (baseline and this run)";
      // Must run before this run's series are appended, or they would be named "baseline: " too.
      for (Series& s : both.series) s.name = "baseline: " + s.name;
      // Copied by value: `r` is const and is looked at again for the next baseline chart, so only
      // the copy is renamed and moved from.
      for (Series s : r.series) {
        s.name = "this run: " + s.name;
        both.series.push_back(std::move(s));
      }
      html += chartSvg(both) + "\n";
      break;
    }
  }
  return html;
}

}  // namespace

// Builds an HTML fragment from top to bottom: heading and descriptions, the rules of judgement,
// the table, the unmatched entries, then the charts. It judges nothing itself; results come ready
// in the Comparison. Names, notes and reasons go through xmlEscape before they are written.
std::string comparisonSection(const Comparison& c) {
  std::ostringstream html;
  html << "<h2 id=\"comparison\">Compared with " << xmlEscape(c.baselineDir) << "</h2>\n<p class=\"note\">baseline: "
       << xmlEscape(c.baselineDescription) << "; this run: " << xmlEscape(c.runDescription) << "</p>\n";
  // A refused comparison ends here with its reasons, so no flags, table or charts follow that
  // could be read as a result.
  if (!c.refusals.empty()) {
    for (const auto& reason : c.refusals) html << "<p class=\"bad\">not compared: " << xmlEscape(reason) << "</p>\n";
    return html.str();
  }
  for (const auto& flag : c.flags) html << "<p class=\"skip\">" << xmlEscape(flag) << "</p>\n";
  // The limits are printed from the values in use, so the text follows them: a level of 0.05 reads
  // "5.0%".
  html << "<p class=\"note\">A figure counts only when it moved beyond its resolution and beyond "
       << cell(c.band.percent) << "% of its baseline" << (c.band.set ? " (--band)" : " (the default)")
       << "; with " << kMinTestedRounds << " or more rounds on each side its rounds must also differ beyond their "
       << "noise (one-sided Mann-Whitney U test, at the " << cell(kRankTestLevel * 100) << "% level)"
       << (c.indicative() ? "; with fewer the comparison is indicative: the band alone" : "") << ".</p>\n"
       << "<table><tr><th>program / figure</th><th>case</th><th>baseline</th><th>this run</th><th>change</th>"
       << "<th>band</th><th>resolution</th><th>test (rounds)</th><th>result</th></tr>\n";
  for (const EntryComparison& e : c.entries) {
    // The first match wins: a note hides the verdict's outcome, because verdicts that were not
    // compared say nothing about a regression.
    const std::string result = !e.note.empty()           ? "not compared: " + e.note
                               : e.verdictRegression      ? "REGRESSION: no longer as expected"
                               : e.runAsExpected          ? "as expected"
                                                          : "not as expected";
    // The row is "bad" for a regression only; a verdict that was already not as expected in the
    // baseline stays "ok". The empty cells keep the row at the header's nine columns.
    html << "<tr class=\"" << (e.verdictRegression ? "bad" : !e.note.empty() ? "skip" : "ok") << "\"><td>"
         << xmlEscape(e.program) << "</td><td>" << xmlEscape(caseName(e.fault, e.nemesis, e.table)) << "</td><td>"
         << xmlEscape(joined(e.baselineVerdicts)) << "</td><td>" << xmlEscape(joined(e.runVerdicts))
         << "</td><td></td><td></td><td></td><td></td><td>" << xmlEscape(result) << "</td></tr>\n";
    // The colspan here and below must equal the number of header columns; change them together.
    for (const std::string& left : e.leftOut) {
      html << "<tr class=\"skip\"><td colspan=\"9\">&nbsp;&nbsp;left out: " << xmlEscape(left) << "</td></tr>\n";
    }
    if (!e.figuresNote.empty()) {
      html << "<tr class=\"skip\"><td colspan=\"9\">&nbsp;&nbsp;figures not compared: " << xmlEscape(e.figuresNote)
           << "</td></tr>\n";
    }
    for (const FigureComparison& f : e.figures) {
      // A figure with no better direction still shows its values and change, but its band,
      // resolution and test cells stay empty.
      const bool judged = f.better != Better::kNeither;
      html << "<tr" << (f.result == FigureResult::kRegression ? " class=\"bad\"" : "") << "><td>&nbsp;&nbsp;"
           << xmlEscape(f.name) << " (" << xmlEscape(f.unit) << (judged ? ", " + betterName(f.better) + " is better" : "")
           << ")</td><td></td><td>" << cell(f.baseline) << "</td><td>" << cell(f.run) << "</td><td>"
           << (f.changePercent ? cell(*f.changePercent) + "%" : "n/a") << "</td><td>"
           << (judged ? "±" + cell(f.bandPercent) + "%" : "") << "</td><td>"
           << (judged && f.resolution > 0 ? cell(f.resolution) + " " + xmlEscape(f.unit) : "") << "</td><td>"
           << (judged ? xmlEscape(testText(f)) : "") << "</td><td>"
           << (f.result == FigureResult::kRegression ? "REGRESSION" : resultName(f.result)) << "</td></tr>\n";
    }
  }
  html << "</table>\n";
  for (const auto& key : c.onlyInBaseline) html << "<p class=\"note\">only in the baseline: " << xmlEscape(key) << "</p>\n";
  for (const auto& key : c.onlyInRun) html << "<p class=\"note\">only in this run: " << xmlEscape(key) << "</p>\n";
  for (const EntryComparison& e : c.entries) {
    // Charts are drawn only for entries without fault or nemesis whose verdicts were compared.
    if (!e.fault.empty() || !e.nemesis.empty() || !e.note.empty()) continue;
    const std::string charts = overlaidCharts(e);
    if (!charts.empty()) html << "<h3>" << xmlEscape(e.program) << ": baseline and this run</h3>\n" << charts;
  }
  return html.str();
}

}  // namespace suite
