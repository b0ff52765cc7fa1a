// Rendering of the verdict table, the fault matrix, the JSON and JUnit reports.
#include "report.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include <nlohmann/json.hpp>

#include "compare.h"

namespace suite {

namespace {

// Pads to a table column: "program" at width 33 gets 26 spaces. Text that already fills or exceeds
// the width gets one space instead, so neighbouring cells never touch, and the unsigned
// subtraction below cannot wrap.
std::string padded(const std::string& text, size_t width) {
  // Width counts characters, not bytes: the em dash is three bytes wide in UTF-8.
  size_t characters = 0;
  // Counts every byte except UTF-8 continuation bytes (10xxxxxx), so the em dash, E2 80 94, adds
  // one.
  for (unsigned char c : text) characters += (c & 0xC0) != 0x80;
  return characters >= width ? text + " " : text + std::string(width - characters, ' ');
}

// The expected exit statuses as numbers, such as "0|3", for the narrow column of verdictTable;
// expectedText gives the same expectation as verdict names.
std::string statusesText(const Outcome& o) {
  if (o.expected.empty()) return "-";
  std::string text;
  for (int s : o.expectedStatuses()) text += (text.empty() ? "" : "|") + std::to_string(s);
  return text;
}

// Footnote for the mark that cellExpectedText adds; the tables that use that function print it
// once, below their rows.
const char* const kTargetExpectationNote =
    "(target): the target file's own expectation of this cell, in place of the table's (its reason says why)\n";

// One decimal, rounded by printf: 1234 ms gives "1.2s".
std::string seconds(int64_t ms) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.1fs", static_cast<double>(ms) / 1000.0);
  return buffer;
}

// Starts from an explicit array so that no marks give [] rather than null. Times lose their
// fraction: 1503.9 becomes 1503.
nlohmann::json marksJson(const std::vector<Mark>& marks) {
  nlohmann::json list = nlohmann::json::array();
  for (const Mark& mark : marks) list.push_back({{"atMs", static_cast<int64_t>(mark.atMs)}, {"label", mark.label}});
  return list;
}

nlohmann::json figuresJson(const std::vector<Figure>& figures) {
  nlohmann::json list = nlohmann::json::array();
  for (const Figure& f : figures) {
    list.push_back({{"name", f.name}, {"value", f.value}, {"unit", f.unit}, {"better", betterName(f.better)}});
  }
  return list;
}

}  // namespace

// Verdict names joined with "|", or "-" where the outcome carries no expectation.
std::string expectedText(const Outcome& o) {
  if (o.expected.empty()) return "-";
  std::string text;
  for (const auto& e : o.expected) text += (text.empty() ? "" : "|") + e.verdict;
  return text;
}

std::string cellExpectedText(const Outcome& o) {
  return expectedText(o) + (o.expectationOfTarget ? " (target)" : "");
}

// The order of the checks matters: a skipped or unexercised case has no result to judge, so it
// returns before asExpected() is asked.
std::string resultText(const Outcome& o) {
  if (!o.skipped.empty()) return "SKIPPED";
  if (!o.notExercised.empty()) return "not exercised";
  // True when no accepted verdict has status 0, that is, when the program was meant to report a
  // failure. Accepting only status 1 gives "caught" or "MISSED"; accepting 0 as well as 1 gives
  // "as expected" or "NOT AS EXPECTED". An empty list also counts as true here.
  const bool caught = std::none_of(o.expected.begin(), o.expected.end(), [](const VerdictStatus& e) {
    return e.status == 0;
  });
  if (caught) return o.asExpected() ? "caught" : "MISSED";
  return o.asExpected() ? "as expected" : "NOT AS EXPECTED";
}

