// Write path (group commit led by a calling thread), read path (memory first,
// page-in from the store) and replication hooks of the reference server.
#include "engine.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <iostream>

#include "validation.h"

namespace refserver {

// One queued write. The thread that leads a batch applies it, fills in the results and then either
// sets `done` or calls `answer`. The fields marked with a kind are read for that kind only.
struct Engine::WriteOp {
  // kFlush stores nothing and commits the transaction a lenient policy left open.
  enum Kind { kProject, kCollection, kInsert, kUpsert, kReplicated, kMigration, kFlush };
  Kind kind = kInsert;
  std::string project;
  std::string collection;
  std::string id;
  const std::string* body = nullptr;             // kInsert, kUpsert: the caller's, alive until it is answered
  bool pinned = false;
  std::vector<StoredChange> changes;             // kReplicated
  uint64_t leaderSequence = 0;                   // kReplicated
  std::vector<MigrationCollection> migration;    // kMigration
  std::string migrationName;                     // kMigration
  // Changed for an op that is refused by itself (a conflict, the memory cap), and overwritten for
  // the whole batch when the store throws.
  Status status;
  bool created = false;
  // The sequence number of the stored version; for an insert that found an identical document, the
  // number that document already had. A refused write leaves it 0.
  uint64_t revision = 0;
  // Set: the op answers itself through this once committed, and is owned by the queue.
  // Empty: a thread waits in submit() for `done`.
  std::function<void(WriteOp&)> answer;
  bool done = false;                 // guarded by queueMutex_
  // handOffLead() also notifies this without setting `done`, to make the waiter the next leader,
  // so a waiter has to check both conditions again after waking.
  std::condition_variable woken;     // done
};

namespace {

// Bounds one turn of the leader. Of 1500 queued writes, 1000 are taken and 500 stay queued for the
// next batch.
constexpr size_t kMaxBatch = 1000;
// The longest a committer waits for a batch to fill (Engine::gatherBatch).
constexpr std::chrono::microseconds kLongestGather{2000};
constexpr size_t kMaxChangeBytes = 16 * 1024 * 1024;  // a leader reads at most this much per step
const char* const kLeaderPositionKey = "leader_sequence";

Status projectMissing(const std::string& project) {
  return {StatusCode::NOT_FOUND, "project '" + project + "' does not exist"};
}

Status followerRefuses(const std::string& leader, const std::string& what) {
  return {StatusCode::FAILED_PRECONDITION, "this server is a read-only follower of " + leader + "; " + what};
}

}  // namespace

// Brings the store and the index to a consistent state first and starts the threads last, so that
// everything before them can run without locks.
Engine::Engine(const Options& options, EngineSeams seams)
    : options_(options),
      capBytes_(static_cast<uint64_t>(options.memoryCapMb) * 1024 * 1024),
      store_(std::move(seams.store)),
      commitPolicy_(std::move(seams.commitPolicy)),
      mayEvict_(seams.mayEvict),
      longestOpen_(commitPolicy_->longestOpen()),
      index_(capBytes_, std::move(seams.mayEvict)) {
  // Numbering continues after the highest stored number. With a maximum of 41 the next is 42; if
  // "default" has to be created it takes 42, and committedSequence_ starts at 42, otherwise at 41.
  nextSequence_ = store_->maxSequence() + 1;
  store_->begin();
  try {
    if (store_->ensureProject("default", nextSequence_)) ++nextSequence_;
    store_->commit();
  } catch (...) {
    store_->rollback();
    throw;
  }
  committedSequence_ = nextSequence_ - 1;
  rebuildIndex();
  // Only a policy that may leave a transaction open for some time needs the flusher to close it.
  if (longestOpen_ > std::chrono::steady_clock::duration::zero()) flusher_ = std::thread([this] { flusherLoop(); });
  committer_ = std::thread([this] { committerLoop(); });
}

Engine::~Engine() { stop(); }

// Refuses new writes, ends the two threads, then drains the queue with a last flush. A second
// call, such as the destructor's after an explicit stop(), finds no threads to join and does not
// print the summary again.
void Engine::stop() {
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    stopping_ = true;
  }
  flushDue_.notify_all();
  writesQueued_.notify_all();
  if (flusher_.joinable()) flusher_.join();
  if (committer_.joinable()) committer_.join();
  // Writes queued before this point are answered first; then what a lenient policy left open is committed.
  WriteOp flush;
  // This op goes to the back of the queue, and submit() returns only once it is answered, so the
  // writes ahead of it have been answered by then.
  flush.kind = WriteOp::kFlush;
  (void)submit(flush, /*whileStopping=*/true);
  if (!reportedBatches_.exchange(true) && batchesStored_ > 0) {
    std::cerr << "refserver: " << opsStored_ << " writes in " << batchesStored_ << " batches, "
              << static_cast<double>(opsStored_) / static_cast<double>(batchesStored_) << " a batch on average\n";
  }
  {
    // Taking and releasing the mutex is the point: a thread in waitForCommitAfter() has either
    // seen stopping_ already or is waiting by now, so the notification below cannot fall between
    // its check and its wait.
    std::lock_guard<std::mutex> lock(commitMutex_);
  }
  committed_.notify_all();
}

