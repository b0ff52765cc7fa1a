// The phases several programs share: reading a written document back and
// comparing it, the tallies and progress line of a verification pass, and
// waiting for a follower to catch up. Where the programs differ (what counts
// as a match, how long a wait is), each passes its own meaning in.
//
// Stateless functions and plain values; a Client passed in is used by the
// calling thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness.h"

namespace harness {

// What reading one written document back found.
enum class ReadBack { kMatched, kMismatched, kNotFound, kReadError };

struct ReadBackResult {
  ReadBack outcome = ReadBack::kNotFound;
  std::optional<nlohmann::json> document;  // what the server returned
  std::string error;                       // the failure's text, for kReadError
};

// Reads `id` of `collection` back and holds the document against
// `matches(document)`, the program's own comparison. A failed call, and a
// comparison that throws std::exception, are kReadError.
template <typename Matches>
ReadBackResult readBack(Client& client, const std::string& collection, const std::string& id, Matches matches) {
  ReadBackResult result;
  try {
    result.document = client.get(collection, id);
    if (!result.document) return result;
    result.outcome = matches(*result.document) ? ReadBack::kMatched : ReadBack::kMismatched;
  } catch (const std::exception& e) {
    result.outcome = ReadBack::kReadError;
    result.error = e.what();
  }
  return result;
}

// Whether the server returns the document; a failed call counts as absent.
inline bool isPresent(Client& client, const std::string& collection, const std::string& id) {
  return readBack(client, collection, id, [](const nlohmann::json&) { return true; }).outcome == ReadBack::kMatched;
}

// An object whose "content" is the text `expected`; content of another type is
// simply different.
inline bool contentEquals(const nlohmann::json& document, const std::string& expected) {
  return document.is_object() && document.contains("content") && document["content"].is_string() &&
         document["content"].get_ref<const std::string&>() == expected;
}

// The same, reading "content" as text: one of another type throws
// (nlohmann::json::type_error), which readBack counts as a read error.
inline bool contentTextEquals(const nlohmann::json& document, const std::string& expected) {
  return document.is_object() && document.contains("content") &&
         document["content"].get_ref<const std::string&>() == expected;
}

// The tallies of a verification pass, with the first ten ids of each loss in
// the order read.
struct Verification {
  static constexpr size_t kIdsKept = 10;

  uint64_t matched = 0;
  uint64_t mismatched = 0;
  uint64_t notFound = 0;
  uint64_t readErrors = 0;
  std::vector<std::string> firstMismatched;
  std::vector<std::string> firstNotFound;

  void count(ReadBack outcome, const std::string& id) {
    switch (outcome) {
      case ReadBack::kMatched:
        ++matched;
        break;
      case ReadBack::kMismatched:
        ++mismatched;
        if (firstMismatched.size() < kIdsKept) firstMismatched.push_back(id);
        break;
      case ReadBack::kNotFound:
        ++notFound;
        if (firstNotFound.size() < kIdsKept) firstNotFound.push_back(id);
        break;
      case ReadBack::kReadError:
        ++readErrors;
        break;
    }
  }

  // "  [t=<ms>ms] verified=<position>/<total> matched=... mismatch=...
  // not-found=... errors=...", the milliseconds and the position right-aligned
  // in the given widths.
  std::string progressLine(int64_t ms, int msWidth, int64_t position, int positionWidth, int64_t total) const {
    return "  [t=" + rightAligned(ms, msWidth) + "ms] verified=" + rightAligned(position, positionWidth) + "/" +
           std::to_string(total) + " matched=" + std::to_string(matched) + " mismatch=" + std::to_string(mismatched) +
           " not-found=" + std::to_string(notFound) + " errors=" + std::to_string(readErrors) + "\n";
  }
};

constexpr int64_t kFollowerPollMs = 200;

// How long a program waits for its follower. replication_check counts polls:
// its limit of W seconds allows W x 5 polls 200 ms apart, however long their
// reads take. multi_project_replication_check reads the clock: a poll may
// start while the whole seconds elapsed do not exceed its W.
class FollowerWait {
 public:
  static FollowerWait polls(int64_t count) { return FollowerWait(true, count); }
  static FollowerWait seconds(int64_t limit) { return FollowerWait(false, limit); }

  bool allowsPoll(int64_t pollsDone, SteadyTime start) const {
    return countsPolls_ ? pollsDone < limit_ : elapsedMs(start) / 1000 <= limit_;
  }

 private:
  FollowerWait(bool countsPolls, int64_t limit) : countsPolls_(countsPolls), limit_(limit) {}
  bool countsPolls_;
  int64_t limit_;  // polls, or whole seconds
};

// Polls every 200 ms until `poll(start)` reports the follower caught up or
// `wait` allows no further poll; whether it caught up. `start` is when the
// wait began, for the poll's own times.
template <typename Poll>
bool waitForFollower(const FollowerWait& wait, Poll poll) {
  const SteadyTime start = now();
  for (int64_t done = 0; wait.allowsPoll(done, start); ++done) {
    if (poll(start)) return true;
    pauseMs(kFollowerPollMs);
  }
  return false;
}

}  // namespace harness
