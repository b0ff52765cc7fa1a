// Shards of a list of runs.
#include "shard.h"

#include <stdexcept>

#include "plan.h"

namespace suite {

namespace {

// A whole number of at most four digits, or -1.
int wholeNumber(const std::string& text) {
  // The length limit keeps std::stoi within int range; signs and spaces are refused too, so -1 can
  // only mean failure.
  const bool digits = !text.empty() && text.size() <= 4 && text.find_first_not_of("0123456789") == std::string::npos;
  return digits ? std::stoi(text) : -1;
}

}  // namespace

Shard parseShard(const std::string& text) {
  const size_t slash = text.find('/');
  const int index = slash == std::string::npos ? -1 : wholeNumber(text.substr(0, slash));
  // Only the first slash splits, so "1/2/3" leaves "2/3" as the count, which is not a whole number
  // and is refused.
  const int count = slash == std::string::npos ? -1 : wholeNumber(text.substr(slash + 1));
  if (index < 0 || count < 0) {
    throw std::invalid_argument("--shard takes K/N, shard K (from 1) of N, such as 1/3, not '" + text + "'");
  }
  // Zero gets past the check above and is refused here; N is settled first because K's range
  // depends on it.
  if (count < 1 || count > kMostShards) {
    throw std::invalid_argument("--shard " + text + ": N, the number of shards, must be from 1 to " +
                                std::to_string(kMostShards));
  }
  if (index < 1 || index > count) {
    throw std::invalid_argument("--shard " + text + ": K counts the shards from 1 to N (" + std::to_string(count) +
                                "), so K must be from 1 to " + std::to_string(count));
  }
  return {index, count};
}

// Leading zeros are not kept: "01/03" parses to {1, 3} and prints as "1/3".
std::string shardText(const Shard& shard) { return std::to_string(shard.index) + "/" + std::to_string(shard.count); }

std::vector<int> shardPositions(int runs, const Shard& shard) {
  std::vector<int> positions;
  // Shard 2/3 of 8 runs gives 1, 4, 7. A count of 0 would never advance, so the shard must satisfy
  // parseShard's ranges.
  for (int at = shard.index - 1; at < runs; at += shard.count) positions.push_back(at);
  return positions;
}

std::string runKey(const Run& run) {
  return std::string(tableName(run.table)) + " " + folderName(run) + " round " + std::to_string(run.round) + " pair " +
         std::to_string(run.pair);
}

}  // namespace suite