// One row per outcome, in the order given. The widths in the header and in both kinds of row must
// change together, or the columns drift apart.
std::string verdictTable(const std::vector<Outcome>& outcomes) {
  std::ostringstream table;
  table << padded("program", 33) << padded("verdict", 13) << padded("status", 8) << padded("expected", 10)
        << padded("time", 9) << "evidence\n";
  for (const Outcome& o : outcomes) {
    // A skipped program has no verdict, status or time, so those cells are fixed text and the
    // reason takes the place of the evidence. Leaving the loop early also keeps the NOT AS
    // EXPECTED marker off the row.
    if (!o.skipped.empty()) {
      table << padded(o.program, 33) << padded("SKIPPED", 13) << padded("-", 8) << padded(statusesText(o), 10)
            << padded("-", 9) << o.skipped << "\n";
      continue;
    }
    table << padded(o.program, 33) << padded(o.verdict, 13) << padded(std::to_string(o.status), 8)
          << padded(statusesText(o), 10) << padded(seconds(o.durationMs), 9) << o.evidence
          << (o.asExpected() ? "" : "   <-- NOT AS EXPECTED") << "\n";
  }
  return table.str();
}

// Lists what a run would check, from the planned outcomes alone; no result field is read.
std::string casesTable(const std::vector<Outcome>& planned) {
  std::ostringstream table;
  table << padded("program", 33) << padded("case", 28) << padded("expected", 20) << "because\n";
  for (const Outcome& o : planned) {
    if (!o.judges) continue;
    // A fault takes precedence over a nemesis; with neither, the program runs against a healthy
    // server.
    const std::string kase = !o.fault.empty() ? o.fault : !o.nemesis.empty() ? o.nemesis : "(healthy)";
    table << padded(o.program, 33) << padded(kase, 28) << padded(cellExpectedText(o), 20) << o.reason << "\n";
  }
  if (std::any_of(planned.begin(), planned.end(), [](const Outcome& o) { return o.expectationOfTarget; })) {
    table << kTargetExpectationNote;
  }
  return table.str();
}

// Only judging outcomes with an injected fault get a row. For a skipped one the last column holds
// the reason instead of a status number.
std::string faultMatrix(const std::vector<Outcome>& outcomes) {
  std::ostringstream table;
  table << padded("program", 33) << padded("case", 28) << padded("expected", 20) << padded("result", 17)
        << padded("verdict", 13) << "status\n";
  for (const Outcome& o : outcomes) {
    if (o.fault.empty() || !o.judges) continue;
    table << padded(o.program, 33) << padded(o.fault, 28) << padded(expectedText(o), 20)
          << padded(resultText(o), 17) << padded(o.verdict, 13) << (o.skipped.empty() ? std::to_string(o.status) : o.skipped)
          << "\n";
  }
  return table.str();
}

std::string nemesisMatrix(const std::vector<Outcome>& outcomes) {
  std::ostringstream table;
  table << padded("program", 33) << padded("nemesis", 28) << padded("expected", 20) << padded("result", 17)
        << padded("verdict", 15) << "status\n";
  for (const Outcome& o : outcomes) {
    if (o.nemesis.empty() || !o.judges) continue;
    table << padded(o.program, 33) << padded(o.nemesis, 28) << padded(cellExpectedText(o), 20)
          << padded(resultText(o), 17) << padded(o.verdict, 15)
          << (o.skipped.empty() ? std::to_string(o.status) : o.skipped) << "\n";
    // Splits the proof into indented lines under its row; an empty proof prints none. The NOT
    // EXERCISED text is appended directly, so it gets a line of its own only when the proof ends
    // with a newline.
    std::istringstream proof(o.nemesisProof + (o.notExercised.empty() ? "" : "NOT EXERCISED: " + o.notExercised));
    for (std::string line; std::getline(proof, line);) table << "    proof: " << line << "\n";
  }
  if (std::any_of(outcomes.begin(), outcomes.end(), [](const Outcome& o) { return o.expectationOfTarget; })) {
    table << kTargetExpectationNote;
  }
  return table.str();
}

// Folds each byte in by xor and then a multiplication that wraps modulo 2^64, so the order of
// bytes counts. The result is always 16 hex digits, zero-padded. Changing either constant changes
// every digest, and earlier reports no longer compare.
std::string textDigest(const std::string& text) {
  uint64_t hash = 1469598103934665603ull;
  // Unsigned on purpose: where char is signed, a byte above 0x7F would sign-extend and flip the
  // upper bits of the hash.
  for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ull;
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "%016llx", static_cast<unsigned long long>(hash));
  return buffer;
}

