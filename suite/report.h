// The run's reports: the verdict table on the terminal, report.json and
// junit.xml in the results folder, and the fault matrix.
#pragma once

#include <string>
#include <vector>

#include "scenarios.h"

namespace suite {

std::string verdictTable(const std::vector<Outcome>& outcomes);
// The cases about to run, each with its expected verdicts and the reason.
std::string casesTable(const std::vector<Outcome>& planned);
std::string faultMatrix(const std::vector<Outcome>& outcomes);
// The nemesis cells' results, each followed by the proof of its nemesis.
std::string nemesisMatrix(const std::vector<Outcome>& outcomes);
// What a run was, beyond its entries, for report.json's readers (a comparison refuses or flags runs
// that differ in these).
struct RunDescription {
  bool quick = false;
  int repeat = 1;
  bool faultMatrix = false;
  bool nemesisMatrix = false;
  std::string targetFile;    // the target file read, "" for none
  std::string targetDigest;  // of the target file's text: another digest, another configuration
};
std::string jsonReport(const std::vector<Outcome>& outcomes, const std::string& mode, const std::string& target,
                       const RunDescription& run = {});
// FNV-1a 64 of `text` in hex: stable across builds, to tell one file's text from another's.
std::string textDigest(const std::string& text);
// "PASS", "FAIL|PARTIAL", ...; "-" when nothing can be as expected.
std::string expectedText(const Outcome& o);
// The same, marked " (target)" for a nemesis cell whose expectation is the target's own.
std::string cellExpectedText(const Outcome& o);
// caught / MISSED for a case that must fail, as expected / NOT AS EXPECTED otherwise, SKIPPED,
// or "not exercised" for a nemesis that did not happen.
std::string resultText(const Outcome& o);
std::string junitReport(const std::vector<Outcome>& outcomes, const std::string& suiteName);
// Text made safe for XML character data and attributes.
std::string xmlEscape(const std::string& text);

}  // namespace suite
