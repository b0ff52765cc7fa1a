// Sharding a list of runs across the parallel jobs of a CI system: shard K of
// N plays the runs at positions K-1, K-1+N, K-1+2N, ... of the list (K counted
// from 1), so that N jobs together play every run once, and the runs of a
// row and of a matrix spread over the jobs rather than fall to one of them.
//
// Pure functions over a list of runs.
#pragma once

#include <string>
#include <vector>

#include "run.h"

namespace suite {

struct Shard {
  int index = 1;  // K, from 1
  int count = 1;  // N
};

// The largest N --shard takes: far beyond any CI system's parallel jobs.
constexpr int kMostShards = 1000;

// "K/N" as --shard takes it: whole numbers, 1 <= K <= N <= kMostShards.
// Throws std::invalid_argument with a message that names the mistake.
Shard parseShard(const std::string& text);
// "2/3"
std::string shardText(const Shard& shard);

// The positions in a list of `runs` runs that `shard` plays, in list order
// (none when the list has fewer than K runs).
std::vector<int> shardPositions(int runs, const Shard& shard);

// One line that names a run of a list: its table, folder, round and pair
// ("fault integrity_check--lose-evicted round 1 pair 0"). Two lists with the
// same lines in the same order are the same list.
std::string runKey(const Run& run);

}  // namespace suite
