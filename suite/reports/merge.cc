// Reading shards back, checking that they make one list, and merging them.
#include "merge.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "process.h"
#include "shard.h"

namespace suite {

namespace {

// Every occurrence of the folder `from` (itself, or a path under it) in `text`, named under `to`.
std::string moved(std::string text, const std::string& from, const std::string& to) {
  // An empty folder would be found at every position, so the loop below would never come to an
  // end.
  if (from.empty()) return text;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    const size_t end = at + from.size();
    // A match counts only if the name ends there: at the end of the text, or before a slash,
    // space, line break, comma or closing bracket. With `from` as /r/s1, "/r/s1/log" is renamed
    // while "/r/s12/log" stays as it is.
    if (end < text.size() && text[end] != '/' && text[end] != ' ' && text[end] != '\n' && text[end] != ',' &&
        text[end] != ')') {
      at = end;  // another folder whose name begins alike
      continue;
    }
    text.replace(at, from.size(), to);
    // The search goes on after the new name. With /r moved to /r/all, starting again at the same
    // place would find /r inside the replacement and rename it without end.
    at += to.size();
  }
  return text;
}

std::string positionsText(const std::vector<int>& positions) {
  std::string text;
  // Positions are counted from 0 in the records and from 1 in messages, so {0, 3} reads "1, 4".
  for (int p : positions) text += (text.empty() ? "" : ", ") + std::to_string(p + 1);
  return text.empty() ? "none" : text;
}

std::string runsText(int runs) { return std::to_string(runs) + (runs == 1 ? " run" : " runs"); }

ShardRecord shardFromJson(const nlohmann::json& j) {
  // at() throws on a field that is absent, and get() on one of the wrong type. loadShard catches
  // both and names the file and the field, so no default is ever filled in here.
  ShardRecord s;
  s.index = j.at("index").get<int>();
  s.count = j.at("count").get<int>();
  s.list = j.at("list").get<std::string>();
  s.runs = j.at("runs").get<int>();
  s.played = j.at("played").get<std::vector<int>>();
  s.runFolder = j.at("runFolder").get<std::string>();
  return s;
}

}  // namespace

std::string listFingerprint(const std::vector<Run>& runs, const std::string& target, const RunDescription& run) {
  // The mode is part of the text, so a quick and a full run of the same selection never pass for
  // shards of one list.
  std::string text = "target " + target + " " + run.targetDigest + (run.quick ? " quick\n" : " full\n");
  // With each run, what its row plays in this mode: another build's arguments or caps make another list.
  for (const Run& r : runs) {
    const Scenario& row = *r.scenario;
    text += runKey(r) + " caps " +
            std::to_string(run.quick ? row.quickServerCapMb : row.serverCapMb) + "/" +
            std::to_string(run.quick ? row.quickFollowerCapMb : row.followerCapMb) + " args";
    for (const std::string& arg : run.quick ? row.quickArgs : row.args) text += " " + arg;
    text += "\n";
  }
  // Only equality of the digests matters to mergeRefusal. Any change to the text built above, even
  // to its spacing, gives every list a new fingerprint, and shards played before the change no
  // longer merge with those played after it.
  return textDigest(text);
}

ShardRun loadShard(const std::string& dir) {
  const nlohmann::json report = readReportJson(dir);
  const std::string path = (std::filesystem::path(dir) / "report.json").string();
  RunReport parsed;
  try {
    // parseReport goes first and its values are used below. Its errors do not carry the path of
    // the report, so it is put in front here.
    parsed = parseReport(report, dir);
  } catch (const ReportError& e) {
    throw ReportError(path + ": " + e.what());
  }
  // This is checked before the fields are read, so that an ordinary run's folder gets a plain
  // explanation and not a complaint about a field.
  if (!report.contains("shard")) {
    throw ReportError(dir + " is not a shard: its run was played without --shard (" + parsed.mode + ")");
  }
  ShardRun shard;
  shard.dir = dir;
  shard.target = parsed.target;
  shard.mode = parsed.mode;
  RunDescription& d = shard.description;
  d.quick = parsed.quick;
  d.repeat = parsed.repeat;
  d.targetFile = parsed.targetFile;
  d.targetDigest = parsed.targetDigest;
  // Kept up to date as the reading goes on, so that the handler below can say where it stopped,
  // for example "programs[4]" for the fifth result.
  std::string field = "shard";
  try {
    d.shard = shardFromJson(report.at("shard"));
    field = "faultMatrix";
    d.faultMatrix = report.at("faultMatrix").get<bool>();
    d.nemesisMatrix = report.at("nemesisMatrix").get<bool>();
    d.powerLossMatrix = report.at("powerLossMatrix").get<bool>();
    const nlohmann::json& programs = report.at("programs");
    for (size_t i = 0; i < programs.size(); ++i) {
      field = "programs[" + std::to_string(i) + "]";
      Result r = resultFromJson(programs[i]);
      // The verdict, status and expectation read back must give what the run said of them.
      if (r.asExpected() != programs[i].at("asExpected").get<bool>()) {
        throw ReportError("its asExpected is not what its verdict, status and expectation give (edited, or "
                          "written by another build)");
      }
      shard.results.push_back(std::move(r));
    }
  } catch (const std::exception& e) {
    // This also catches the ReportError thrown just above for a differing asExpected, which
    // thereby gains the path and the entry's number.
    throw ReportError(path + ": field '" + field + "': " + e.what());
  }
  return shard;
}

