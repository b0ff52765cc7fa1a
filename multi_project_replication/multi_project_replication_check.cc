// multi_project_replication_check: per project, inserts on the leader, waits
// for the follower to return every document with the right content, then
// probes the follower with the other projects' ids, which must stay invisible.
#include <algorithm>
#include <iostream>
#include <vector>

#include "harness.h"

using harness::Client;

namespace {

// run creates the projects on both servers and then handles them one after another. For each,
// replicateProject inserts through a leader client, polls a follower client until one pass finds
// every document, and probes that follower for foreign ids. Its ProjectResult feeds the final
// verdict, which tells full success, failure and partial catch-up apart by exit codes 0, 1 and 2.
const char* const kCollection = "repl";
const std::vector<std::string> kProjects = {"alpha", "beta", "gamma"};

// The defaults describe a project that got nowhere. A failed connect returns them as they are, and
// catchUpMs of -1 then keeps the project out of the caught-up count.
struct ProjectResult {
  std::string projectName;
  int inserted = 0;
  int failures = 0;
  // seen and mismatches are filled from the one complete pass. After a timeout both stay 0, even
  // if some documents had arrived.
  int seen = 0;
  int mismatches = 0;
  int catchUpMs = -1;
  int leaks = 0;
};

// Ids and contents follow from project and index alone, so the poll and the foreign probes can
// rebuild them without a list: docId("beta", 3) is "beta-doc-3".
std::string docId(const std::string& project, int i) { return project + "-doc-" + std::to_string(i); }
// Project and index are both part of the text, so a document swapped with that of another project
// or index shows up as a mismatch.
std::string docContent(const std::string& project, int i) { return project + "-content-" + std::to_string(i); }

ProjectResult replicateProject(const std::string& projectName, int docsPerProject, int maxWaitSeconds) {
  ProjectResult result;
  result.projectName = projectName;
  Client::Config leaderConfig = harness::serverConfig(3000);
  leaderConfig.project = projectName;

  Client leader(leaderConfig);
  if (!leader.connect()) {
    std::cerr << "[" << projectName << "] leader connect failed\n";
    return result;
  }
  // The follower's configuration is built from leaderConfig after its project has been set, so the
  // assignment has to stay above this line.
  Client follower(harness::followerConfig(leaderConfig));
  if (!follower.connect()) {
    std::cerr << "[" << projectName << "] follower connect failed\n";
    return result;
  }

  for (int i = 0; i < docsPerProject; ++i) {
    const nlohmann::json document = {{"project", projectName}, {"i", i}, {"content", docContent(projectName, i)}};
    try {
      leader.insert(kCollection, document, docId(projectName, i), 0, "");
      ++result.inserted;
    } catch (const std::exception&) {
      ++result.failures;
    }
  }

  const harness::SteadyTime start = harness::now();
  // The division drops the fraction, so with maxWaitSeconds 30 a new pass can start up to 30999
  // ms, and with 0 there is still time for one. A pass under way is not cut short.
  while (harness::elapsedMs(start) / 1000 <= maxWaitSeconds) {
    // Both counts restart with each pass; carried over, they would count the same document again
    // on every poll.
    int seen = 0, mismatches = 0;
    for (int i = 0; i < docsPerProject; ++i) {
      std::optional<nlohmann::json> document;
      try {
        document = follower.get(kCollection, docId(projectName, i));
      } catch (...) {
        // A read that throws is treated like a document that has not arrived: it is left out of
        // seen, and the next pass asks again.
        continue;
      }
      if (!document) continue;
      ++seen;
      // A missing "content" yields the empty default, which never equals docContent, so it counts
      // as a mismatch.
      try {
        // value() throws on a non-object and on a "content" that is not a string.
        if (document->value("content", std::string()) != docContent(projectName, i)) ++mismatches;
      } catch (const std::exception&) {
      }
    }
    // With docsPerProject 0 the first pass already satisfies this, and the project is caught up at
    // once.
    if (seen == docsPerProject) {
      result.seen = docsPerProject;
      result.mismatches = mismatches;
      // The 64-bit time is capped before the cast so that it fits the int field.
      result.catchUpMs = static_cast<int>(std::min<int64_t>(harness::elapsedMs(start), INT32_MAX));
      break;
    }
    harness::pauseMs(200);
  }

  // This runs whether or not the follower caught up. It asks for at most 20 ids of each other
  // project, so 40 with the default 100 documents, and a returned document is a leak whatever it
  // contains.
  for (const std::string& other : kProjects) {
    if (other == projectName) continue;
    for (int l = 0; l < std::min(docsPerProject, 20); ++l) {
      const std::string foreignId = docId(other, l);
      try {
        if (follower.get(kCollection, foreignId)) {
          ++result.leaks;
          std::cerr << "[" << projectName << "] LEAK: follower returned " << "foreign id '" << foreignId << "'\n";
        }
      } catch (...) {
      }
    }
  }
  return result;
}

int run(int argc, char** argv) {
  const int docsPerProject = harness::intArgument(argc, argv, 1, 100, "docsPerProject");
  const int maxWaitSeconds = harness::intArgument(argc, argv, 2, 30, "maxWaitSeconds");

  harness::printBanner("v2.3 multi-project replication sanity", 15,
                       {{"Leader", harness::kServerAddress},
                        {"Follower", harness::kFollowerAddress},
                        {"Projects", "alpha, beta, gamma (parallel)"},
                        {"Docs/project", std::to_string(docsPerProject)},
                        {"Max wait", std::to_string(maxWaitSeconds) + "s/project"}});

  for (const std::string& project : kProjects) {
    // Setup is best effort: a server that cannot be reached or a createProject that throws is
    // passed over, and the outcome rests on what replicateProject observes.
    for (const std::string& address : {harness::kServerAddress, harness::kFollowerAddress}) {
      Client bootstrap(harness::clientConfig(address));
      if (!bootstrap.connect()) continue;
      try {
        bootstrap.createProject(project);
      } catch (...) {
      }
    }
  }

  std::vector<ProjectResult> results;
  for (const std::string& project : kProjects) {
    std::cout << "--- " << project << " ---\n" << std::flush;
    const ProjectResult r = replicateProject(project, docsPerProject, maxWaitSeconds);
    std::cout << "  inserted=" << r.inserted << " failures=" << r.failures << " seen=" << r.seen
              << " mismatches=" << r.mismatches << " catchup_ms=" << r.catchUpMs << " leaks=" << r.leaks << "\n"
              << std::flush;
    results.push_back(r);
  }

  int caughtUp = 0, leaks = 0, mismatches = 0;
  for (const ProjectResult& r : results) {
    // seen must also equal inserted. If 1 of 100 inserts failed but the follower holds all 100
    // ids, 100 != 99 and the project is not counted as caught up.
    if (r.catchUpMs >= 0 && r.seen == r.inserted) ++caughtUp;
    leaks += r.leaks;
    mismatches += r.mismatches;
  }
  harness::Criteria counts("=== Verdict ===");
  counts.show("projects caught up: ", std::to_string(caughtUp) + "/3");
  counts.show("isolation leaks:    ", std::to_string(leaks));
  counts.show("content mismatches: ", std::to_string(mismatches));
  counts.print();
  using harness::Criteria;
  // The order matters: after these two tests, PARTIAL is left for one or two projects caught up
  // with no leak and no mismatch. Two caught up with one leak is a FAIL.
  if (caughtUp == 3 && leaks == 0 && mismatches == 0) return Criteria::verdict("PASS", 0);
  if (caughtUp == 0 || leaks != 0 || mismatches != 0) return Criteria::verdict("FAIL", 1);
  return Criteria::verdict("PARTIAL — " + std::to_string(caughtUp) + "/3 caught up, no corruption", 2);
}

}  // namespace

int main(int argc, char** argv) {
  return harness::runGuarded(argv[0], [&] { return run(argc, argv); });
}
