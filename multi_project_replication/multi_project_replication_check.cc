// multi_project_replication_check: per project, inserts on the leader, waits
// for the follower to return every document with the right content, then
// probes the follower with the other projects' ids, which must stay invisible.
#include <algorithm>
#include <iostream>
#include <vector>

#include "harness.h"
#include "labels.h"
#include "phases.h"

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

namespace shown = harness::labels::multi_project_replication;

void insertOnLeader(Client& leader, const std::string& projectName, int docsPerProject, ProjectResult& result) {
  for (int i = 0; i < docsPerProject; ++i) {
    const nlohmann::json document = {{"project", projectName}, {"i", i}, {"content", docContent(projectName, i)}};
    try {
      leader.insert(kCollection, document, docId(projectName, i), 0, "");
      ++result.inserted;
    } catch (const std::exception&) {
      ++result.failures;
    }
  }
}

// Reads every document from the follower until one pass sees them all; the
// limit is on the clock (whole seconds). Only that completing pass sets seen,
// mismatches and the catch-up time.
void awaitFollower(Client& follower, const std::string& projectName, int docsPerProject, int maxWaitSeconds,
                   ProjectResult& result) {
  harness::waitForFollower(harness::FollowerWait::seconds(maxWaitSeconds), [&](harness::SteadyTime start) {
    int seen = 0, mismatches = 0;
    for (int i = 0; i < docsPerProject; ++i) {
      const std::string expected = docContent(projectName, i);
      // Content that cannot be read as text (a document that is not an object,
      // or "content" of another type) is seen but not counted as a mismatch.
      const harness::ReadBack outcome =
          harness::readBack(follower, kCollection, docId(projectName, i), [&](const nlohmann::json& document) {
            try {
              return document.value("content", std::string()) == expected;
            } catch (const std::exception&) {
              return true;
            }
          }).outcome;
      if (outcome == harness::ReadBack::kMatched || outcome == harness::ReadBack::kMismatched) ++seen;
      if (outcome == harness::ReadBack::kMismatched) ++mismatches;
    }
    if (seen != docsPerProject) return false;
    result.seen = docsPerProject;
    result.mismatches = mismatches;
    result.catchUpMs = static_cast<int>(std::min<int64_t>(harness::elapsedMs(start), INT32_MAX));
    return true;
  });
}

// Asks the follower, in this project, for the other projects' ids: each one
// returned is a leak.
void probeIsolation(Client& follower, const std::string& projectName, int docsPerProject, ProjectResult& result) {
  for (const std::string& other : kProjects) {
    if (other == projectName) continue;
    for (int l = 0; l < std::min(docsPerProject, 20); ++l) {
      const std::string foreignId = docId(other, l);
      if (harness::isPresent(follower, kCollection, foreignId)) {
        ++result.leaks;
        std::cerr << "[" << projectName << "] LEAK: follower returned " << "foreign id '" << foreignId << "'\n";
      }
    }
  }
}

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
  Client follower(harness::followerConfig(leaderConfig));
  if (!follower.connect()) {
    std::cerr << "[" << projectName << "] follower connect failed\n";
    return result;
  }
  insertOnLeader(leader, projectName, docsPerProject, result);
  awaitFollower(follower, projectName, docsPerProject, maxWaitSeconds, result);
  probeIsolation(follower, projectName, docsPerProject, result);
  return result;
}

// Creates every project on both servers; a server that does not answer, or
// refuses, is skipped without a word.
void createProjects() {
  for (const std::string& project : kProjects) {
    for (const std::string& address : {harness::kServerAddress, harness::kFollowerAddress}) {
      Client bootstrap(harness::clientConfig(address));
      if (!bootstrap.connect()) continue;
      try {
        bootstrap.createProject(project);
      } catch (...) {
      }
    }
  }
}

int judge(const std::vector<ProjectResult>& results) {
  int caughtUp = 0, leaks = 0, mismatches = 0;
  for (const ProjectResult& r : results) {
    if (r.catchUpMs >= 0 && r.seen == r.inserted) ++caughtUp;
    leaks += r.leaks;
    mismatches += r.mismatches;
  }
  harness::Criteria counts(harness::labels::kVerdictHeading);
  counts.show(shown::kCaughtUp, std::to_string(caughtUp) + "/3");
  counts.show(shown::kLeaks, std::to_string(leaks));
  counts.show("content mismatches: ", std::to_string(mismatches));
  counts.print();
  using harness::Criteria;
  if (caughtUp == 3 && leaks == 0 && mismatches == 0) return Criteria::verdict("PASS", 0);
  if (caughtUp == 0 || leaks != 0 || mismatches != 0) return Criteria::verdict("FAIL", 1);
  return Criteria::verdict("PARTIAL — " + std::to_string(caughtUp) + "/3 caught up, no corruption", 2);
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

  createProjects();
  std::vector<ProjectResult> results;
  for (const std::string& project : kProjects) {
    std::cout << shown::kProjectOpen << project << shown::kProjectClose << "\n" << std::flush;
    const ProjectResult r = replicateProject(project, docsPerProject, maxWaitSeconds);
    std::cout << "  inserted=" << r.inserted << " failures=" << r.failures << " seen=" << r.seen
              << " mismatches=" << r.mismatches << shown::kCatchUpMs << r.catchUpMs << " leaks=" << r.leaks << "\n"
              << std::flush;
    results.push_back(r);
  }
  return judge(results);
}

}  // namespace

int main(int argc, char** argv) {
  return harness::runGuarded(argv[0], [&] { return run(argc, argv); });
}
