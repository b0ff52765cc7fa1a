// The reference server's database engine: the memory index in front of a
// Store, and the group commit that stores every change.
//
// Writes queue up; one thread at a time leads: it stores whatever is queued
// in one transaction (group commit), commits as the CommitPolicy says,
// updates the memory index and answers the writes it committed. A synchronous
// caller (the server's connection threads) that finds no commit in progress
// leads itself, and otherwise waits to be answered or to lead next: a caller
// leads only until its own write is answered, then wakes the oldest waiting
// write's caller to lead the writes queued meanwhile (as PostgreSQL's
// backends take turns to flush the log). An asynchronous write (writeAsync,
// for a caller that must not wait for a disk sync) returns at once and wakes
// the engine's committer thread when nobody leads; the leader answers it.
// With the default policy nothing is acknowledged before it is committed. A
// batch whose store step or commit fails is rolled back and every write of it
// answered with an error naming the cause; the next batch starts afresh. A
// policy that leaves a transaction open gets a flusher thread that commits it
// once it is due.
// Reads look in the memory index under one mutex and page stubs in from the
// store outside that mutex: they never wait for a store step or a commit.
// All public methods are thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "memory_index.h"
#include "options.h"
#include "status.h"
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

enum class WriteMode {
  kInsert,  // keeps an existing document; a different body is a conflict
  kUpsert,  // replaces an existing document
};

// The document operations as the RPC service calls them, so that a decorator
// can stand between the two. Implementations are thread-safe.
class DocumentApi {
 public:
  virtual ~DocumentApi() = default;
  virtual Status createProject(const std::string& name, bool* created) = 0;
  virtual Status createCollection(const std::string& project, const std::string& name, bool pinned,
                                  bool* created) = 0;
  virtual Status write(WriteMode mode, const std::string& project, const std::string& collection,
                       const std::string& id, const std::string& document, uint64_t* revision) = 0;
  // An absent *document with an OK status: no such document.
  virtual Status get(const std::string& project, const std::string& collection, const std::string& id,
                     std::optional<std::string>* document) = 0;
  virtual Status listCollections(const std::string& project, std::vector<std::string>* names) = 0;
  virtual Status memoryStats(const std::string& project, MemoryReport* report) = 0;
  virtual std::vector<std::string> projectNames() = 0;
};

// When the engine commits its open transaction. Called by the commit's leader
// only, one call at a time; longestOpen() also once at construction.
class CommitPolicy {
 public:
  virtual ~CommitPolicy() = default;
  // Whether to commit after a batch, given how long the transaction has been open.
  virtual bool commitAfterBatch(std::chrono::steady_clock::duration open) = 0;
  // How long an open transaction waits for the next batch before it is
  // committed anyway; zero: the policy never leaves one open.
  virtual std::chrono::steady_clock::duration longestOpen() = 0;
};

// Every batch is committed before its writes are acknowledged.
class CommitEveryBatch final : public CommitPolicy {
 public:
  bool commitAfterBatch(std::chrono::steady_clock::duration) override { return true; }
  std::chrono::steady_clock::duration longestOpen() override { return std::chrono::steady_clock::duration::zero(); }
};

// What the engine is built from: its store, owned, and its policies.
struct EngineSeams {
  std::unique_ptr<Store> store;
  std::unique_ptr<CommitPolicy> commitPolicy = std::make_unique<CommitEveryBatch>();
  EvictionPredicate mayEvict = evictUnpinned;
};

class Engine final : public DocumentApi {
 public:
  // Rebuilds the memory index from the store: documents of collections that
  // are never evicted resident, every other document a stub. Throws StoreError.
  Engine(const Options& options, EngineSeams seams);
  ~Engine() override;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Applies each migration file of the directory once, in file-name order;
  // throws StoreError naming the file that cannot be read or applied.
  void applyMigrations(const std::string& directory);

  Status createProject(const std::string& name, bool* created) override;
  Status createCollection(const std::string& project, const std::string& name, bool pinned,
                          bool* created) override;
  Status write(WriteMode mode, const std::string& project, const std::string& collection,
               const std::string& id, const std::string& document, uint64_t* revision) override;
  // The write without holding the calling thread until its commit: queues it
  // and returns at once; the committer thread commits it and `done` gets the
  // outcome and the revision, on that thread or on this one, possibly before
  // this returns. The four strings must stay alive until then.
  using WriteDone = std::function<void(const Status& status, uint64_t revision)>;
  void writeAsync(WriteMode mode, const std::string& project, const std::string& collection, const std::string& id,
                  const std::string& document, WriteDone done);
  Status get(const std::string& project, const std::string& collection, const std::string& id,
             std::optional<std::string>* document) override;
  Status listCollections(const std::string& project, std::vector<std::string>* names) override;
  Status memoryStats(const std::string& project, MemoryReport* report) override;
  std::vector<std::string> projectNames() override;

