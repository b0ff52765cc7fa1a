// HTML rendering of a run, with gnuplot charts.
#include "page.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "plan.h"
#include "report.h"

namespace suite {

namespace {

// The class names are shared with the code below: rowClass gives ok, bad and skip, chartSvg wraps
// its drawing in chart, and the remarks use note. A name changed on one side only loses its
// styling without any error.
const char* const kStyle = R"(
body { font-family: system-ui, sans-serif; margin: 24px; color: #222; max-width: 1100px; }
h1 { font-size: 22px; } h2 { font-size: 18px; margin-top: 32px; border-bottom: 1px solid #ddd; }
table { border-collapse: collapse; margin: 8px 0; }
td, th { border: 1px solid #ccc; padding: 4px 8px; text-align: left; font-size: 13px; }
th { background: #f3f3f3; }
.ok { background: #e7f6e7; } .bad { background: #fbe3e3; font-weight: bold; } .skip { background: #f6f0d8; }
pre { background: #f7f7f7; padding: 8px; overflow-x: auto; font-size: 12px; }
.chart { display: inline-block; margin: 4px 8px 4px 0; border: 1px solid #eee; }
.note { color: #666; font-size: 13px; }
)";

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    // Within double quotes gnuplot reads a backslash as the start of an escape, so both it and the
    // quote itself get one in front. Titles and labels then come out as written.
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// One anchor per run: its table, program, case, nemesis and round.
std::string anchorOf(const Plan& p) {
  // The tables build their links and the sections their ids with this one function, so they agree
  // as long as both go through it.
  std::string anchor = std::string(tableName(p.table)) + "-" + p.program;
  if (!p.faultCase.empty()) anchor += "-" + p.faultCase;
  if (!p.nemesis.empty()) anchor += "-" + p.nemesis;
  // Round 1 adds nothing, so its anchor is the same whether or not further rounds were played.
  if (p.round > 1) anchor += "-round-" + std::to_string(p.round);
  std::string safe;
  // The cast is needed because isalnum is undefined for a negative char, which a byte of a
  // non-ASCII letter can be. Whatever is not a letter, digit, hyphen or dot becomes an underscore,
  // which keeps the anchor usable in a link without escaping.
  for (char c : anchor) safe.push_back(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' ? c : '_');
  return safe;
}

// Runs with a section of their own: everything but the fault matrix, whose table says it all.
bool hasSection(const Plan& p) { return p.table != Table::kFaultCase; }

// The expected outcome is tested first: a run that ended as its plan said is green even where it
// was not judged. Only what is neither expected nor excused is marked bad.
std::string rowClass(const Result& r) { return r.asExpected() ? "ok" : r.notJudged() ? "skip" : "bad"; }

// A skipped run never had an exit status, so a dash stands in for the number.
std::string statusCell(const Result& r) { return r.skipped() ? "-" : std::to_string(r.status); }

std::string dataNote(const Result& o) {
  // Kept folders take precedence over the removal flag. The text comes back already escaped, so
  // the caller must not escape it again.
  if (!o.keptData.empty()) {
    std::string list;
    for (const auto& dir : o.keptData) list += (list.empty() ? "" : ", ") + dir;
    return "server data kept: " + xmlEscape(list);
  }
  return o.dataRemoved ? "server data removed: it ended as expected (--keep-data keeps it)" : "no server data";
}

}  // namespace

std::vector<Chart> chartsWithMarks(const Result& result) {
  std::vector<Chart> charts = programCharts(result.plan.program, result.out);
  if (result.probe && !result.probe->timeline.empty()) {
    Chart probe{.title = "open-loop probe: latency from the due time", .yLabel = "ms (max per 100 ms)"};
    probe.series.push_back({"intended-time latency", result.probe->timeline});
    if (result.plan.latencyBoundMs > 0) {
      // The bound is drawn as a series of two points, from 0 to the time of the last probe point.
      // With a bound of 200 ms and a last point at 9500, the line runs from (0, 200) to (9500,
      // 200).
      const double end = result.probe->timeline.back().first;
      const double bound = result.plan.latencyBoundMs;
      probe.series.push_back({"bound", {{0.0, bound}, {end, bound}}});
    }
    charts.push_back(std::move(probe));
  }
  // This comes after the probe's chart has been added, so that chart gets the marks and the
  // shading too.
  for (Chart& chart : charts) {
    placeMarks(chart, result.marks);
    // The stalls as Jepsen shades its nemesis: behind every chart of the run.
    if (!result.probe) continue;
    for (const ProbeStall& stall : result.probe->stalls) {
      if (stall.onServer) {
        // Stalls are timed on the run's clock while a chart may begin later, so both ends are
        // shifted by its origin. A stall at 5000 ms lasting 300 ms, on a chart with origin 4000,
        // is shaded from 1000 to 1300.
        chart.shaded.emplace_back(stall.startMs - chart.originMs, stall.startMs + stall.lengthMs - chart.originMs);
      }
    }
  }
  return charts;
}

std::string chartSvg(const Chart& chart) {
  // A chart with nothing to plot becomes a line of text, so the reader sees that it was
  // considered; gnuplot is not started for it.
  if (!chart.hasData()) return "<p class=\"note\">" + xmlEscape(chart.title) + ": no progress lines to draw.</p>";
  std::ostringstream script;
  script << "set terminal svg size 520,280 fixed font 'sans,10' background rgb 'white'\n"
         << "set title " << quoted(chart.title) << "\n"
         << "set xlabel " << quoted(chart.originMs > 0 ? "ms since this phase began" : "elapsed ms")
         << "\nset ylabel " << quoted(chart.yLabel) << "\n"
         // Below the chart where marks would run into it: their labels sit at its top.
         << (chart.marks.empty() ? "set key top left" : "set key below") << "\nset grid\nset yrange [0:*]\n";
  // A mark after the last point (a restart once the program is done) widens the chart to show it,
  // and so does one before the chart's phase began (a kill while an earlier phase ran).
  double lastX = 0, firstMark = 0, lastMark = 0;
  for (const Series& series : chart.series) {
    for (const auto& point : series.points) lastX = std::max(lastX, point.first);
  }
  // Both limits start at 0, so firstMark is negative only if some mark lies before the chart's
  // origin, and lastMark never falls below 0.
  for (const Mark& mark : chart.marks) {
    firstMark = std::min(firstMark, mark.atMs);
    lastMark = std::max(lastMark, mark.atMs);
  }
  // Five per cent is added so that an outlying mark is not drawn on the frame. With points up to
  // 10000 and a mark at 12000 the axis ends at 12600, and a mark at -400 makes it start at -420.
  // Without such marks it starts at 0 and gnuplot picks the end.
  script << "set xrange [" << (firstMark < 0 ? std::to_string(firstMark * 1.05) : "0") << ":"
         << (lastMark > lastX ? std::to_string(lastMark * 1.05) : "*") << "]\n";
  // Labels step down the chart so that close marks (a kill and its restart) do not overprint, and
  // one in the right third of the chart is written to the left of its line, inside the frame.
  const double right = std::max(lastX, lastMark * 1.05);
  for (size_t i = 0; i < chart.marks.size(); ++i) {
    const Mark& mark = chart.marks[i];
    // With points up to 9000 and the last mark at 6500, `right` is 9000 and the limit 6000, so
    // that mark's label goes to the left of its line.
    const bool leftOfLine = right > 0 && mark.atMs > right * 2 / 3;
    // The vertical positions are fractions of the chart's height, so the line spans it at any
    // scale. Labels take the heights 0.92, 0.84, 0.76 and 0.68 in turn, and the fifth mark starts
    // again at the top.
    script << "set arrow from " << mark.atMs << ", graph 0 to " << mark.atMs
           << ", graph 1 nohead lc rgb 'red' dt 2\n"
           << "set label " << quoted(mark.label) << " at " << mark.atMs << ", graph " << 0.92 - 0.08 * (i % 4)
           << (leftOfLine ? " right offset -0.5,0" : " offset 0.5,0") << " tc rgb 'red'\n";
  }
  for (const auto& [from, to] : chart.shaded) {
    // The word "behind" keeps the rectangle under the curves, which would otherwise be covered by
    // its fill.
    script << "set object rect from " << from << ", graph 0 to " << to
           << ", graph 1 fc rgb '#f4c7c3' fs solid 0.6 noborder behind\n";
  }
  for (size_t i = 0; i < chart.series.size(); ++i) {
    // The points go into the script itself as named data blocks, $d0, $d1 and so on, so no data
    // file is needed. A block must be defined before the plot command that uses it, hence the two
    // separate loops.
    script << "$d" << i << " << EOD\n";
    for (const auto& [x, y] : chart.series[i].points) script << x << " " << y << "\n";
    script << "EOD\n";
  }
  script << "plot ";
  for (size_t i = 0; i < chart.series.size(); ++i) {
    script << (i ? ", " : "") << "$d" << i << " using 1:2 with linespoints pt 7 ps 0.4 lw 2 title "
           << quoted(chart.series[i].name);
  }
  script << "\n";
  // The script lives only while gnuplot reads it, outside the run's folder.
  const TempDir scratch("tarnwick-chart");
  const std::string path = scratch.path() + "/chart.gp";
  // The stream is a temporary that is destroyed at the end of this statement, which writes out and
  // closes the file before gnuplot opens it.
  std::ofstream(path) << script.str();
  // The page is also written on the way out of an interrupt.
  const RunResult r = runEvenWhenInterrupted({"/usr/bin/gnuplot", path}, std::chrono::seconds(30));
  // The script sets no output file, so the drawing arrives on standard output. What comes before
  // the svg tag, such as the XML declaration, has no place inside an HTML page and is cut off.
  const size_t svg = r.out.find("<svg");
  // A missing gnuplot, a timeout or a script it rejects costs only this chart: a note with the
  // start of the error takes its place and the rest of the page is still written.
  if (r.status != 0 || svg == std::string::npos) {
    return "<p class=\"note\">" + xmlEscape(chart.title) + ": gnuplot could not draw it (" +
           xmlEscape(r.err.substr(0, 200)) + ").</p>";
  }
  return "<div class=\"chart\">" + r.out.substr(svg) + "</div>";
}

std::string powerLossSection(const std::vector<Result>& results) {
  const std::vector<PowerLossRow> rows = powerLossRows(results);
  // Without power-loss rows there is no heading either, so the caller can add the section
  // unconditionally.
  if (rows.empty()) return "";
  std::ostringstream html;
  html << "<h2>Power-loss matrix</h2>\n<p>The crash pair under each crash configuration, killed (the page cache "
       << "survives) and cut off from power (every write not synced is lost).</p>\n"
       << "<table><tr><th>configuration</th><th>under kill</th><th>under power loss</th><th>ids lost (kill / cut)"
       << "</th><th>bytes dropped</th><th>because</th></tr>\n";
  for (const PowerLossRow& row : rows) {
    auto cell = [](const Result* r) {
      // A configuration of which only one half was played gets a dash in the other column.
      if (!r) return std::string("<td>-</td>");
      return "<td class=\"" + rowClass(*r) + "\">" + xmlEscape(verdictAgainst(*r)) + "</td>";
    };
    html << "<tr><td>" << xmlEscape(row.configuration) << "</td>" << cell(row.kill) << cell(row.cut) << "<td>"
         << xmlEscape(row.killIdsLost + " / " + row.cutIdsLost) << "</td><td>" << xmlEscape(row.bytesDropped)
         << "</td><td>" << xmlEscape(row.cut->plan.reason) << "</td></tr>\n";
  }
  html << "</table>\n";
  return html.str();
}

namespace {

int roundsOf(const std::vector<Result>& results) {
  // Starting from 1 gives an empty run one round, and leaves out the round column and the round in
  // the titles.
  int rounds = 1;
  for (const Result& r : results) rounds = std::max(rounds, r.plan.round);
  return rounds;
}

// The healthy runs, each linked to its section; a round column with several rounds.
std::string verdictTableHtml(const std::vector<Result>& results, int rounds) {
  std::ostringstream html;
  // The heading and the cells below depend on the same test of `rounds`; if only one of them
  // changed, the columns would shift against their titles.
  html << "<table><tr>" << (rounds > 1 ? "<th>round</th>" : "")
       << "<th>program</th><th>verdict</th><th>status</th><th>expected</th><th>time</th><th>evidence</th>"
       << "<th>client library</th></tr>\n";
  for (const Result& r : results) {
    const Plan& p = r.plan;
    // Runs from the other tables are left to the matrices and the power-loss section.
    if (!p.healthy()) continue;
    // The durations are cut to tenths of a second, not rounded: 12345 ms is divided to 123 and
    // shown as 12.3 s.
    html << "<tr class=\"" << rowClass(r) << "\">"
         << (rounds > 1 ? "<td>" + std::to_string(p.round) + "</td>" : "") << "<td><a href=\"#" << anchorOf(p) << "\">"
         << xmlEscape(p.program) << "</a></td><td>" << xmlEscape(r.judgedVerdict()) << "</td><td>" << statusCell(r)
         << "</td><td>" << xmlEscape(expectedText(p)) << (p.reason.empty() ? "" : " (" + xmlEscape(p.reason) + ")")
         << "</td><td>" << r.durationMs / 100 / 10.0 << " s</td><td>" << xmlEscape(r.evidence) << "</td><td>"
         << xmlEscape(r.library) << "</td></tr>\n";
  }
  html << "</table>\n";
  return html.str();
}

// The fault matrix and the nemesis matrix, each where the run has cells of it.
std::string matricesHtml(const std::vector<Result>& results) {
  std::ostringstream html;
  const auto cellsOf = [&](Table table) {
    std::vector<const Result*> cells;
    for (const Result& r : results) {
      // Programs that only feed the next one are left out, since their results are not judged. The
      // pointers refer into `results`, which outlives them here.
      if (r.plan.table == table && r.plan.judges) cells.push_back(&r);
    }
    return cells;
  };
  if (const auto cells = cellsOf(Table::kFaultCase); !cells.empty()) {
    html << "<h2>Fault matrix</h2>\n<table><tr><th>program</th><th>case</th><th>expected</th><th>because</th>"
         << "<th>result</th><th>verdict</th><th>status</th></tr>\n";
    for (const Result* r : cells) {
      const Plan& p = r->plan;
      // The program's name is not a link in this table, because hasSection gives these runs no
      // section to lead to.
      html << "<tr class=\"" << rowClass(*r) << "\"><td>" << xmlEscape(p.program) << "</td><td>"
           << xmlEscape(p.faultCase) << "</td><td>" << xmlEscape(expectedText(p)) << "</td><td>"
           << xmlEscape(p.reason) << "</td><td>" << resultText(*r) << "</td><td>" << xmlEscape(r->shownVerdict())
           << "</td><td>" << statusCell(*r) << "</td></tr>\n";
    }
    html << "</table>\n";
  }
  if (const auto cells = cellsOf(Table::kNemesis); !cells.empty()) {
    html << "<h2>Nemesis matrix</h2>\n<table><tr><th>program</th><th>nemesis</th><th>expected</th><th>because</th>"
         << "<th>result</th><th>verdict</th><th>status</th><th>proof</th></tr>\n";
    for (const Result* r : cells) {
      const Plan& p = r->plan;
      html << "<tr class=\"" << rowClass(*r) << "\"><td><a href=\"#" << anchorOf(p) << "\">" << xmlEscape(p.program)
           << "</a></td><td>" << xmlEscape(p.nemesis) << "</td><td>" << xmlEscape(cellExpectedText(p)) << "</td><td>"
           << xmlEscape(p.reason) << "</td><td>" << resultText(*r) << "</td><td>" << xmlEscape(r->judgedVerdict())
           << "</td><td>" << statusCell(*r) << "</td><td>"
           << xmlEscape(r->skipped() ? r->whyNot : r->proof + r->whyNotExercised()) << "</td></tr>\n";
    }
    html << "</table>\n";
  }
  return html.str();
}

// What the runner and the machine said of a run beyond its settings.
std::string runNotesHtml(const Result& r) {
  std::ostringstream html;
  // The settings above already hold the notes made before the program started.
  const std::string laterNotes = r.notes.substr(std::mismatch(r.notes.begin(), r.notes.end(), r.settings.begin(),
                                                              r.settings.end()).first - r.notes.begin());
  if (!laterNotes.empty() || r.notExercised()) {
    html << "<pre>" << xmlEscape(laterNotes + (r.notExercised() ? "NOT EXERCISED: " + r.whyNot + "\n" : ""))
         << "</pre>\n";
  }
  if (r.probe) html << "<p class=\"note\">latency probe: " << xmlEscape(r.evidence) << "</p>\n";
  if (r.machine) html << "<p class=\"note\">machine: " << xmlEscape(r.machine->line()) << "</p>\n";
  if (r.machineBusy()) html << "<p class=\"note\">MACHINE BUSY: " << xmlEscape(r.whyNot) << "</p>\n";
  if (r.busyReplays > 0) {
    html << "<p class=\"note\">played again " << r.busyReplays << " time" << (r.busyReplays == 1 ? "" : "s")
         << " after MACHINE BUSY:<br>" << xmlEscape(r.busyHistory) << "</p>\n";
  }
  // dataNote has already escaped the folder names, so its text goes in as it is, unlike the
  // library's.
  html << "<p class=\"note\">client library: " << xmlEscape(r.library) << "<br>" << dataNote(r) << "</p>\n";
  return html.str();
}

// The run's charts, with what their shading and lines mean where they have any.
std::string chartsHtml(const Result& r) {
  std::ostringstream html;
  const std::vector<Chart> charts = chartsWithMarks(r);
  for (const Chart& chart : charts) html << chartSvg(chart) << "\n";
  // The explanation comes once after all the charts of the run, and only if at least one is
  // shaded.
  if (std::any_of(charts.begin(), charts.end(), [](const Chart& c) { return !c.shaded.empty(); })) {
    html << "<p class=\"note\">Shaded: where the open-loop probe found the server stalled, its calls answered "
            "later than the stall threshold after they were due (the probe's own lateness is not shaded).</p>\n";
  }
  if (std::any_of(charts.begin(), charts.end(), [](const Chart& c) { return !c.marks.empty(); })) {
    html << "<p class=\"note\">Dashed red lines: each application of the nemesis, as its proof above times it."
            "</p>\n";
  }
  return html.str();
}

// The section of one run: its settings, notes, charts and folded output.
std::string runSectionHtml(const Result& r, int rounds) {
  const Plan& p = r.plan;
  std::string title = p.program;
  if (!p.nemesis.empty()) title += " under " + p.nemesis;
  if (p.table == Table::kPowerLossKill) title += " under the kill of the power-loss matrix";
  if (!p.faultCase.empty()) title += " (case " + p.faultCase + ")";
  // Later rounds name their number in every table, but round 1 is named only for healthy runs, and
  // only when there are several rounds to tell apart.
  if (p.round > 1 || (p.healthy() && rounds > 1)) title += ", round " + std::to_string(p.round);
  std::ostringstream html;
  // A skipped run has no settings, output or charts worth showing, so its section ends with the
  // reason. The id is still needed, since the tables link to the run whether it was played or not.
  if (r.skipped()) {
    html << "<h2 id=\"" << anchorOf(p) << "\">" << xmlEscape(title) << " — SKIPPED</h2>\n<p>" << xmlEscape(r.whyNot)
         << "</p>\n";
    return html.str();
  }
  // Everything taken from the run is escaped here, while runNotesHtml and chartsHtml return
  // finished HTML and are inserted unchanged. The output is folded because it can be far longer
  // than the rest of the section.
  html << "<h2 id=\"" << anchorOf(p) << "\">" << xmlEscape(title) << " — " << xmlEscape(r.shownVerdict())
       << "</h2>\n<p>" << xmlEscape(p.promise) << "</p>\n<pre>" << xmlEscape(r.settings) << "</pre>\n"
       << runNotesHtml(r) << chartsHtml(r) << "<details><summary>full output</summary><pre>" << xmlEscape(r.out)
       << (r.err.empty() ? "" : "\n--- standard error ---\n" + xmlEscape(r.err)) << "</pre></details>\n";
  return html.str();
}

}  // namespace

// `sections` must already be HTML: it is placed between the verdict table and the matrices without
// escaping. `mode` and `headline` are plain text and are escaped here.
std::string renderPage(const std::vector<Result>& results, const std::string& mode, const std::string& headline,
                       const std::string& sections) {
  const int rounds = roundsOf(results);
  std::ostringstream html;
  html << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
       << "<title>tarnwick suite run (" << xmlEscape(mode) << ")</title>\n<style>" << kStyle << "</style></head><body>\n"
       << "<h1>tarnwick suite run (" << xmlEscape(mode) << "): " << xmlEscape(headline) << "</h1>\n"
       << verdictTableHtml(results, rounds) << sections << matricesHtml(results);
  // Sections follow the order of `results`, so the caller's order is also that of the page.
  for (const Result& r : results) {
    if (hasSection(r.plan)) html << runSectionHtml(r, rounds);
  }
  html << "</body></html>\n";
  return html.str();
}

}  // namespace suite
