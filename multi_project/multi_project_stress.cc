// multi_project_stress: writers and readers in three projects on one server,
// with ids of the other projects fed to every project's readers; a server
// that isolates projects must report every foreign id as absent, and the
// writers together must exceed 600 acknowledged inserts per second.
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "harness.h"
#include "labels.h"

using harness::Client;

namespace {

// Every project uses the same collection name, so only the project in a client's config separates
// their documents.
const char* const kCollection = "docs";
const std::vector<std::string> kProjects = {"alpha", "beta", "gamma"};
constexpr size_t kWindow = 500;

// What one project's writers and readers share with the feeder. The atomics and the mutex make it
// neither copyable nor movable, hence the unique_ptr around each shard, which also keeps its
// address stable for the references the threads hold.
struct ProjectShard {
  explicit ProjectShard(std::string name) : projectName(std::move(name)) {}

  const std::string projectName;
  std::atomic<uint64_t> inserts{0};
  std::atomic<uint64_t> insertFails{0};
  // Completed gets only. Once the threads have ended it equals found + notFound + leaks; gets that
  // threw are in readFails instead.
  std::atomic<uint64_t> reads{0};
  std::atomic<uint64_t> found{0};
  // Mixes own ids the server did not return with foreign ids that were rightly absent, so a high
  // count is not a failure in itself.
  std::atomic<uint64_t> notFound{0};
  std::atomic<uint64_t> readFails{0};
  std::atomic<uint64_t> leaks{0};
  std::atomic<bool> stopRequested{false};
  std::mutex idMutex;  // guards recentIds and foreignIds
  harness::RecentIds recentIds{kWindow};
  harness::RecentIds foreignIds{kWindow};
};

Client::Config workerConfig(const std::string& project) {
  Client::Config config = harness::serverConfig(5000);
  config.project = project;
  return config;
}

// Ids begin with the project name, so alpha-w0-7 cannot coincide with an id written in beta. That
// is what lets a reader treat any foreign id it gets back as a leak.
void writerLoop(ProjectShard& shard, int w) {
  Client client(workerConfig(shard.projectName));
  if (!client.connect()) {
    harness::errorLine("[" + shard.projectName + " writer " + std::to_string(w) + "] connect failed");
    return;
  }
  for (uint64_t s = 0; !shard.stopRequested; ++s) {
    std::string id = shard.projectName + "-w" + std::to_string(w) + "-" + std::to_string(s);
    const nlohmann::json document = {{"project", shard.projectName}, {"worker", w}, {"seq", s}};
    try {
      client.insert(kCollection, document, id, 0, "");
    } catch (const std::exception&) {
      shard.insertFails.fetch_add(1);
      // The loop still advances s, so a failed id is neither retried nor published to the readers.
      continue;
    }
    shard.inserts.fetch_add(1);
    std::lock_guard<std::mutex> lock(shard.idMutex);
    shard.recentIds.append(std::move(id));
  }
}

void readerLoop(ProjectShard& shard, int r) {
  Client client(workerConfig(shard.projectName));
  if (!client.connect()) {
    harness::errorLine("[" + shard.projectName + " reader " + std::to_string(r) + "] connect failed");
    return;
  }
  std::mt19937 engine(static_cast<uint32_t>(std::random_device{}() + static_cast<uint32_t>(r)));
  std::uniform_int_distribution<int> kind(0, 9);
  while (!shard.stopRequested) {
    // The draw is 0 to 9, and 8 and 9 mean foreign: about one attempt in five probes isolation,
    // the rest read the project's own ids.
    const bool foreign = kind(engine) >= 8;
    std::optional<std::string> id;
    {
      std::lock_guard<std::mutex> lock(shard.idMutex);
      id = (foreign ? shard.foreignIds : shard.recentIds).pick(engine);
    }
    // Own ids are missing until a first insert succeeds, foreign ones until the feeder's first
    // delivery, at least half a second in. The next round draws the kind again.
    if (!id) {
      harness::pauseMs(1);
      continue;
    }
    bool present = false;
    try {
      present = client.get(kCollection, *id).has_value();
    } catch (const std::exception&) {
      shard.readFails.fetch_add(1);
      continue;
    }
    shard.reads.fetch_add(1);
    if (!present) {
      shard.notFound.fetch_add(1);
    } else if (!foreign) {
      shard.found.fetch_add(1);
    } else {
      shard.leaks.fetch_add(1);
      harness::errorLine("[" + shard.projectName + " reader " + std::to_string(r) + "] LEAK: saw foreign id " + *id);
    }
  }
}

// Twice a second hands every project the oldest retained ids of the others.
void foreignIdFeeder(const std::vector<std::unique_ptr<ProjectShard>>& shards) {
  // One shard's flag is enough because stopAll sets it on all of them. It is checked once per
  // round, so the feeder may still finish its pause and one more delivery before it ends.
  while (!shards.front()->stopRequested) {
    harness::pauseMs(500);
    for (const auto& source : shards) {
      std::vector<std::string> ids;
      {
        // The ids are copied out and this lock released before a target's is taken, so the feeder
        // never holds two shards' mutexes at once.
        std::lock_guard<std::mutex> lock(source->idMutex);
        ids = source->recentIds.oldest(5);
      }
      for (const auto& target : shards) {
        if (target == source) continue;
        for (const std::string& id : ids) {
          std::lock_guard<std::mutex> lock(target->idMutex);
          target->foreignIds.append(id);
        }
      }
    }
  }
}

// Creates the three projects; a failure is reported and the run goes on.
void createProjects() {
  Client bootstrap(harness::clientConfig(harness::kServerAddress));
  harness::connectOrExit(bootstrap, "bootstrap connect failed");
  for (const std::string& project : kProjects) {
    try {
      bootstrap.createProject(project);
    } catch (const std::exception& e) {
      std::cout.flush();
      std::cerr << "createProject(" << project << ") failed: " << e.what() << "\n";
    }
  }
}

// Every project's writers and readers, and the foreign-id feeder, for the duration.
void runLoad(const std::vector<std::unique_ptr<ProjectShard>>& shards, int durationSeconds, int writersPerProject,
             int readersPerProject) {
  auto stopAll = [&] {
    for (const auto& shard : shards) shard->stopRequested = true;
  };
  // With the default arguments 3 * (2 + 3) workers and the feeder make 16 threads. The group is a
  // local, gone when this function returns, so judge reads counters that no longer change.
  harness::WorkerThreads threads(stopAll);
  for (const auto& shard : shards) {
    for (int w = 0; w < writersPerProject; ++w) threads.start(writerLoop, std::ref(*shard), w);
    for (int r = 0; r < readersPerProject; ++r) threads.start(readerLoop, std::ref(*shard), r);
  }
  threads.start(foreignIdFeeder, std::cref(shards));
  harness::runFor(threads, durationSeconds);
}

int judge(const std::vector<std::unique_ptr<ProjectShard>>& shards, int durationSeconds) {
  namespace shown = harness::labels::multi_project;
  std::cout << "\n=== Per-project results ===\n";
  uint64_t totalInserts = 0, totalReads = 0;
  bool anyLeak = false, anyReadFail = false;
  for (const auto& shard : shards) {
    std::cout << "[" << shard->projectName << "]  inserts=" << shard->inserts.load()
              << "  insertFails=" << shard->insertFails.load() << "  reads=" << shard->reads.load()
              << "  found=" << shard->found.load() << "  not-found=" << shard->notFound.load()
              << "  readFails=" << shard->readFails.load() << "  leaks=" << shard->leaks.load() << "\n";
    totalInserts += shard->inserts.load();
    totalReads += shard->reads.load();
    anyLeak = anyLeak || shard->leaks.load() != 0;
    anyReadFail = anyReadFail || shard->readFails.load() != 0;
  }
  // A run of no length has no rate: both print as 0 and the rate criterion fails.
  const double writerOpsPerSec = durationSeconds > 0 ? static_cast<double>(totalInserts) / durationSeconds : 0.0;
  const double readerOpsPerSec = durationSeconds > 0 ? static_cast<double>(totalReads) / durationSeconds : 0.0;
  // The divisor is the requested duration, not a measured one. The bound is strict: 12000 inserts
  // in 20 s are exactly 600 and fail, while 12001 pass although the printed rate, cut to a whole
  // number, is also 600.
  const bool rateOk = durationSeconds > 0 && writerOpsPerSec > 600.0;

  std::cout << "\n" << shown::kWriterRate << static_cast<uint64_t>(writerOpsPerSec) << "\n"
            << shown::kReaderRate << static_cast<uint64_t>(readerOpsPerSec) << "\n";
  // Its verdict is the exit status under this heading.
  harness::Criteria criteria(harness::labels::kVerdictHeading);
  // This and the next criterion also hold when no read took place. If no worker could connect, the
  // insert rate of 0 is what fails the run.
  criteria.add("no cross-project leaks:      ", !anyLeak);
  criteria.add("no hard read failures:       ", !anyReadFail);
  criteria.add(harness::labels::multi_project::kWriterFloor, rateOk, std::to_string(static_cast<uint64_t>(writerOpsPerSec)));
  criteria.print();
  return criteria.allPassed() ? 0 : 1;
}

int run(int argc, char** argv) {
  const int durationSeconds = harness::intArgument(argc, argv, 1, 20, "durationSeconds");
  const int writersPerProject = harness::intArgument(argc, argv, 2, 2, "writersPerProject");
  const int readersPerProject = harness::intArgument(argc, argv, 3, 3, "readersPerProject");

  harness::printBanner("v2.3 multi-project stress", 15,
                       {{"Duration", std::to_string(durationSeconds) + "s"},
                        {"Projects", "alpha, beta, gamma"},
                        {"Writers/proj", std::to_string(writersPerProject)},
                        {"Readers/proj", std::to_string(readersPerProject)}});

  // Comes before the load because every worker's client is configured for one of these projects.
  createProjects();
  std::vector<std::unique_ptr<ProjectShard>> shards;
  for (const std::string& project : kProjects) shards.push_back(std::make_unique<ProjectShard>(project));
  runLoad(shards, durationSeconds, writersPerProject, readersPerProject);
  return judge(shards, durationSeconds);
}

}  // namespace

int main(int argc, char** argv) {
  return harness::runGuarded(argv[0], [&] { return run(argc, argv); });
}