// Projects and collections come before documents, because the choice of which bodies to load looks
// up the collection's pinned flag in the index.
void Engine::rebuildIndex() {
  store_->forEachProject([&](const std::string& name) { index_.addProject(name); });
  store_->forEachCollection([&](const std::string& project, const std::string& name, bool pinned) {
    index_.ensureCollection(project, name, pinned);
  });
  // The first callback asks for bodies only where eviction is not allowed. Documents of other
  // collections arrive without a body and become stubs, which get() loads on first use.
  store_->forEachDocument(
      [&](const std::string& project, const std::string& collection) {
        CollectionState* c = index_.findCollection(project, collection);
        return c && !mayEvict_(c->pinned);
      },
      [&](const std::string& project, const std::string& collection, const std::string& id,
          const std::string* body, uint64_t sequence) {
        CollectionState* c = index_.ensureCollection(project, collection, false);
        if (body) {
          index_.put(c, id, *body, sequence);
        } else {
          index_.addStub(c, id, sequence);
        }
      });
}

// Runs the directory's .json files once each, in order of file name, through the normal write
// path. The first failure throws; migrations applied before it stay applied.
void Engine::applyMigrations(const std::string& directory) {
  std::error_code ec;
  if (!std::filesystem::is_directory(directory, ec)) {
    throw StoreError("migrations directory " + directory + " does not exist");
  }
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(directory, ec)) {
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  }
  if (ec) throw StoreError("cannot list migrations directory " + directory + ": " + ec.message());
  // Names are compared as text, so "10_x.json" comes before "2_x.json"; leading zeros keep a
  // numeric order.
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a.filename() < b.filename(); });
  for (const auto& file : files) {
    const std::string name = file.filename().string();
    // Known by file name alone: editing a file that was already applied changes nothing.
    if (store_->migrationApplied(name)) {
      std::cerr << "refserver: migration " << name << " already applied\n";
      continue;
    }
    std::string text;
    if (auto error = readFile(file.string(), &text)) throw StoreError("migration " + file.string() + ": " + *error);
    WriteOp op;
    op.kind = WriteOp::kMigration;
    op.migrationName = name;
    if (auto error = parseMigrationText(text, &op.migration)) {
      throw StoreError("migration " + file.string() + ": " + *error);
    }
    const Status status = submit(op);
    if (!status.ok()) throw StoreError("migration " + file.string() + ": " + status.message());
    std::cerr << "refserver: applied migration " << name << "\n";
  }
}

