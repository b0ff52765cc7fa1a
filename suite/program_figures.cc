// Figure readers: each takes the summary lines its program prints (the same
// labels its evidence reader uses) and leaves out what the output lacks.
#include "program_figures.h"

#include "scenarios.h"

namespace suite {

// Turns a program's summary text into named figures, each with a unit and the direction that
// counts as better. The readers share no state: each looks up fixed labels in the output and
// passes what it finds to addFigure(). The padding inside a label is part of the search text, so
// it must change together with the program's printed columns. multiProjectReplicationFigures()
// does its own searching, because its label recurs under several headings.
std::vector<Figure> integrityFigures(const std::string& out) {
  std::vector<Figure> f;
  addFigure(f, "insert phase", valueAfter(out, "Phase 1 (insert):     "), "ms", Better::kLower);
  addFigure(f, "verify phase", valueAfter(out, "Phase 3 (verify):     "), "ms", Better::kLower);
  addFigure(f, "evicted stubs", valueAfter(out, "  Evicted stubs:      "), "stubs", Better::kNeither);
  return f;
}

std::vector<Figure> pinnedFigures(const std::string& out) {
  std::vector<Figure> f;
  // The label names a count, but the figure is the rate in parentheses after it, as the unit
  // shows.
  addFigure(f, "bulk insert rate", parenthesisedAfter(out, "Bulk inserts:              "), "ops/s", Better::kHigher);
  addFigure(f, "bulk evicted stubs", valueAfter(out, "bulk.evictedStubCount:     "), "stubs", Better::kNeither);
  return f;
}

std::vector<Figure> mixedRwFigures(const std::string& out) {
  std::vector<Figure> f;
  addFigure(f, "insert rate", parenthesisedAfter(out, "Successful inserts:       "), "ops/s", Better::kHigher);
  addFigure(f, "read rate", parenthesisedAfter(out, "Total reads:              "), "ops/s", Better::kHigher);
  addFigure(f, "read p50", valueAfter(out, "Latency p50:              "), "ms", Better::kLower);
  addFigure(f, "read p99", valueAfter(out, "Latency p99:              "), "ms", Better::kLower);
  addFigure(f, "evicted stubs", valueAfter(out, "Evicted stubs:            "), "stubs", Better::kNeither);
  return f;
}

std::vector<Figure> crashInserterFigures(const std::string& out) {
  // The phase spans the kill and the restart, so its length describes the run rather than the server's speed.
  std::vector<Figure> f;
  addFigure(f, "logged inserts", valueAfter(out, "Inserted (logged): "), "inserts", Better::kNeither);
  addFigure(f, "insert phase", valueAfter(out, "Elapsed:           "), "ms", Better::kNeither);
  return f;
}

std::vector<Figure> crashVerifierFigures(const std::string& out) {
  std::vector<Figure> f;
  // The same label as in crashInserterFigures(), but here a shorter time is better; there it has
  // no direction.
  addFigure(f, "verify time", valueAfter(out, "Elapsed:           "), "ms", Better::kLower);
  addFigure(f, "recovered", valueAfter(out, "  Matched content: "), "documents", Better::kNeither);
  return f;
}

std::vector<Figure> replicationFigures(const std::string& out) {
  std::vector<Figure> f;
  addFigure(f, "catch-up", valueAfter(out, "Catch-up time:          "), "ms", Better::kLower);
  return f;
}

std::vector<Figure> replicaEvictionFigures(const std::string& out) {
  std::vector<Figure> f;
  // Takes the parenthesised rate on the duration line, not the duration itself.
  addFigure(f, "follower read rate", parenthesisedAfter(out, "Read duration:            "), "ops/s", Better::kHigher);
  addFigure(f, "follower evicted stubs", valueAfter(out, "  Evicted stubs:          "), "stubs", Better::kNeither);
  return f;
}

std::vector<Figure> multiProjectFigures(const std::string& out) {
  std::vector<Figure> f;
  addFigure(f, "insert rate", valueAfter(out, "Total writers ops/s: "), "ops/s", Better::kHigher);
  addFigure(f, "read rate", valueAfter(out, "Total readers ops/s: "), "ops/s", Better::kHigher);
  return f;
}

std::vector<Figure> multiProjectReplicationFigures(const std::string& out) {
  // Each project's result line follows its "--- NAME ---" heading; -1 means it never caught up: no figure.
  std::vector<Figure> f;
  // The std::string copy makes the concatenation below possible; two C strings cannot be added.
  for (const std::string project : {"alpha", "beta", "gamma"}) {
    const size_t heading = out.find("--- " + project + " ---");
    // A project without a heading is skipped and the others still get their figures.
    if (heading == std::string::npos) continue;
    const size_t label = out.find(" catchup_ms=", heading);
    if (label == std::string::npos) continue;
    // 12 is the length of " catchup_ms=", so "850" is cut from " catchup_ms=850 ". With no space
    // or newline after it, the subtraction from npos stays huge and substr() takes the rest.
    const std::string value = out.substr(label + 12, out.find_first_of(" \n", label + 12) - label - 12);
    if (value.rfind('-', 0) == 0) continue;
    addFigure(f, project + " catch-up", value, "ms", Better::kLower);
  }
  return f;
}

}  // namespace suite
