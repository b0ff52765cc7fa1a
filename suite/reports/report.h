// The run's reports, each read from one list of results: the verdict table
// (the healthy runs), the fault matrix and the nemesis matrix on the
// terminal, report.json and junit.xml in the results folder.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "plan.h"
#include "run.h"

namespace suite {

// The version of report.json this build writes (docs/report-json.md).
constexpr int kReportVersion = 2;

// The healthy runs, with a round column where there are several rounds.
std::string verdictTable(const std::vector<Result>& results);
// "FLAKY: ..." for each judging program whose healthy verdict changed over the rounds.
std::vector<std::string> flakyLines(const std::vector<Result>& results, int rounds);
// Runs about to be played, each with its expected verdicts and the reason.
std::string plansTable(const std::vector<Plan>& plans);
std::string faultMatrix(const std::vector<Result>& results);
// The nemesis cells' results, each followed by the proof of its nemesis.
std::string nemesisMatrix(const std::vector<Result>& results);
// One row of the power-loss matrix: a crash configuration, the judged
// program's result under the kill and under the power cut (either may be
// missing), the ids each lost ("-" when unknown) and the bytes the cut dropped.
struct PowerLossRow {
  std::string configuration;
  const Result* kill = nullptr;
  const Result* cut = nullptr;
  std::string killIdsLost = "-";
  std::string cutIdsLost = "-";
  std::string bytesDropped = "-";
};
// One row per power-loss pair of `results`, in pair order; the rows point into `results`.
std::vector<PowerLossRow> powerLossRows(const std::vector<Result>& results);
// The power-loss matrix on the terminal (the page draws the same rows).
std::string powerLossMatrix(const std::vector<Result>& results);
// "PASS (expected PASS)", with ", NOT as expected" where it was not.
std::string verdictAgainst(const Result& r);
// What a run was, beyond its entries, for report.json's readers (a comparison refuses or flags runs
// that differ in these).
// Which shard of which list a run played (--shard): what a merge of the shards checks.
struct ShardRecord {
  int index = 1;             // K, from 1
  int count = 1;             // N
  std::string list;          // the list's fingerprint: shards of one list have the same
  int runs = 0;              // how many runs the whole list has
  std::vector<int> played;   // the positions in the list of the runs it played to the end
  std::string runFolder;     // the run's folder as the shard wrote it, which its paths name
  bool operator==(const ShardRecord&) const = default;
};
struct RunDescription {
  bool quick = false;
  int repeat = 1;
  bool faultMatrix = false;
  bool nemesisMatrix = false;
  bool powerLossMatrix = false;
  std::string targetFile;    // the target file read, "" for none
  std::string targetDigest;  // of the target file's text: another digest, another configuration
  std::optional<ShardRecord> shard;     // a shard's run: which one
  std::vector<std::string> mergedFrom;  // a merged run: the shards' run folders, as given
};
// The run as its heading names it: "refserver, quick + fault matrix".
std::string modeText(const std::string& target, const RunDescription& run);
std::string jsonReport(const std::vector<Result>& results, const std::string& mode, const std::string& target,
                       const RunDescription& run = {});
// One entry of report.json's "programs", and back: everything of the result
// but its output (the .out and .err files of its folder hold that). Reading
// throws nlohmann::json::exception naming the missing or mistyped field, or
// std::invalid_argument for an unknown table or direction.
nlohmann::json resultJson(const Result& result);
Result resultFromJson(const nlohmann::json& entry);
// FNV-1a 64 of `text` in hex: stable across builds, to tell one file's text from another's.
std::string textDigest(const std::string& text);
// expectedText, marked " (target)" for a nemesis cell whose expectation is the target's own.
std::string cellExpectedText(const Plan& plan);
// caught / MISSED for a case that must fail, as expected / NOT AS EXPECTED otherwise, SKIPPED,
// or "not exercised" for a nemesis that did not happen.
std::string resultText(const Result& result);
std::string junitReport(const std::vector<Result>& results, const std::string& suiteName);
// Every result as expected, skipped ones aside; and whether none was skipped.
bool allAsExpected(const std::vector<Result>& results);
bool allRan(const std::vector<Result>& results);
// Text made safe for XML character data and attributes.
std::string xmlEscape(const std::string& text);
// `text` padded with spaces to `width` characters, with at least one space after it: a
// table's column. Counts characters, not bytes (the em dash and "±" are several bytes in UTF-8).
std::string padded(const std::string& text, size_t width);
// The width of a table's column that holds each of `texts` with a space after it: `least`
// (what its header and usual entries were laid out for), or wider where one would not fit.
size_t columnWidth(size_t least, const std::vector<std::string>& texts);

}  // namespace suite