// Queues the op and blocks until it is answered. The calling thread commits batches itself when
// nobody else leads; otherwise it sleeps until a leader answers it or hands it the lead. The op
// may live on the caller's stack, since it has left the queue before this returns.
Status Engine::submit(WriteOp& op, bool whileStopping) {
  std::unique_lock<std::mutex> lock(queueMutex_);
  if (stopping_ && !whileStopping) return {StatusCode::UNAVAILABLE, "server is shutting down"};
  queue_.push_back(&op);
  // Leads only until its own write is answered, then hands the lead on: a
  // thread that led on for the writes queued meanwhile would hold its own
  // caller's reply for their commits too.
  bool led = false;
  while (!op.done) {
    if (leading_) {
      op.woken.wait(lock);
    } else {
      leadBatch(lock);
      led = true;
    }
  }
  // Only a thread that led leaves writes queued with nobody leading them.
  if (led) handOffLead();
  return op.status;
}

// Returns without waiting for the commit. The answer runs later on whichever thread leads the
// batch, or right here, outside the lock, when the engine is stopping.
void Engine::submitAsync(std::unique_ptr<WriteOp> op) {
  std::unique_lock<std::mutex> lock(queueMutex_);
  if (stopping_) {
    lock.unlock();
    op->status = {StatusCode::UNAVAILABLE, "server is shutting down"};
    op->answer(*op);
    return;
  }
  // Ownership passes to the queue as a raw pointer; leadBatch() puts it back into a unique_ptr
  // when it answers.
  queue_.push_back(op.release());
  lock.unlock();
  // Also while a batch is gathered: the committer may be waiting for this write.
  writesQueued_.notify_one();
}

// Leads for writes that answer themselves, as no thread waits in submit() to do so. Once it leads,
// it carries on until the queue is empty, including blocking writes queued meanwhile.
void Engine::committerLoop() {
  std::unique_lock<std::mutex> lock(queueMutex_);
  for (;;) {
    writesQueued_.wait(lock, [this] { return stopping_ || (!queue_.empty() && !leading_); });
    // What is queued at stop is committed by stop()'s final flush.
    if (stopping_) return;
    while (!queue_.empty()) leadBatch(lock, /*gather=*/true);
  }
}

void Engine::gatherBatch(std::unique_lock<std::mutex>& lock) {
  // The writes just answered mostly come back at once, a round trip later,
  // while the queue holds those that came during the last commit: waiting
  // for both, up to half a commit, lets one sync carry every writer's write
  // instead of two groups taking turns, each with a sync of its own.
  const size_t expected = std::min(inFlightEstimate_, kMaxBatch);
  // No wait when the expected writes are already here, or when there is no commit time yet to
  // derive a wait from.
  if (queue_.size() >= expected || lastCommit_ <= std::chrono::steady_clock::duration::zero()) return;
  // After a commit of 3 ms this waits at most 1.5 ms; after one of 10 ms, half would be 5 ms and
  // the limit of 2 ms applies.
  const auto until = std::chrono::steady_clock::now() + std::min<std::chrono::steady_clock::duration>(lastCommit_ / 2, kLongestGather);
  writesQueued_.wait_until(lock, until, [&] { return stopping_ || queue_.size() >= expected; });
}

// Called with queueMutex_ held and nobody leading, and returns in the same state. In between it
// releases the lock for the store work, so that callers can queue the next batch during a commit.
void Engine::leadBatch(std::unique_lock<std::mutex>& lock, bool gather) {
  // Keeps a second leader out while the lock is released. The transaction state, nextSequence_ and
  // storedCollections_ rely on this: the leader changes them without holding queueMutex_.
  leading_ = true;
  if (gather) gatherBatch(lock);
  // Copies the pointers and leaves the ops in the queue. New writes are added at the back and no
  // one else removes any, so the batch is still the front of the queue when it is answered.
  Batch batch(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(std::min(queue_.size(), kMaxBatch)));
  lock.unlock();
  MemoryEffects effects;
  batchesStored_.fetch_add(1, std::memory_order_relaxed);
  opsStored_.fetch_add(batch.size(), std::memory_order_relaxed);
  const auto started = std::chrono::steady_clock::now();
  storeBatch(batch, &effects);
  lastCommit_ = std::chrono::steady_clock::now() - started;
  // Comes before any op is answered, so a caller that has its reply finds its own write in the
  // index.
  publishBatch(effects);
  lock.lock();
  inFlightEstimate_ = queue_.size();  // the batch, still at the front, and what came meanwhile
  std::vector<WriteOp*> selfAnswering;
  for (WriteOp* answered : batch) {
    queue_.pop_front();
    if (answered->answer) {
      selfAnswering.push_back(answered);
    } else {
      // Both lines need the lock held: once a waiter can see `done`, it may return and destroy the
      // op together with its condition variable.
      answered->done = true;
      answered->woken.notify_one();
    }
  }
  // The flusher sleeps without a deadline while no transaction is open, so it is woken when one is
  // first left open. If one was open already, it has a deadline and checks openSince_ again by
  // itself.
  const bool wasOpen = openSince_.has_value();
  openSince_.reset();
  if (inTransaction_) openSince_ = transactionStart_;
  if (openSince_ && !wasOpen) flushDue_.notify_one();
  if (!selfAnswering.empty()) {
    // Answered outside the lock, still leading: an answer sends a reply, and
    // writes queued meanwhile wait for this thread.
    lock.unlock();
    for (WriteOp* answered : selfAnswering) {
      std::unique_ptr<WriteOp> owned(answered);
      owned->answer(*owned);
    }
    lock.lock();
  }
  leading_ = false;
}

