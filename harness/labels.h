// The labels the runner reads in the programs' output, each declared once:
// a program prints them and the runner's table (suite/scenarios.cc, and the
// chart readers of suite/progress.cc) finds its values after them. A summary
// label carries the padding the program prints it with, so a value is the
// rest of its line. Changing a label here changes both sides.
//
// Constants only; no client needed (part of tarnwick_harness_common).
#pragma once

namespace harness::labels {

// The verdict every program but two ends with: "Verdict: WORD ..." (Criteria::verdict).
inline constexpr char kVerdict[] = "Verdict: ";
// The heading of a verdict block (multi_project_stress ends with it and its exit status).
inline constexpr char kVerdictHeading[] = "=== Verdict ===";
// A run that stopped before its verdict line because it cannot judge: a line
// of standard error that starts with it (integrity_check, status 2).
inline constexpr char kEarlyFail[] = "FAIL — ";

// Keys of the progress lines, "[t=  500ms] ... key=value ...": the chart readers'.
inline constexpr char kSinceStart[] = "[t=";       // ms since the phase began
inline constexpr char kSinceSettling[] = "[t+";    // replica_eviction_check's settling lines
inline constexpr char kPressure[] = "pressure=";   // harness::pressureField
inline constexpr char kInserted[] = "inserted=";
inline constexpr char kLive[] = "live=";
inline constexpr char kEvicted[] = "evicted=";

namespace integrity {
inline constexpr char kInsertDone[] = "Phase 1 done: ";  // "6000 inserted, 0 failed, 3075ms"
inline constexpr char kInsertMs[] = "Phase 1 (insert):     ";
inline constexpr char kVerifyMs[] = "Phase 3 (verify):     ";
inline constexpr char kEvictedStubs[] = "  Evicted stubs:      ";
}  // namespace integrity

namespace pinned {
inline constexpr char kBulkInserts[] = "Bulk inserts:              ";  // "N (R ops/s)"
inline constexpr char kSettingsEvicted[] = "settings.evictedStubCount: ";
inline constexpr char kBulkEvicted[] = "bulk.evictedStubCount:     ";
// Progress keys: "settings(live/evicted)=200/0".
inline constexpr char kSettingsLiveEvicted[] = "settings(live/evicted)=";
inline constexpr char kBulkLiveEvicted[] = "bulk(live/evicted)=";
// The criterion that proves the pressure fired. The bulk writers run for a set
// time, so on a starved machine they may write too little to reach the cap:
// it judges how much was written in that time, a speed.
inline constexpr char kBulkEvictedCriterion[] = "bulk evicted > 0:           ";
}  // namespace pinned

namespace mixed_rw {
inline constexpr char kInserts[] = "Successful inserts:       ";  // "N (R ops/s)"
inline constexpr char kReads[] = "Total reads:              ";     // "N (R ops/s)"
inline constexpr char kP50[] = "Latency p50:              ";
inline constexpr char kP99[] = "Latency p99:              ";
inline constexpr char kEvictedStubs[] = "Evicted stubs:            ";
// Progress keys: "inserts=    163 (  320/s)".
inline constexpr char kInsertsSoFar[] = "inserts=";
inline constexpr char kReadsSoFar[] = "reads=";
// The criteria that judge speed, as the criteria block prints them.
inline constexpr char kWriterFloor[] = "writer ops/s > 500:       ";
inline constexpr char kReaderFloor[] = "reader ops/s > 1000:      ";
inline constexpr char kReadP99Bound[] = "reader p99 < 1000ms:      ";
}  // namespace mixed_rw

namespace crash_inserter {
inline constexpr char kSummaryHeading[] = "=== Insert phase summary ===";  // its exit status is its verdict
inline constexpr char kElapsed[] = "Elapsed:           ";
inline constexpr char kLogged[] = "Inserted (logged): ";
inline constexpr char kFailedForGood[] = "Permanent fails:   ";
}  // namespace crash_inserter

namespace crash_verifier {
inline constexpr char kElapsed[] = "Elapsed:           ";
inline constexpr char kLogged[] = "Total logged IDs:  ";
inline constexpr char kMatched[] = "  Matched content: ";
inline constexpr char kNotFound[] = "  Not found:       ";  // the logged ids the crash lost
}  // namespace crash_verifier

namespace replication {
// "  inserted 300/300 in 1742ms (0 failed)": the insert phase's length, where polling begins.
inline constexpr char kInsertedOnLeader[] = "  inserted ";
inline constexpr char kInsertedIn[] = " in ";
inline constexpr char kFollowerHas[] = "follower has ";  // progress: "follower has 258/300 docs"
inline constexpr char kCatchUp[] = "Catch-up time:          ";
}  // namespace replication

namespace replica_eviction {
inline constexpr char kEvictedStubs[] = "  Evicted stubs:          ";
inline constexpr char kReadDuration[] = "Read duration:            ";  // "N ms (R ops/s)"
}  // namespace replica_eviction

namespace multi_project {
inline constexpr char kWriterRate[] = "Total writers ops/s: ";
inline constexpr char kReaderRate[] = "Total readers ops/s: ";
// The criterion that judges speed, as the criteria block prints it.
inline constexpr char kWriterFloor[] = "total writers > 600/s:       ";
}  // namespace multi_project

namespace multi_project_replication {
// "--- alpha ---", then "  inserted=... catchup_ms=<ms or -1> ...".
inline constexpr char kProjectOpen[] = "--- ";
inline constexpr char kProjectClose[] = " ---";
inline constexpr char kCatchUpMs[] = " catchup_ms=";
// Lines of the verdict block (Criteria::show indents them by two spaces).
inline constexpr char kCaughtUp[] = "projects caught up: ";
inline constexpr char kLeaks[] = "isolation leaks:    ";
}  // namespace multi_project_replication

}  // namespace harness::labels