  // Replication, leader side: up to `limit` committed changes after
  // `sequence`. Throws StoreError.
  std::vector<StoredChange> changesAfter(uint64_t sequence, size_t limit);
  // Blocks until a commit past `sequence`, the timeout, or stop().
  void waitForCommitAfter(uint64_t sequence, std::chrono::milliseconds timeout);
  // Replication, follower side: applies a batch from the leader in one
  // transaction that also records `leaderSequence` as the position reached.
  Status applyReplicated(const std::vector<StoredChange>& changes, uint64_t leaderSequence);
  Status leaderPosition(uint64_t* sequence);

  void stop();
  bool stopping() const { return stopping_.load(); }

 private:
  struct WriteOp;
  using Batch = std::vector<WriteOp*>;
  using MemoryEffects = std::vector<std::function<void()>>;

  // Queues the op and returns once it is committed (or refused): either a
  // leader committed it, or this thread led the commit itself.
  // `whileStopping` lets the final flush of stop() in.
  Status submit(WriteOp& op, bool whileStopping = false);
  // Queues an op that answers itself (WriteOp::answer) and takes its
  // ownership; returns at once, the committer thread leads.
  void submitAsync(std::unique_ptr<WriteOp> op);
  // Leads whenever asynchronous writes wait and nobody leads, until stop().
  void committerLoop();
  // Stores and commits one batch from the front of the queue and answers its
  // ops. Called and returns with `lock` held, not leading.
  // `gather`: the committer's lead, which waits a little for a fuller batch.
  void leadBatch(std::unique_lock<std::mutex>& lock, bool gather = false);
  // With queueMutex_ held, after a lead: wakes whoever leads the writes still queued.
  void handOffLead();
  // Waits, with `lock` held, while fewer writes are queued than are likely
  // on their way, at most half the last commit's time.
  void gatherBatch(std::unique_lock<std::mutex>& lock);
  // The checks of a document write before it is queued.
  Status checkWrite(const std::string& project, const std::string& collection, const std::string& id,
                    const std::string& document);
  std::unique_ptr<WriteOp> writeOp(WriteMode mode, const std::string& project, const std::string& collection,
                                   const std::string& id, const std::string& document);
  // Commits the open transaction of a lenient policy once it is due.
  void flusherLoop();
  // Stores the batch, committing as the policy says (a flush op always
  // commits); on failure rolls back and answers every write of the batch
  // with the cause.
  void storeBatch(Batch& batch, MemoryEffects* effects);
  // To the index, then the commit position for replication.
  void publishBatch(MemoryEffects& effects);
  void applyOp(WriteOp& op, MemoryEffects* effects);
  // Makes sure the collection is stored; says whether it is pinned.
  bool storeCollection(const std::string& project, const std::string& name, bool pinned, MemoryEffects* effects,
                       bool* created);
  Status reserveHeldBytes(const WriteOp& op);
  void rebuildIndex();

  const Options options_;
  const uint64_t capBytes_;
  const std::unique_ptr<Store> store_;
  const std::unique_ptr<CommitPolicy> commitPolicy_;  // the leader only
  const EvictionPredicate mayEvict_;                  // immutable: callable from any thread
  const std::chrono::steady_clock::duration longestOpen_;

  // The commit's leader only (and start-up): the lead passes under queueMutex_.
  uint64_t nextSequence_ = 1;
  bool inTransaction_ = false;
  std::chrono::steady_clock::time_point transactionStart_;
  // Collections known to be in the store (committed or in the open transaction), and whether pinned.
  std::map<std::pair<std::string, std::string>, bool> storedCollections_;
  // Bytes the open batch adds to what eviction never frees: per document, and in all.
  std::unordered_map<std::string, uint64_t> batchHeldBytes_;
  int64_t batchHeldGrowth_ = 0;

  std::mutex indexMutex_;  // guards index_
  MemoryIndex index_;

  std::mutex queueMutex_;  // guards queue_, the ops' done flags, openSince_ and stopping's order with queueing
  // Waiting writes, oldest first; a batch stays at the front until it is answered.
  std::deque<WriteOp*> queue_;
  bool leading_ = false;  // a thread is committing the queue's batches
  // The leader's: how long the last batch took to store and commit, and how
  // many writes were under way when it was answered (its own and those queued).
  std::chrono::steady_clock::duration lastCommit_{};
  size_t inFlightEstimate_ = 0;
  std::optional<std::chrono::steady_clock::time_point> openSince_;  // a transaction left open by the policy
  std::condition_variable flushDue_;                                // openSince_ set, or stopping
  std::condition_variable writesQueued_;                            // async writes wait, or stopping

  std::mutex commitMutex_;  // pairs with committed_ for waiters
  std::condition_variable committed_;
  std::atomic<uint64_t> committedSequence_{0};

  // Batches stored (a flush counts as one) and the operations they held, reported once by stop().
  std::atomic<uint64_t> batchesStored_{0};
  std::atomic<uint64_t> opsStored_{0};
  std::atomic<bool> reportedBatches_{false};

  std::atomic<bool> stopping_{false};
  std::thread flusher_;  // only for policies that leave transactions open
  std::thread committer_;
};

}  // namespace refserver