// Called with queueMutex_ held by a thread that stops leading. The front op's owner is chosen,
// because the next batch starts with that op.
void Engine::handOffLead() {
  if (leading_ || queue_.empty()) return;
  WriteOp* next = queue_.front();
  if (next->answer) {
    writesQueued_.notify_one();  // the committer leads for writes that answer themselves
  } else {
    next->woken.notify_one();
  }
}

// Commits a transaction that has been open for longestOpen_ when no later write did so. It loops
// over the state after each wake-up, so spurious or early ones do no harm.
void Engine::flusherLoop() {
  std::unique_lock<std::mutex> lock(queueMutex_);
  while (!stopping_) {
    if (!openSince_) {
      flushDue_.wait(lock);
      continue;
    }
    const auto due = *openSince_ + longestOpen_;
    if (std::chrono::steady_clock::now() < due) {
      flushDue_.wait_until(lock, due);
      continue;
    }
    // submit() takes queueMutex_ itself, so it must be free here. By the time the flush is
    // answered, openSince_ has been reset, and the loop does not flush the same transaction again.
    lock.unlock();
    WriteOp flush;
    flush.kind = WriteOp::kFlush;
    (void)submit(flush);  // a failed commit has been reported and rolled back by the leader
    lock.lock();
  }
}

// Applies the batch inside one transaction, which may have been opened by an earlier batch.
// Changes to the index are only collected in `effects`, so that a rollback can drop them.
void Engine::storeBatch(Batch& batch, MemoryEffects* effects) {
  const bool flush = std::any_of(batch.begin(), batch.end(), [](const WriteOp* op) { return op->kind == WriteOp::kFlush; });
  const bool writes = std::any_of(batch.begin(), batch.end(), [](const WriteOp* op) { return op->kind != WriteOp::kFlush; });
  try {
    // A batch of nothing but flushes opens no transaction; with none open it does not touch the
    // store.
    if (!inTransaction_ && writes) {
      store_->begin();
      inTransaction_ = true;
      transactionStart_ = std::chrono::steady_clock::now();
    }
    // An op that is refused through its status does not throw, and the others in the batch are
    // still stored. An exception from the store fails them all.
    for (WriteOp* op : batch) applyOp(*op, effects);
    if (inTransaction_ &&
        (flush || commitPolicy_->commitAfterBatch(std::chrono::steady_clock::now() - transactionStart_))) {
      store_->commit();
      inTransaction_ = false;
    }
  } catch (const std::exception& e) {
    std::cerr << "refserver: store write failed, batch of " << batch.size() << " rolled back: " << e.what() << "\n";
    store_->rollback();
    inTransaction_ = false;
    storedCollections_.clear();  // what the batch created is gone
    effects->clear();
    for (WriteOp* op : batch) op->status = {StatusCode::INTERNAL, std::string("store write failed: ") + e.what()};
  }
}