std::string jsonReport(const std::vector<Outcome>& outcomes, const std::string& mode, const std::string& target,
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
                           {"programs", nlohmann::json::array()}};
  bool allExpected = true, allRan = true;
  for (const Outcome& o : outcomes) {
    // A skip does not count against expectations here, only against allRan. Since allAsExpected
    // needs both flags, one skipped program still makes it false.
    allExpected = allExpected && (o.asExpected() || !o.skipped.empty());
    allRan = allRan && o.skipped.empty();
    nlohmann::json verdicts = nlohmann::json::array();
    for (const auto& e : o.expected) verdicts.push_back(e.verdict);
    // expectationFrom is filled only for nemesis cases and stays "" elsewhere. The raw stdout and
    // stderr are left out.
    report["programs"].push_back({{"program", o.program},
                                  {"promise", o.promise},
                                  {"fault", o.fault},
                                  {"reason", o.reason},
                                  {"verdict", o.verdict},
                                  {"status", o.status},
                                  {"expected", o.expectedStatuses()},
                                  {"expectedVerdicts", verdicts},
                                  {"asExpected", o.asExpected()},
                                  {"skipped", o.skipped},
                                  {"durationMs", o.durationMs},
                                  {"evidence", o.evidence},
                                  {"clientLibrary", o.library},
                                  {"keptData", o.keptData},
                                  {"dataRemoved", o.dataRemoved},
                                  {"notes", o.notes},
                                  {"nemesis", o.nemesis},
                                  {"expectationFrom", o.nemesis.empty()          ? ""
                                                      : o.expectationOfTarget ? "target"
                                                                              : "table"},
                                  {"nemesisProof", o.nemesisProof},
                                  {"notExercised", o.notExercised},
                                  {"marks", marksJson(o.marks)},
                                  {"folder", o.folder},
                                  {"round", o.round},
                                  {"figures", figuresJson(o.figures)}});
  }
  report["allAsExpected"] = allExpected && allRan;
  report["allRan"] = allRan;
  // Text taken from programs may hold invalid UTF-8, on which dump() throws by default; the
  // replace handler writes U+FFFD instead, so one bad byte cannot lose the whole report.
  return report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// Works in a single pass, so the ampersands it writes are not escaped again: "a<b" becomes
// "a&lt;b". Apostrophes stay as they are, which suits only double-quoted attributes.
std::string xmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // With a signed char, UTF-8 bytes would be negative, pass the c < 0x20 test and turn into "?".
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

std::string junitReport(const std::vector<Outcome>& outcomes, const std::string& suiteName) {
  size_t failures = 0, skipped = 0;
  int64_t totalMs = 0;
  // The totals go into the opening testsuite tag, so they are counted before any case is written.
  for (const Outcome& o : outcomes) {
    skipped += !o.skipped.empty();
    // A skipped outcome is never also a failure, matching the order of the branches below.
    failures += !o.asExpected() && o.skipped.empty();
    totalMs += o.durationMs;
  }
  std::ostringstream xml;
  xml << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<testsuites>\n<testsuite name=\"" << xmlEscape(suiteName) << "\" tests=\"" << outcomes.size()
      << "\" failures=\"" << failures << "\" skipped=\"" << skipped << "\" time=\"" << static_cast<double>(totalMs) / 1000.0 << "\">\n";
  for (const Outcome& o : outcomes) {
    const std::string name = o.fault.empty() ? o.program : o.program + " [fault " + o.fault + "]";
    xml << "  <testcase classname=\"tarnwick.suite\" name=\"" << xmlEscape(name) << "\" time=\""
        << static_cast<double>(o.durationMs) / 1000.0 << "\">\n";
    if (!o.skipped.empty()) {
      xml << "    <skipped message=\"" << xmlEscape(o.skipped) << "\"/>\n";
    } else if (!o.asExpected()) {
      // The failure body carries the notes and both output streams, so a CI page shows them
      // without the run's folder.
      xml << "    <failure message=\"" << xmlEscape(o.program + " ended with status " + std::to_string(o.status) +
                                                   " (verdict " + o.verdict + ")")
          << "\">" << xmlEscape(o.notes + "\n--- stdout ---\n" + o.out + "\n--- stderr ---\n" + o.err)
          << "</failure>\n";
    }
    xml << "    <system-out>" << xmlEscape(o.evidence) << "</system-out>\n  </testcase>\n";
  }
  xml << "</testsuite>\n</testsuites>\n";
  return xml.str();
}

}  // namespace suite
