// The scenario table, and looking programs up in it.
#include "scenarios.h"

#include <stdexcept>

#include "common.h"
#include "labels.h"
#include "process.h"

namespace suite {

namespace {

namespace labels = harness::labels;

// The replication programs poll their follower every 200 ms (harness/phases.h): a catch-up is the
// time of the poll that found it caught up, so it moves in those steps.
constexpr double kFollowerPollStepMs = 200;

// A project's catch-up from the result line after its "--- NAME ---" heading; none where it
// never caught up (-1) or the output lacks it.
std::optional<double> projectCatchUp(const std::string& out, const std::string& project) {
  namespace shown = labels::multi_project_replication;
  const size_t heading = out.find(shown::kProjectOpen + project + shown::kProjectClose);
  if (heading == std::string::npos) return std::nullopt;
  const size_t key = out.find(shown::kCatchUpMs, heading);
  if (key == std::string::npos) return std::nullopt;
  const size_t at = key + std::string(shown::kCatchUpMs).size();
  const std::string value = out.substr(at, out.find_first_of(" \n", at) - at);
  if (value.rfind('-', 0) == 0) return std::nullopt;
  return leadingNumber(value);
}

const std::vector<Scenario>& table() {
  static const std::vector<Scenario> rows = {
      {.promise = "evicted documents come back byte for byte",
       .servers = Topology::kSingle, .serverCapMb = 32, .quickServerCapMb = 4,
       .args = {"40000", "3"}, .quickArgs = {"6000", "1"},
       .programs = {{.name = "integrity_check",
                     .verdicts = {{"PASS", 0}, {"FAIL", 2}},
                     .verdictByStatusAfter = labels::kEarlyFail,
                     .evidenceOf = [](const std::string& out) {
                       const std::string failed = valueAfter(out, labels::integrity::kInsertDone);
                       if (failed.find(" 0 failed") == std::string::npos && !failed.empty()) {
                         return "phase 1: " + failed.substr(0, failed.rfind(", "));
                       }
                       return "evicted stubs " + valueAfter(out, labels::integrity::kEvictedStubs);
                     },
                     .chartsOf = insertAndSettleCharts,
                     // Each phase ends after the memory sampler's 500 ms sleep: its length moves in those steps.
                     .figures = {{"insert phase", "ms", Better::kLower,
                                   [](const std::string& out) {
                                     return leadingNumber(valueAfter(out, labels::integrity::kInsertMs));
                                   }, 500},
                                 {"verify phase", "ms", Better::kLower,
                                   [](const std::string& out) {
                                     return leadingNumber(valueAfter(out, labels::integrity::kVerifyMs));
                                   }, 500},
                                 {"evicted stubs", "stubs", Better::kNeither,
                                   [](const std::string& out) {
                                     return leadingNumber(valueAfter(out, labels::integrity::kEvictedStubs));
                                   }}}}},
       .nemeses = {{.nemesis = {.kind = NemesisKind::kPause, .atMs = 500, .lengthMs = 400, .everyMs = 1500},
                    .expect = {.verdicts = {"PASS"}},
                    .reason = "a paused server loses nothing: each call waits out a 0.4 s pause within its 5 s deadline"},
                   // At 0.1 s: on a fast machine a server took the quick run's 6000 documents in under
                   // 0.2 s, before a fill due then (PASS, the cell missed); a fill as the program starts
                   // can come before it made its collection, which then fails (an ERROR, no verdict).
                   // 10000 documents in quick runs: Redis took 4400 of 6000 in the first 0.1 s there.
                   {.nemesis = {.kind = NemesisKind::kDiskFull, .atMs = 100, .lengthMs = 1000, .diskMb = 64},
                    .expect = {.caught = true, .verdicts = {}},
                    .reason = "inserts are refused while the disk is full: FAIL after phase 1",
                    .quickArgs = {"10000", "1"}},
                   // A window, not the whole run: two writers that each wait 20 ms a commit would
                   // take a minute over the quick run's 6000 documents. 4000 in quick runs: the layer
                   // alone slows refserver's inserts to a third, and 4000 still pass the 4 MB cap.
                   {.nemesis = {.kind = NemesisKind::kSlowDisk, .atMs = 200, .lengthMs = 2000, .syncDelayMs = 20},
                    .expect = {.verdicts = {"PASS"}},
                    .reason = "every sync waits 20 ms for 2 s: inserts slow down within their 5 s deadline, nothing "
                              "is lost or changed: PASS",
                    .quickArgs = {"4000", "1"}}}},
      {.promise = "a pinned collection is never evicted",
       .servers = Topology::kPinned, .serverCapMb = 32, .quickServerCapMb = 8,
       .args = {"30", "4", "200"}, .quickArgs = {"4", "2", "200"},
       .programs = {{.name = "pinned_check",
                     .verdicts = {{"PASS", 0}, {"FAIL", 2}},
                     .evidenceOf = [](const std::string& out) -> std::string {
                       if (valueAfter(out, labels::pinned::kSettingsEvicted).empty()) return "";
                       return "settings evicted " + firstWord(valueAfter(out, labels::pinned::kSettingsEvicted)) +
                              ", bulk stubs " + firstWord(valueAfter(out, labels::pinned::kBulkEvicted));
                     },
                     .chartsOf = pinnedAndBulkCharts,
                     .figures = {{"bulk insert rate", "ops/s", Better::kHigher,
                                   [](const std::string& out) {
                                     return leadingNumber(parenthesisedAfter(out, labels::pinned::kBulkInserts));
                                   }},
                                 {"bulk evicted stubs", "stubs", Better::kNeither,
                                   [](const std::string& out) {
                                     return leadingNumber(valueAfter(out, labels::pinned::kBulkEvicted));
                                   }}},
                     // The bulk writers run for a set time: too few writes to reach the cap is the
                     // machine's speed, not the server's pinning.
                     .speedCriteria = {labels::pinned::kBulkEvictedCriterion}}}},
      {.promise = "reads stay fast and error-free under writers and eviction",
       .servers = Topology::kSingle, .serverCapMb = 32, .quickServerCapMb = 8,
       .args = {"30"}, .quickArgs = {"4"},
       .programs = {{.name = "mixed_rw_check",
                     .verdicts = {{"PASS", 0}, {"FAIL", 2}},
                     .evidenceOf = [](const std::string& out) {
                       return parenthesisedAfter(out, labels::mixed_rw::kInserts) + " inserts/s, " +
                              parenthesisedAfter(out, labels::mixed_rw::kReads) + " reads/s, p99 " +
                              valueAfter(out, labels::mixed_rw::kP99);
                     },
                     .chartsOf = readWriteRateCharts,
                     .figures = {{"insert rate", "ops/s", Better::kHigher,
                                   [](const std::string& out) {
                                     return leadingNumber(parenthesisedAfter(out, labels::mixed_rw::kInserts));
                                   }},
                                 {"read rate", "ops/s", Better::kHigher,
                                   [](const std::string& out) {
                                     return leadingNumber(parenthesisedAfter(out, labels::mixed_rw::kReads));
                                   }},
                                 // Percentiles are the upper edges of 100 ms buckets.
                                 {"read p50", "ms", Better::kLower,
                                   [](const std::string& out) {
                                     return leadingNumber(valueAfter(out, labels::mixed_rw::kP50));
                                   }, 100},
                                 {"read p99", "ms", Better::kLower,
                                   [](const std::string& out) {
                                     return leadingNumber(valueAfter(out, labels::mixed_rw::kP99));
                                   }, 100},
                                 {"evicted stubs", "stubs", Better::kNeither,
                                   [](const std::string& out) {
                                     return leadingNumber(valueAfter(out, labels::mixed_rw::kEvictedStubs));
                                   }}},
                     .rateCallers = 8,
                     // Its promise is a latency (p99 < 1 s): the suite holds the open-loop probe to it too.
                     .openLoopProbed = true,
                     .latencyBoundMs = 1000,
                     .speedCriteria = {labels::mixed_rw::kWriterFloor, labels::mixed_rw::kReaderFloor,
                                       labels::mixed_rw::kReadP99Bound}}},
       .nemeses = {{.nemesis = {.kind = NemesisKind::kPause, .atMs = 1000, .lengthMs = 3500},
                    .expect = {.caught = true, .verdicts = {}},
                    .reason = "the server stops for 3.5 s: reads pass their 3 s deadline and fail, rates fall below their "
                              "floors; the probe sees the stall",
                    .expectsStallFinding = true},
                   // Stalls shorter than the reads' deadline: each reader has one read in flight, so the
                   // program's closed-loop p99 stays low and it passes; only the probe, measuring from the
                   // due time, sees the server stopped for 30 % of the run.
                   {.nemesis = {.kind = NemesisKind::kPause, .atMs = 1000, .lengthMs = 1500, .everyMs = 5000},
                    .expect = {.verdicts = {"PASS"}},
                    .reason = "1.5 s stalls every 5 s stay within the reads' deadline: the program passes; the probe "
                              "finds the stalls, so the suite does not count it as a healthy server",
                    .quickArgs = {"10"},  // two stalls: the same share of the run as in the full 30 s
                    .expectsStallFinding = true,
                    .label = "1.5s-every-5s"},
                   {.nemesis = {.kind = NemesisKind::kPause, .atMs = 1000, .lengthMs = 200, .everyMs = 5000},
                    .expect = {.verdicts = {"PASS"}},
                    .reason = "0.2 s stalls every 5 s are 4 % of the run: the program passes and the probe's p99 "
                              "stays within 1 s",
                    .quickArgs = {"10"},
                    .label = "0.2s-every-5s"},
                   // Cut at the input hook: no RST, so each call in flight waits out its deadline.
                   {.nemesis = {.kind = NemesisKind::kCut, .atMs = 1000, .lengthMs = 4000},
                    .expect = {.caught = true, .verdicts = {}},
                    .reason = "the clients' link is cut for 4 s: calls see silence and pass their 3 s deadline "
                              "(FAIL), and the probe's calls wait the 4 s",
                    .args = {"30"}, .quickArgs = {"8"},
                    .expectsStallFinding = true},
                   // Few packets in flight per call: a lost one often waits for the loss probe or
                   // the retransmission timer (about 200 ms with one segment in flight), not for
                   // duplicate ACKs.
                   // After the program's set-up: a handshake or a collection's creation lost at the
                   // start ends it with "could not run" (ERROR), not a verdict. Redis inserts up to
                   // some 5600 documents in that first half second: over 20 s (30 s in full runs)
                   // they are half the floor.
                   {.nemesis = {.kind = NemesisKind::kPacketLoss, .atMs = 500, .lengthMs = kWholeRun,
                                .lossPercent = 30},
                    .expect = {.caught = true, .verdicts = {}},
                    .reason = "30 % of the clients' packets lost: a loss stalls its connection for 200 ms, a second "
                              "loss of the same packet 400 ms more, so inserts and reads fall below their floors "
                              "(FAIL) and the probe's p99 passes 1 s",
                    .args = {"30"}, .quickArgs = {"20"},
                    .expectsStallFinding = true},
                   // From the start: a server that inserts thousands a second (Redis) would otherwise
                   // lift the run's rates above the floors before the narrowing.
                   {.nemesis = {.kind = NemesisKind::kBandwidth, .atMs = 0, .lengthMs = kWholeRun, .rate = "1mbit"},
                    .expect = {.caught = true, .verdicts = {}},
                    .reason = "the clients' link narrowed to 1 mbit/s (125 KB/s): 2 KB inserts cannot pass 500/s "
                              "(FAIL), and the probe's reads queue behind them for seconds",
                    // Setting up the narrowing takes about 0.4 s, in which Redis inserts some 2400
                    // documents: over 12 s they are a fifth of the floor.
                    .args = {"30"}, .quickArgs = {"12"},
                    .expectsStallFinding = true},
                   // The probe only reads, and reads wait for no sync: no stall finding.
                   {.nemesis = {.kind = NemesisKind::kSlowDisk, .atMs = 0, .lengthMs = kWholeRun, .syncDelayMs = 20},
                    .expect = {.caught = true, .verdicts = {}},
                    .reason = "every sync waits 20 ms for the whole run: three writers whose commits each wait for "
                              "a sync stay below 3 x 1000 / 20 = 150 inserts/s, under the 500/s floor (FAIL); "
                              "reads wait for no sync"}}},
      {.promise = "every acknowledged insert survives a crash",
       .name = "crash pair",
       .servers = Topology::kSingle, .serverCapMb = 32, .quickServerCapMb = 32,
       .args = {"20000"}, .quickArgs = {"6000"},
       .programs = {{.name = "crash_inserter",
                     .verdicts = {{"OK", 0}, {"SOME FAILED", 2}},  // inserts fail for good while the server is down
                     .verdictByStatusAfter = labels::crash_inserter::kSummaryHeading,
                     .evidenceOf = [](const std::string& out) {
                       return valueAfter(out, labels::crash_inserter::kLogged) + " logged, " +
                              valueAfter(out, labels::crash_inserter::kFailedForGood) + " failed for good";
                     },
                     .chartsOf = loggedInsertCharts,
                     // The phase spans the kill and the restart: its length describes the run, not the server's speed.
                     .figures = {{"logged inserts", "inserts", Better::kNeither,
                                   [](const std::string& out) {
                                     return leadingNumber(valueAfter(out, labels::crash_inserter::kLogged));
                                   }},
                                 {"insert phase", "ms", Better::kNeither,
                                   [](const std::string& out) {
                                     return leadingNumber(valueAfter(out, labels::crash_inserter::kElapsed));
                                   }}},
                     .judges = false},
                    {.name = "crash_verifier",
                     .verdicts = {{"PASS", 0}, {"FAIL", 2}},
                     .evidenceOf = [](const std::string& out) {
                       return valueAfter(out, labels::crash_verifier::kLogged) + " logged, " +
                              valueAfter(out, labels::crash_verifier::kMatched) + " recovered";
                     },
                     .figures = {{"verify time", "ms", Better::kLower,
                                   [](const std::string& out) {
                                     return leadingNumber(valueAfter(out, labels::crash_verifier::kElapsed));
                                   }},
                                 {"recovered", "documents", Better::kNeither,
                                   [](const std::string& out) {
                                     return leadingNumber(valueAfter(out, labels::crash_verifier::kMatched));
                                   }}},
                     .lostIdsOf = [](const std::string& out) {
                       return valueAfter(out, labels::crash_verifier::kNotFound);
                     },
                     .ownArgs = std::vector<std::string>{harness::crashLogPath()}}},
       // The server is killed once 30% of the ids are logged and restarted at once on the same
       // data: the inserter's retries bridge the gap, the verifier then reads the restarted server.
       .builtInNemesis = NemesisCell{.nemesis = {.kind = NemesisKind::kKillRestart, .lengthMs = 0,
                                                 .dueFile = harness::crashLogPath(), .dueLines = 20000 * 3 / 10},
                                     .expect = {},
                                     .reason = "",
                                     .quickDueLines = 6000 * 3 / 10},
       .sharedFile = SharedFile{harness::crashLogPath(), "inserted.log"},
       // A cell here replaces the kill above: the same moment, with a power cut between the kill and the restart.
       .nemeses = {{.nemesis = {.kind = NemesisKind::kPowerLoss, .lengthMs = 0,
                                .dueFile = harness::crashLogPath(), .dueLines = 20000 * 3 / 10},
                    .expect = {},
                    .reason = "an insert is acknowledged once it is synced to disk, so a power cut loses none of them",
                    .quickDueLines = 6000 * 3 / 10},
                   {.nemesis = {.kind = NemesisKind::kPowerLossTorn, .lengthMs = 0,
                                .dueFile = harness::crashLogPath(), .dueLines = 20000 * 3 / 10},
                    .expect = {},
                    .reason = "the cut tears the last write of each file not synced: that write was never "
                              "acknowledged, and a sound server's recovery detects the torn record (a checksum, a "
                              "short read) and drops it, so every acknowledged insert survives",
                    .quickDueLines = 6000 * 3 / 10},
                   {.nemesis = {.kind = NemesisKind::kPowerLossNames, .lengthMs = 0,
                                .dueFile = harness::crashLogPath(), .dueLines = 20000 * 3 / 10},
                    .expect = {},
                    .reason = "a name is durable only once its folder is synced, and the cut takes back every name "
                              "never synced: a sound server syncs the folder of each file and folder it makes before "
                              "it acknowledges what is kept in it, so every acknowledged insert survives",
                    .quickDueLines = 6000 * 3 / 10},
                   // From the same moment: every sync fails for 1 s, then the kill, the cut and the restart.
                   {.nemesis = {.kind = NemesisKind::kDiskError, .lengthMs = 1000,
                                .dueFile = harness::crashLogPath(), .dueLines = 20000 * 3 / 10},
                    .expect = {},
                    .reason = "every sync fails with EIO for 1 s and drops what it would have made durable: a sound "
                              "server acknowledges no insert whose sync failed (it refuses it, or stops), so after "
                              "the kill, the cut and the restart every acknowledged insert is there",
                    .quickDueLines = 6000 * 3 / 10},
                   // In place of the kill: the inserts run over a lossy link to the end, nothing is killed.
                   {.nemesis = {.kind = NemesisKind::kPacketLoss, .atMs = 0, .lengthMs = kWholeRun,
                                .lossPercent = 10},
                    .expect = {.verdicts = {"PASS"}},
                    .reason = "10 % of the inserter's packets lost, no kill: calls retry or fail, but every "
                              "acknowledged insert is on the server: PASS",
                    // One insert at a time over the lossy link: about 60 a second.
                    .args = {"6000"}, .quickArgs = {"2000"}}}},
      {.promise = "a follower receives every document, intact",
       .servers = Topology::kPair, .serverCapMb = 32, .followerCapMb = 32,
       .quickServerCapMb = 32, .quickFollowerCapMb = 32,
       .args = {"1000", "30"}, .quickArgs = {"300", "3"},
       .programs = {{.name = "replication_check",
                     .verdicts = {{"PASS", 0}, {"PARTIAL", 2}, {"FAIL", 1}},
                     .evidenceOf = [](const std::string& out) {
                       return "catch-up " + valueAfter(out, labels::replication::kCatchUp);
                     },
                     .chartsOf = followerCatchUpCharts,
                     .figures = {{"catch-up", "ms", Better::kLower,
                                   [](const std::string& out) {
                                     return leadingNumber(valueAfter(out, labels::replication::kCatchUp));
                                   }, kFollowerPollStepMs}}}},
       // The kills at 1 s: the program connects to both servers once, at its start, and ends at once
       // where one is down then (seen on a busy machine with a kill at 0.1 s). The cells due at 1 s
       // insert more documents than the others, so that their inserts go on past it on a fast
       // machine too (3000 were inserted and applied within 1 s there: NOT EXERCISED).
       .nemeses = {{.nemesis = {.kind = NemesisKind::kKillRestart, .aim = Aim::kFollower, .atMs = 1000, .lengthMs = 200},
                    .expect = {.verdicts = {"PASS"}},
                    .reason = "a follower restarted on its own data catches up with the leader",
                    .args = {"12000", "30"}, .quickArgs = {"8000", "10"}},
                   // Restarted at once: the inserts' retries span about 0.7 s, which must cover the
                   // restart even on a busy machine.
                   {.nemesis = {.kind = NemesisKind::kKillRestart, .aim = Aim::kLeader, .atMs = 1000, .lengthMs = 0},
                    .expect = {.verdicts = {"PASS"}},
                    .reason = "the leader's inserts retry across its restart; the follower reconnects and catches up",
                    .args = {"12000", "30"}, .quickArgs = {"8000", "10"}},
                   {.nemesis = {.kind = NemesisKind::kPause, .aim = Aim::kFollower, .atMs = 100, .lengthMs = 2000},
                    .expect = {.verdicts = {"PASS"}},
                    .reason = "a follower paused for 2 s catches up once it runs again",
                    .args = {"5000", "30"}, .quickArgs = {"3000", "10"}},
                   {.nemesis = {.kind = NemesisKind::kDiskFull, .aim = Aim::kFollower, .atMs = 100, .lengthMs = 1500,
                                .diskMb = 64},
                    .expect = {.verdicts = {"PASS"}},
                    .reason = "a follower whose disk fills for 1.5 s catches up once space returns",
                    .args = {"5000", "30"}, .quickArgs = {"3000", "10"}},
                   // A cut sends no RST: the replication connection survives it, and TCP
                   // retransmits what was dropped once the link heals (or the follower reconnects).
                   {.nemesis = {.kind = NemesisKind::kCut, .aim = Aim::kReplication, .atMs = 100, .lengthMs = 2000},
                    .expect = {.verdicts = {"PASS"}},
                    .reason = "a follower cut off from its leader for 2 s, well within the 10 s wait, catches up "
                              "once the link heals",
                    .args = {"5000", "30"}, .quickArgs = {"3000", "10"}},
                   {.nemesis = {.kind = NemesisKind::kCut, .aim = Aim::kReplication, .atMs = 100,
                                .lengthMs = kWholeRun},
                    .expect = {.caught = true, .verdicts = {}},
                    .reason = "the replication link cut from 0.1 s to the end, past the 5 s wait: the follower "
                              "cannot catch up: not PASS",
                    .args = {"5000", "5"}, .quickArgs = {"3000", "5"}},
                   // The follower's own disk, on lossyfs under its data folder; the leader's stays as it is.
                   // From 1 s, as the cut below: a follower that stops at its first failed sync must not be
                   // gone before the program has connected to it; its inserts must go on past 2 s.
                   {.nemesis = {.kind = NemesisKind::kDiskError, .aim = Aim::kFollower, .atMs = 1000, .lengthMs = 1000},
                    .expect = {.verdicts = {"PASS"}},
                    .reason = "every sync of the follower fails with EIO for 1 s and drops what it would have made "
                              "durable; then it is killed, its power cut, its disk healed and it restarts: a sound "
                              "follower keeps as applied only what it synced (it retries, or stops), restarts from "
                              "what it kept and takes the rest from its leader: it catches up, intact",
                    .args = {"15000", "30"}, .quickArgs = {"10000", "10"}},
                   {.nemesis = {.kind = NemesisKind::kSlowDisk, .aim = Aim::kFollower, .atMs = 0,
                                .lengthMs = kWholeRun, .syncDelayMs = 20},
                    .expect = {.verdicts = {"PASS"}},
                    .reason = "every sync of the follower waits 20 ms for the whole run: a sound follower applies "
                              "what it received since its last sync in one go, so it falls behind by a few syncs, "
                              "not by one per document, and catches up within the 10 s wait",
                    .args = {"5000", "30"}, .quickArgs = {"3000", "10"}},
                   // Not in the power-loss matrix: the row has no kill of its own to pair the cut with.
                   // At 1 s, once the program has connected to the follower even on a busy machine (it
                   // connects once, at its start, and ends at once where the follower is down then);
                   // the inserts go on for seconds after.
                   {.nemesis = {.kind = NemesisKind::kPowerLoss, .aim = Aim::kFollower, .atMs = 1000, .lengthMs = 200},
                    .expect = {.verdicts = {"PASS"}},
                    .reason = "the follower killed at 1 s, every write it had not synced dropped, and restarted: "
                              "it resumes from what it synced (or copies its leader anew) and catches up, intact",
                    .args = {"12000", "30"}, .quickArgs = {"8000", "10"}}}},
      {.promise = "replication stays whole on a follower that must evict",
       .servers = Topology::kPair, .serverCapMb = 128, .followerCapMb = 16,
       .quickServerCapMb = 32, .quickFollowerCapMb = 2,
       .args = {"12000", "5"}, .quickArgs = {"2000", "1"},
       .programs = {{.name = "replica_eviction_check",
                     .verdicts = {{"PASS", 0}, {"INCONCLUSIVE", 2}, {"FAIL", 1}},
                     .evidenceOf = [](const std::string& out) {
                       return "follower stubs " + valueAfter(out, labels::replica_eviction::kEvictedStubs);
                     },
                     .chartsOf = followerEvictionCharts,
                     .figures = {{"follower read rate", "ops/s", Better::kHigher,
                                   [](const std::string& out) {
                                     return leadingNumber(parenthesisedAfter(out, labels::replica_eviction::kReadDuration));
                                   }},
                                 {"follower evicted stubs", "stubs", Better::kNeither,
                                   [](const std::string& out) {
                                     return leadingNumber(valueAfter(out, labels::replica_eviction::kEvictedStubs));
                                   }}}}},
       .readsFollowerMemory = true},
      {.promise = "projects stay isolated under load, above 600 inserts/s",
       .servers = Topology::kSingle, .serverCapMb = 32, .quickServerCapMb = 32,
       .args = {"20"}, .quickArgs = {"3"},
       .programs = {{.name = "multi_project_stress",
                     .verdicts = {{"PASS", 0}, {"FAIL", 1}},
                     .verdictByStatusAfter = labels::kVerdictHeading,
                     .evidenceOf = [](const std::string& out) {
                       return valueAfter(out, labels::multi_project::kWriterRate) + " inserts/s";
                     },
                     .figures = {{"insert rate", "ops/s", Better::kHigher,
                                   [](const std::string& out) {
                                     return leadingNumber(valueAfter(out, labels::multi_project::kWriterRate));
                                   }},
                                 {"read rate", "ops/s", Better::kHigher,
                                   [](const std::string& out) {
                                     return leadingNumber(valueAfter(out, labels::multi_project::kReaderRate));
                                   }}},
                     .rateCallers = 15,
                     // It judges a rate, not a latency: the probe's figures are reported, not judged.
                     .openLoopProbed = true,
                     .speedCriteria = {labels::multi_project::kWriterFloor}}}},
      {.promise = "projects replicate complete, intact and isolated",
       .servers = Topology::kPair, .serverCapMb = 32, .followerCapMb = 32,
       .quickServerCapMb = 32, .quickFollowerCapMb = 32,
       .args = {"100", "30"}, .quickArgs = {"30", "1"},
       .programs = {{.name = "multi_project_replication_check",
                     .verdicts = {{"PASS", 0}, {"PARTIAL", 2}, {"FAIL", 1}},
                     .evidenceOf = [](const std::string& out) {
                       return valueAfter(out, labels::multi_project_replication::kCaughtUp) + " caught up, " +
                              valueAfter(out, labels::multi_project_replication::kLeaks) + " leaks";
                     },
                     // -1 means a project never caught up: no figure.
                     .figures = {{"alpha catch-up", "ms", Better::kLower,
                                  [](const std::string& out) { return projectCatchUp(out, "alpha"); }, kFollowerPollStepMs},
                                 {"beta catch-up", "ms", Better::kLower,
                                  [](const std::string& out) { return projectCatchUp(out, "beta"); }, kFollowerPollStepMs},
                                 {"gamma catch-up", "ms", Better::kLower,
                                  [](const std::string& out) { return projectCatchUp(out, "gamma"); }, kFollowerPollStepMs}}}},
       // From the start, with enough documents that the cut lands while they are inserted on a server
       // as fast as Redis (1000 a project: about 0.3 s there).
       .nemeses = {{.nemesis = {.kind = NemesisKind::kCut, .aim = Aim::kReplication, .atMs = 0, .lengthMs = 2000},
                    .expect = {.verdicts = {"PASS"}},
                    .reason = "every project's follower copy cut off for 2 s, within the 10 s wait, catches up once "
                              "the link heals",
                    .args = {"2000", "30"}, .quickArgs = {"1000", "10"}}}},
  };
  return rows;
}

}  // namespace

std::string NemesisCell::name() const { return nemesisName(nemesis) + (label.empty() ? "" : "-" + label); }

Nemesis NemesisCell::played(bool quick) const {
  Nemesis played = nemesis;
  if (quick && quickDueLines > 0) played.dueLines = quickDueLines;
  return played;
}

const std::vector<Scenario>& scenarios() { return table(); }

const Scenario* findScenario(const std::string& program) {
  for (const Scenario& s : scenarios()) {
    for (const Program& p : s.programs) {
      if (p.name == program) return &s;
    }
  }
  return nullptr;
}

const Program* findProgram(const std::string& program) {
  for (const Scenario& s : scenarios()) {
    for (const Program& p : s.programs) {
      if (p.name == program) return &p;
    }
  }
  return nullptr;
}

int positionOf(const std::string& program) {
  int position = 0;
  for (const Scenario& s : scenarios()) {
    for (const Program& p : s.programs) {
      ++position;
      if (p.name == program) return position;
    }
  }
  return 0;
}

int programCount() {
  int count = 0;
  for (const Scenario& s : scenarios()) count += static_cast<int>(s.programs.size());
  return count;
}

std::vector<Chart> programCharts(const std::string& program, const std::string& out) {
  const Program* p = findProgram(program);
  return p && p->chartsOf ? p->chartsOf(out) : std::vector<Chart>{};
}

std::optional<double> programFigure(const std::string& program, const std::string& figure, const std::string& out) {
  const Program* p = findProgram(program);
  if (!p) throw std::invalid_argument("no program '" + program + "' in the table");
  for (const FigureReader& f : p->figures) {
    if (f.name == figure) return f.read(out);
  }
  throw std::invalid_argument(program + " reports no figure '" + figure + "'");
}

std::vector<Figure> programFigures(const std::string& program, const std::string& out) {
  std::vector<Figure> figures;
  const Program* p = findProgram(program);
  if (!p) return figures;
  for (const FigureReader& f : p->figures) {
    if (const auto value = f.read(out)) figures.push_back({f.name, *value, f.unit, f.better});
  }
  return figures;
}

std::string programVerdict(const Program& program, int status, const std::string& out, const std::string& err) {
  const std::string word = firstWord(valueAfter(out, std::string("\n") + labels::kVerdict));
  if (!word.empty()) return word;
  const std::string& reached = program.verdictByStatusAfter;
  if (!reached.empty() && (hasLineStarting(out, reached) || hasLineStarting(err, reached))) {
    for (const VerdictStatus& v : program.verdicts) {
      if (v.status == status) return v.verdict;
    }
  }
  return "ERROR";
}

std::string programLostIds(const std::string& program, const std::string& out) {
  const Program* p = findProgram(program);
  return p && p->lostIdsOf ? p->lostIdsOf(out) : "";
}

std::string builtProgramPath(const Program& program) { return binDir() + "/" + program.name; }

std::string setupName(Topology servers) {
  switch (servers) {
    case Topology::kSingle: return "single";
    case Topology::kPinned: return "pinned";
    case Topology::kPair: return "pair";
  }
  return "";
}

std::string setupDescription(const Scenario& scenario, int serverCapMb, int followerCapMb) {
  const std::string server = "one server on 127.0.0.1:9005 with a cap of " + std::to_string(serverCapMb) + " MB";
  switch (scenario.servers) {
    case Topology::kSingle: return server;
    case Topology::kPinned: return server + " and the collection \"settings\" pinned";
    case Topology::kPair:
      return "a leader on 127.0.0.1:9005 with a cap of " + std::to_string(serverCapMb) +
             " MB and its follower on 127.0.0.1:9006 with a cap of " + std::to_string(followerCapMb) + " MB";
  }
  return "";
}

}  // namespace suite