void Engine::publishBatch(MemoryEffects& effects) {
  // One lock per change, so readers wait for one document, never for a whole batch.
  for (auto& effect : effects) {
    std::lock_guard<std::mutex> lock(indexMutex_);
    effect();
  }
  // The index now counts the batch's bytes itself; keeping the reservations would count them twice
  // against the cap.
  batchHeldBytes_.clear();
  batchHeldGrowth_ = 0;
  // While a transaction stays open the position does not move, so threads waiting in
  // waitForCommitAfter() are not told of changes that are not yet committed.
  if (!inTransaction_) {
    {
      std::lock_guard<std::mutex> lock(commitMutex_);
      committedSequence_ = nextSequence_ - 1;
    }
    committed_.notify_all();
  }
}

// Makes sure the collection exists and returns the flag it really has. `pinned` counts only when
// this call creates it: asking for pinned=true on an existing unpinned collection returns false
// and is no error.
bool Engine::storeCollection(const std::string& project, const std::string& name, bool pinned,
                             MemoryEffects* effects, bool* created) {
  *created = false;
  // Most writes go to a collection the store already holds: skip the statement.
  auto known = storedCollections_.find({project, name});
  if (known != storedCollections_.end()) return known->second;
  *created = store_->ensureCollection(project, name, pinned, nextSequence_);
  if (*created) {
    ++nextSequence_;
  } else {
    // Stored before this transaction, hence in the index with the flag it was made with.
    std::lock_guard<std::mutex> lock(indexMutex_);
    const CollectionState* c = index_.findCollection(project, name);
    pinned = c && c->pinned;
  }
  storedCollections_.emplace(std::make_pair(project, name), pinned);
  effects->push_back([this, project, name, pinned] { index_.ensureCollection(project, name, pinned); });
  return pinned;
}

// Admits a write to a collection that may not be evicted, where the cap can only be kept by
// refusing growth. Counts what the index holds plus what earlier ops of this batch will add once
// published.
Status Engine::reserveHeldBytes(const WriteOp& op) {
  const std::string key = MemoryIndex::keyOf(op.project, op.collection, op.id);
  const int64_t bytes = static_cast<int64_t>(MemoryIndex::entryBytes(key.size(), op.body->size()));
  bool exists = false;
  int64_t replaced = 0;
  int64_t held = 0;
  // An earlier op of the same batch may have written this id. Its size is the one being replaced,
  // as the index still shows the state before the batch.
  const auto pending = batchHeldBytes_.find(key);
  if (pending != batchHeldBytes_.end()) {
    exists = true;
    replaced = static_cast<int64_t>(pending->second);
  }
  {
    std::lock_guard<std::mutex> lock(indexMutex_);
    held = static_cast<int64_t>(index_.heldBytes());
    if (!exists) {
      if (const Document* d = index_.find(op.project, op.collection, op.id)) {
        exists = true;
        replaced = static_cast<int64_t>(MemoryIndex::residentBytesOf(*d));
      }
    }
  }
  if (op.kind == WriteOp::kInsert && exists) return Status::OK;  // an insert never replaces
  const int64_t growth = bytes - replaced;
  // With a cap of 1000 bytes, 900 held and 60 reserved by the batch, replacing 100 bytes by 150 is
  // refused: 900 + 60 + 50 = 1010. A write that shrinks or keeps the size passes even when the cap
  // is already reached.
  if (growth > 0 && held + batchHeldGrowth_ + growth > static_cast<int64_t>(capBytes_)) {
    return {StatusCode::RESOURCE_EXHAUSTED,
            "memory cap reached: pinned collection '" + op.collection + "' cannot grow by " + std::to_string(bytes) +
                " bytes within the cap of " + std::to_string(capBytes_) + " bytes"};
  }
  batchHeldGrowth_ += growth;
  batchHeldBytes_[key] = static_cast<uint64_t>(bytes);
  return Status::OK;
}

