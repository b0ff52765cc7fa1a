// The shape every load-test program shares, without the client: the fixed
// addresses of the servers it loads, the banner that opens a run, the 500 ms
// sampler that reports while a phase runs, and the criteria block and verdict
// line that end it with the exit status. A program keeps only its own words
// and numbers; the layout of those blocks is written here once.
//
// The functions are thread-safe; a Criteria is a plain value its owner fills.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "common.h"

namespace harness {

// The programs always talk to a server (or leader) on 9005 and a follower on
// 9006 of this host; a server elsewhere is reached through a forwarded port.
constexpr int kServerPort = 9005;
constexpr int kFollowerPort = 9006;
inline const std::string kServerAddress = "localhost:" + std::to_string(kServerPort);
inline const std::string kFollowerAddress = "localhost:" + std::to_string(kFollowerPort);

// One "Label:" and its value in a banner.
using Setting = std::pair<std::string, std::string>;

// "=== <title> ===", then one line a setting with the values starting in
// column `valueColumn` (a longer label keeps one space), then a blank line.
inline void printBanner(const std::string& title, size_t valueColumn, std::initializer_list<Setting> settings) {
  std::string text = "=== " + title + " ===\n";
  for (const auto& [label, value] : settings) {
    const std::string head = label + ":";
    text += head + std::string(head.size() < valueColumn ? valueColumn - head.size() : 1, ' ') + value + "\n";
  }
  std::cout << text << "\n";
}

// Whether a sampler still reports the pause in which its phase ended. Those
// that report rates or watch for a shrink take that last sample; the others
// stop at once.
enum class LastSample { kSkip, kTake };

constexpr int64_t kSampleIntervalMs = 500;

// Calls `sample` every 500 ms until `stop` is set or `sample` returns false.
// Run it on a thread of its own (WorkerThreads) beside the phase it watches.
template <typename Sample>
void sampleEvery500Ms(const std::atomic<bool>& stop, LastSample last, Sample sample) {
  while (!stop) {
    pauseMs(kSampleIntervalMs);
    if (stop && last == LastSample::kSkip) return;
    if (!sample()) return;
  }
}

// Lets the threads of a timed phase run `seconds` (none when not positive),
// then stops them and joins them; rethrows a thread's exception.
inline void runFor(WorkerThreads& threads, int seconds) {
  if (seconds > 0) pauseMs(static_cast<int64_t>(seconds) * 1000);
  threads.stop();
  threads.join();
}

// "PASS" or "FAIL".
inline const char* passFail(bool ok) { return ok ? "PASS" : "FAIL"; }

// A run's criteria block: a heading, then one line a criterion,
// "  <label><PASS|FAIL|UNKNOWN>" with " (actual <value>)" where one is given.
// The label carries its own padding. A criterion that could not be judged is
// UNKNOWN and never passes.
class Criteria {
 public:
  explicit Criteria(std::string heading) : text_(std::move(heading) + "\n") {}

  void add(const std::string& label, bool ok, const std::string& actual = "") {
    passed_ = passed_ && ok;
    line(label, passFail(ok), actual);
  }
  // `ok` when known, else UNKNOWN.
  void addUnlessUnknown(const std::string& label, bool known, bool ok) {
    passed_ = passed_ && known && ok;
    line(label, known ? passFail(ok) : "UNKNOWN", "");
  }
  // A line that reports without judging: "  <label><value>".
  void show(const std::string& label, const std::string& value) { text_ += "  " + label + value + "\n"; }
  bool allPassed() const { return passed_; }

  // A blank line, then the block.
  void print() const { std::cout << "\n" << text_; }

  // The block, then a blank line and the verdict PASS or FAIL with its
  // reason; returns the exit status: 0, or `failStatus`.
  int printWithVerdict(const std::string& passReason, const std::string& failReason, int failStatus) const {
    print();
    return passFailVerdict(passed_, passReason, failReason, failStatus);
  }

  // A blank line, then "Verdict: PASS — <reason>" or "Verdict: FAIL —
  // <reason>"; returns 0 or `failStatus`.
  static int passFailVerdict(bool pass, const std::string& passReason, const std::string& failReason,
                             int failStatus) {
    std::cout << "\n";
    return pass ? verdict("PASS — " + passReason, 0) : verdict("FAIL — " + failReason, failStatus);
  }

  // "Verdict: <text>"; returns `status`, so that a run ends with
  // `return Criteria::verdict(...)`.
  static int verdict(const std::string& text, int status) {
    std::cout << "Verdict: " << text << "\n";
    return status;
  }

 private:
  void line(const std::string& label, const char* result, const std::string& actual) {
    text_ += "  " + label + result + (actual.empty() ? "" : " (actual " + actual + ")") + "\n";
  }

  std::string text_;
  bool passed_ = true;
};

}  // namespace harness
