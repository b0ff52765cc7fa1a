// The reference server's database engine: the store, the memory index and
// the single writer thread that commits every change.
//
// Writes are queued to the writer thread, which applies whatever is queued in
// one transaction (group commit), then updates the memory index, then answers
// the callers: nothing is acknowledged before it is committed (unless the
// ack-before-durable fault is on). Reads look in the memory index under one
// mutex and page stubs in through a pool of reader connections, outside that
// mutex. All public methods are thread-safe.
#pragma once

#include <grpcpp/support/status.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "memory_index.h"
#include "options.h"
#include "store.h"

namespace refserver {

struct CollectionReport {
  std::string name;
  uint64_t residentCount = 0;
  uint64_t residentBytes = 0;
  uint64_t stubCount = 0;
  bool pinned = false;
};

struct MemoryReport {
  ResidentTotals totals;
  std::vector<CollectionReport> collections;
};

class Engine {
 public:
  // Opens (or creates) the store in `dataDir` and rebuilds the memory index:
  // pinned documents resident, every other document a stub. Throws StoreError.
  Engine(const Options& options);
  ~Engine();

  // Applies each migration file of the directory once, in file-name order;
  // throws StoreError naming the file that cannot be read or applied.
  void applyMigrations(const std::string& directory);

  grpc::Status createProject(const std::string& name, bool* created);
  grpc::Status createCollection(const std::string& project, const std::string& name, bool pinned,
                                bool* created);
  grpc::Status write(bool upsert, const std::string& project, const std::string& collection,
                     const std::string& id, const std::string& document, uint64_t* revision);
  grpc::Status get(const std::string& project, const std::string& collection, const std::string& id,
                   std::optional<std::string>* document);
  grpc::Status listCollections(const std::string& project, std::vector<std::string>* names);
  grpc::Status memoryStats(const std::string& project, MemoryReport* report);

  // Replication, leader side: up to `limit` committed changes after `sequence`.
  std::vector<StoredChange> changesAfter(uint64_t sequence, size_t limit);
  // Blocks until a commit past `sequence`, the timeout, or stop().
  void waitForCommitAfter(uint64_t sequence, std::chrono::milliseconds timeout);
  // Replication, follower side: applies a batch from the leader in one
  // transaction that also records the leader position.
  grpc::Status applyReplicated(const std::vector<StoredChange>& changes);
  uint64_t leaderPosition();

  void stop();
  bool stopping() const { return stopping_.load(); }

 private:
  struct WriteOp;
  grpc::Status submit(std::shared_ptr<WriteOp> op);
  void writerLoop();
  void applyOp(WriteOp& op, std::vector<std::function<void()>>& memoryEffects);
  void rebuildIndex();

  const Options options_;
  std::unique_ptr<StoreConnection> writerConnection_;  // writer thread only (and start-up)
  ReaderPool readers_;
  uint64_t nextSequence_ = 1;  // writer thread only
  // Collections known to be in the store (committed or in the open transaction); writer thread only.
  std::set<std::pair<std::string, std::string>> storedCollections_;

  std::mutex indexMutex_;  // guards index_
  MemoryIndex index_;

  std::mutex queueMutex_;  // guards queue_
  std::condition_variable queueReady_;
  std::deque<std::shared_ptr<WriteOp>> queue_;

  std::mutex commitMutex_;  // pairs with committed_ for waiters
  std::condition_variable committed_;
  std::atomic<uint64_t> committedSequence_{0};

  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> readCount_{0};        // drives the evenly spread fail-reads fault
  std::atomic<uint64_t> replicatedCount_{0};  // drives the replication-skip fault
  std::thread writer_;
};

}  // namespace refserver