// Runs on the leader, inside the open transaction. It writes to the store at once and queues the
// matching index changes, in the same order, for publishBatch().
void Engine::applyOp(WriteOp& op, MemoryEffects* effects) {
  Store& store = *store_;
  bool created = false;
  auto addProject = [&](const std::string& project) {
    const bool projectCreated = store.ensureProject(project, nextSequence_);
    if (projectCreated) ++nextSequence_;
    effects->push_back([this, project] { index_.addProject(project); });
    return projectCreated;
  };
  auto putDocument = [&](const std::string& project, const std::string& collection, const std::string& id,
                         std::string body, uint64_t sequence) {
    effects->push_back([this, project, collection, id, body = std::move(body), sequence]() mutable {
      index_.put(index_.ensureCollection(project, collection, false), id, std::move(body), sequence);
    });
  };

  switch (op.kind) {
    case WriteOp::kFlush:
      break;
    case WriteOp::kProject:
      op.created = addProject(op.project);
      break;
    case WriteOp::kCollection:
      storeCollection(op.project, op.collection, op.pinned, effects, &op.created);
      break;
    case WriteOp::kInsert:
    case WriteOp::kUpsert: {
      // A write to an unknown collection creates it, unpinned. For an existing one the returned
      // flag decides whether the cap is checked.
      const bool pinned = storeCollection(op.project, op.collection, false, effects, &created);
      if (!mayEvict_(pinned)) {
        op.status = reserveHeldBytes(op);
        if (!op.status.ok()) break;
      }
      // Taken before the store is asked, so an insert that ends as identical or in conflict uses
      // up a number. Sequence numbers rise but may have gaps.
      const uint64_t sequence = nextSequence_++;
      if (op.kind == WriteOp::kUpsert) {
        store.upsertDocument(op.project, op.collection, op.id, *op.body, sequence);
        op.revision = sequence;
        putDocument(op.project, op.collection, op.id, *op.body, sequence);
        break;
      }
      uint64_t existing = 0;
      switch (store.insertDocument(op.project, op.collection, op.id, *op.body, sequence, &existing)) {
        case InsertOutcome::kInserted:
          op.revision = sequence;
          putDocument(op.project, op.collection, op.id, *op.body, sequence);
          break;
        // Repeating an insert with the same body succeeds and reports the existing revision;
        // nothing in the index changes.
        case InsertOutcome::kIdentical:
          op.revision = existing;
          break;
        case InsertOutcome::kConflict:
          op.status = {StatusCode::ALREADY_EXISTS,
                       "document '" + op.id + "' already exists in collection '" + op.collection +
                           "' with a different body"};
          break;
      }
      break;
    }
    case WriteOp::kReplicated: {
      for (const StoredChange& change : op.changes) {
        switch (change.kind) {
          case StoredChange::kProject:
            addProject(change.project);
            break;
          case StoredChange::kCollection:
            addProject(change.project);
            storeCollection(change.project, change.collection, change.pinned, effects, &created);
            break;
          case StoredChange::kDocument: {
            storeCollection(change.project, change.collection, false, effects, &created);
            // Replicated documents get this server's own numbers. The leader's numbering survives
            // only as the position stored below.
            const uint64_t sequence = nextSequence_++;
            store.upsertDocument(change.project, change.collection, change.id, change.body, sequence);
            putDocument(change.project, change.collection, change.id, change.body, sequence);
            break;
          }
        }
      }
      // Stored in the same transaction as the changes, so a crash cannot leave a position that
      // claims changes the store does not have. A position of 0 leaves the stored one alone.
      if (op.leaderSequence > 0) store.setMeta(kLeaderPositionKey, std::to_string(op.leaderSequence));
      break;
    }
    case WriteOp::kMigration:
      for (const MigrationCollection& c : op.migration) {
        addProject(c.project);
        storeCollection(c.project, c.name, c.pinned, effects, &created);
      }
      // Recorded together with the collections it creates: either both are committed or the
      // migration runs again at the next start.
      store.recordMigration(op.migrationName);
      break;
  }
}

