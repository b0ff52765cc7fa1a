// The shards of a list and their merge. A run played with --shard records in
// its report.json which shard of which list it played (ShardRecord: the
// list's fingerprint, K of N, the runs it played to the end). A merge reads
// the shards' results back from their report.json, refuses shards that do
// not make one whole list, and gives the list's results in list order, moved
// under the merged run's folder: every report is then written from them as a
// run that played the whole list writes its own.
//
// Pure functions, apart from loadShard (reads a folder) and mergeShards
// (copies the shards' folders).
#pragma once

#include <string>
#include <vector>

#include "compare.h"
#include "report.h"
#include "run.h"

namespace suite {

// The fingerprint of a list: the target (name, file digest, quick or full)
// and each run's key in order, with the caps and arguments its row plays in
// that mode. Shards of one list share it; another selection of programs,
// other matrices, rounds, target file, mode or table give another.
std::string listFingerprint(const std::vector<Run>& runs, const std::string& target, const RunDescription& run);

// A shard's run as its report.json tells it; its results' output is not read yet.
struct ShardRun {
  std::string dir;  // the run folder, as given
  std::string target;
  std::string mode;
  RunDescription description;  // with its shard
  std::vector<Result> results;
};

// `dir`/report.json of a shard's run. Throws ReportError naming the folder:
// no run folder, no report.json, a newer report than this build reads, a
// run played without --shard, or an entry that cannot be read or whose
// asExpected its own verdict and expectation do not give.
ShardRun loadShard(const std::string& dir);

// Why `shards` do not make one whole list, the first reason found; "" when
// they do: shards of other lists (or of other splits of one), a shard given
// twice, a shard missing, or one that did not play all its runs.
std::string mergeRefusal(const std::vector<ShardRun>& shards);

// What a merge gives: the whole list's results, in list order.
struct MergedRun {
  std::string target;
  RunDescription description;  // the shards' own, with mergedFrom in place of the shard
  std::vector<Result> results;
};

// Copies each shard's folder (its runs' output, server logs, kept data; not
// its reports) into `runDir`, which exists, and gives the results with every
// path under a shard's folder named under `runDir` and their output read
// from there. For shards that mergeRefusal accepts; throws
// std::filesystem::filesystem_error where a copy fails.
MergedRun mergeShards(const std::vector<ShardRun>& shards, const std::string& runDir);

}  // namespace suite