std::string mergeRefusal(const std::vector<ShardRun>& shards) {
  if (shards.empty()) return "--merge needs the run folders of a list's shards";
  const ShardRun& first = shards.front();
  // Every ShardRun passed in must have its shard set, as loadShard leaves it; it is dereferenced
  // here and in the loops below without a test.
  const ShardRecord& one = *first.description.shard;
  std::map<int, const ShardRun*> byIndex;
  for (const ShardRun& s : shards) {
    const ShardRecord& r = *s.description.shard;
    // Fingerprints are compared before anything else, since an index or a count means nothing
    // between shards of different lists. Comparing each with the first is enough, as equality
    // carries over to the rest.
    if (r.list != one.list) {
      return s.dir + " is a shard of another list than " + first.dir + " (" + s.mode + ", " + runsText(r.runs) +
             ", list " + r.list + "; against " + first.mode + ", " + runsText(one.runs) + ", list " + one.list +
             "): shards to merge are played with the same target, options and build";
    }
    if (r.count != one.count) {
      return s.dir + " is shard " + shardText({r.index, r.count}) + " and " + first.dir + " shard " +
             shardText({one.index, one.count}) + ": the list was split in two ways";
    }
    // emplace leaves an entry that is already there untouched, so `at` still points to the earlier
    // shard and the message can name both folders.
    if (const auto [at, inserted] = byIndex.emplace(r.index, &s); !inserted) {
      return "shard " + shardText({r.index, r.count}) + " is given twice: " + at->second->dir + " and " + s.dir;
    }
  }
  std::vector<std::string> missing;
  // Indexes run from 1 to the count. With a count of 3 and shards 1 and 3 given, shard 2 is the
  // one reported missing.
  for (int k = 1; k <= one.count; ++k) {
    if (!byIndex.count(k)) missing.push_back(shardText({k, one.count}));
  }
  if (!missing.empty()) {
    std::string list;
    for (const std::string& m : missing) list += (list.empty() ? "" : ", ") + m;
    return (missing.size() == 1 ? "shard " + list + " of the list is missing"
                                : "shards " + list + " of the list are missing") +
           ": a merge needs all " + std::to_string(one.count);
  }
  for (const auto& [k, s] : byIndex) {
    const ShardRecord& r = *s->description.shard;
    // What the shard should have played is computed again from its index, its count and the length
    // of the list. The comparison covers order as well as content, so a shorter `played` means
    // that the run ended before its share was done.
    const std::vector<int> due = shardPositions(r.runs, {r.index, r.count});
    if (r.played != due) {
      return s->dir + " (shard " + shardText({r.index, r.count}) + ") played runs " + positionsText(r.played) +
             " of the list where it plays " + positionsText(due) + ": it stopped early; play it again";
    }
    for (const Result& result : s->results) {
      // A result outside the shard's share would stand beside another shard's result for the same
      // run, and the merged list would hold that run twice.
      if (!std::count(due.begin(), due.end(), result.plan.run)) {
        return s->dir + " (shard " + shardText({r.index, r.count}) + ") holds a result of run " +
               std::to_string(result.plan.run + 1) + ", which is not one of its runs";
      }
    }
  }
  return "";
}

MergedRun mergeShards(const std::vector<ShardRun>& shards, const std::string& runDir) {
  // These are left behind because each shard has files of the same names, and they describe only
  // its own part of the list.
  const std::set<std::string> reports = {"report.json", "junit.xml", "report.html"};
  MergedRun merged;
  // The first shard can speak for all of them: mergeRefusal has found one fingerprint, and that
  // covers the target and the mode.
  merged.target = shards.front().target;
  merged.description = shards.front().description;
  merged.description.shard.reset();
  for (const ShardRun& shard : shards) {
    merged.description.mergedFrom.push_back(shard.dir);
    for (const auto& entry : std::filesystem::directory_iterator(shard.dir)) {
      if (reports.count(entry.path().filename().string())) continue;
      // No overwrite option is given, so a file that two shards both hold at the same path makes
      // the copy throw instead of one replacing the other. Symbolic links are copied as links and
      // not followed.
      std::filesystem::copy(entry.path(), std::filesystem::path(runDir) / entry.path().filename(),
                            std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
    }
    // The paths in the results begin with the folder the shard recorded when it ran, which need
    // not be how `dir` names it now, for example after the folder was brought over from another
    // machine.
    const std::string& from = shard.description.shard->runFolder;
    for (Result r : shard.results) {
      // The folder has to be renamed before the output is looked for below, so that the files are
      // read from the copy under `runDir`.
      r.folder = moved(r.folder, from, runDir);
      for (std::string& kept : r.keptData) kept = moved(kept, from, runDir);
      r.notes = moved(r.notes, from, runDir);
      r.settings = moved(r.settings, from, runDir);
      r.busyHistory = moved(r.busyHistory, from, runDir);
      r.whyNot = moved(r.whyNot, from, runDir);
      // The player keeps a program's output as PROGRAM.out and PROGRAM.err in its run's folder.
      std::error_code ec;
      const std::string output = r.folder + "/" + r.plan.program;
      // The error_code form of exists() does not throw, and a result without a folder or without
      // an output file simply keeps `out` and `err` as they were.
      if (!r.folder.empty() && std::filesystem::exists(output + ".out", ec)) r.out = readFileText(output + ".out");
      if (!r.folder.empty() && std::filesystem::exists(output + ".err", ec)) r.err = readFileText(output + ".err");
      merged.results.push_back(std::move(r));
    }
  }
  // Results of one run share its position, so the sort must be stable to keep the programs of a
  // run in the order they were played.
  std::stable_sort(merged.results.begin(), merged.results.end(),
                   [](const Result& a, const Result& b) { return a.plan.run < b.plan.run; });
  return merged;
}

}  // namespace suite