// A project that already exists is no error: the status is OK and `created` is false. When a check
// refuses the call, `created` is left untouched.
Status Engine::createProject(const std::string& name, bool* created) {
  if (!options_.follow.empty()) return followerRefuses(options_.follow, "create projects on the leader");
  if (auto s = checkName("project", name); !s.ok()) return s;
  WriteOp op;
  op.kind = WriteOp::kProject;
  op.project = name;
  Status status = submit(op);
  *created = op.created;
  return status;
}

Status Engine::createCollection(const std::string& project, const std::string& name, bool pinned,
                                bool* created) {
  if (!options_.follow.empty()) return followerRefuses(options_.follow, "create collections on the leader");
  if (auto s = checkName("project", project); !s.ok()) return s;
  if (auto s = checkName("collection", name); !s.ok()) return s;
  {
    // The lock ends with this block. Holding indexMutex_ into submit() would deadlock, since
    // publishing the batch takes it again.
    std::lock_guard<std::mutex> lock(indexMutex_);
    if (!index_.hasProject(project)) return projectMissing(project);
  }
  WriteOp op;
  op.kind = WriteOp::kCollection;
  op.project = project;
  op.collection = name;
  op.pinned = pinned;
  Status status = submit(op);
  *created = op.created;
  return status;
}

// Everything that can be refused without the store is refused here, so a malformed write takes no
// place in a batch and no sequence number.
Status Engine::checkWrite(const std::string& project, const std::string& collection, const std::string& id,
                          const std::string& document) {
  if (!options_.follow.empty()) return followerRefuses(options_.follow, "write to the leader");
  if (auto s = checkName("project", project); !s.ok()) return s;
  if (auto s = checkName("collection", collection); !s.ok()) return s;
  if (auto s = checkId(id); !s.ok()) return s;
  if (auto s = checkDocument(document); !s.ok()) return s;
  std::lock_guard<std::mutex> lock(indexMutex_);
  if (!index_.hasProject(project)) return projectMissing(project);
  return Status::OK;
}

// The op points to `document` instead of copying it, so the caller must keep it alive until the op
// is answered.
std::unique_ptr<Engine::WriteOp> Engine::writeOp(WriteMode mode, const std::string& project,
                                                 const std::string& collection, const std::string& id,
                                                 const std::string& document) {
  auto op = std::make_unique<WriteOp>();
  op->kind = mode == WriteMode::kUpsert ? WriteOp::kUpsert : WriteOp::kInsert;
  op->project = project;
  op->collection = collection;
  op->id = id;
  op->body = &document;
  return op;
}

Status Engine::write(WriteMode mode, const std::string& project, const std::string& collection,
                     const std::string& id, const std::string& document, uint64_t* revision) {
  if (auto s = checkWrite(project, collection, id, document); !s.ok()) return s;
  const std::unique_ptr<WriteOp> op = writeOp(mode, project, collection, id, document);
  Status status = submit(*op);
  *revision = op->revision;
  return status;
}

// `document` must outlive the call, until `done` has run. `done` may run on another thread, or
// before this returns when a check fails or the engine is stopping; it should be quick, since the
// leader calls it while later writes wait.
void Engine::writeAsync(WriteMode mode, const std::string& project, const std::string& collection,
                        const std::string& id, const std::string& document, WriteDone done) {
  if (auto s = checkWrite(project, collection, id, document); !s.ok()) return done(s, 0);
  std::unique_ptr<WriteOp> op = writeOp(mode, project, collection, id, document);
  op->answer = [done = std::move(done)](WriteOp& answered) { done(answered.status, answered.revision); };
  submitAsync(std::move(op));
}

// Serves from memory when the body is resident and otherwise reads the store without the index
// lock, so a slow page-in does not hold up other readers. A missing document is OK with an empty
// result.
Status Engine::get(const std::string& project, const std::string& collection, const std::string& id,
                   std::optional<std::string>* document) {
  if (auto s = checkName("project", project); !s.ok()) return s;
  if (auto s = checkName("collection", collection); !s.ok()) return s;
  if (auto s = checkId(id); !s.ok()) return s;
  {
    std::lock_guard<std::mutex> lock(indexMutex_);
    Document* d = index_.find(project, collection, id);
    // The index lists evicted documents too, as stubs, so an id it does not know needs no read
    // from the store.
    if (!d) {
      document->reset();
      return Status::OK;
    }
    if (d->resident) {
      index_.touch(d);
      *document = d->body;
      return Status::OK;
    }
  }
  std::optional<StoredDocument> stored;
  try {
    stored = store_->readDocument(project, collection, id);
  } catch (const std::exception& e) {
    return {StatusCode::INTERNAL, std::string("page-in failed: ") + e.what()};
  }
  if (!stored) {
    document->reset();
    return Status::OK;
  }
  {
    // Only the version the index holds may become resident: a write may have passed this read.
    std::lock_guard<std::mutex> lock(indexMutex_);
    Document* d = index_.find(project, collection, id);
    if (d && !d->resident && d->sequence == stored->sequence) index_.pageIn(d, stored->body);
  }
  *document = std::move(stored->body);
  return Status::OK;
}

// Names are added to the caller's vector, which is not cleared first. Unlike get(), a missing
// project is an error here.
Status Engine::listCollections(const std::string& project, std::vector<std::string>* names) {
  if (auto s = checkName("project", project); !s.ok()) return s;
  std::lock_guard<std::mutex> lock(indexMutex_);
  if (!index_.hasProject(project)) return projectMissing(project);
  for (const CollectionState* c : index_.collectionsOf(project)) names->push_back(c->name);
  return Status::OK;
}

// The lock is held throughout, so the totals and the collections describe the same moment. The
// totals come from the whole index, the collections from this project.
Status Engine::memoryStats(const std::string& project, MemoryReport* report) {
  if (auto s = checkName("project", project); !s.ok()) return s;
  std::lock_guard<std::mutex> lock(indexMutex_);
  if (!index_.hasProject(project)) return projectMissing(project);
  report->totals = index_.totals();
  for (const CollectionState* c : index_.collectionsOf(project)) {
    report->collections.push_back({c->name, c->residentCount, c->residentBytes, c->stubCount, c->pinned});
  }
  return Status::OK;
}

// Returns copies, because the index may change as soon as the lock is released.
std::vector<std::string> Engine::projectNames() {
  std::lock_guard<std::mutex> lock(indexMutex_);
  return {index_.projects().begin(), index_.projects().end()};
}

std::vector<StoredChange> Engine::changesAfter(uint64_t sequence, size_t limit) {
  return store_->changesAfter(sequence, limit, kMaxChangeBytes);
}

// A caller that has read up to 41 waits until 42 or later is committed. It also returns on timeout
// and at stop without saying which, so the caller has to ask changesAfter() again.
void Engine::waitForCommitAfter(uint64_t sequence, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(commitMutex_);
  committed_.wait_for(lock, timeout, [&] { return committedSequence_ > sequence || stopping_; });
}

// Sends the changes through the same queue as other writes, as a single op, so they are committed
// or rolled back together with their leader position.
Status Engine::applyReplicated(const std::vector<StoredChange>& changes, uint64_t leaderSequence) {
  WriteOp op;
  op.kind = WriteOp::kReplicated;
  op.changes = changes;
  op.leaderSequence = leaderSequence;
  return submit(op);
}

// Reports 0 with OK when no position is stored; applyOp() does not store a 0, so the two cases
// cannot be confused.
Status Engine::leaderPosition(uint64_t* sequence) {
  std::optional<std::string> value;
  try {
    value = store_->meta(kLeaderPositionKey);
  } catch (const std::exception& e) {
    return {StatusCode::INTERNAL, std::string("cannot read the leader position: ") + e.what()};
  }
  *sequence = 0;
  if (!value) return Status::OK;
  uint64_t parsed = 0;
  // The whole text has to be digits: "12x" parses as 12 but stops before the x and is reported as
  // DATA_LOSS, instead of resuming from a wrong position.
  const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), parsed);
  if (ec != std::errc() || end != value->data() + value->size()) {
    return {StatusCode::DATA_LOSS, "stored leader position '" + *value + "' is not a number"};
  }
  *sequence = parsed;
  return Status::OK;
}

}  // namespace refserver
