// Write path (single writer, group commit), read path (memory first, page-in
// from the store), replication hooks and fault switches of the reference server.
#include "engine.h"

#include <algorithm>
#include <filesystem>
#include <iostream>

#include "validation.h"

namespace refserver {

struct Engine::WriteOp {
  enum Kind { kProject, kCollection, kInsert, kUpsert, kReplicated, kMigration };
  Kind kind = kInsert;
  std::string project;
  std::string collection;
  std::string id;
  std::string body;
  bool pinned = false;
  std::vector<StoredChange> changes;             // kReplicated
  std::vector<MigrationCollection> migration;    // kMigration
  std::string migrationName;                     // kMigration
  grpc::Status status;
  bool created = false;
  uint64_t revision = 0;
  std::promise<void> done;
};

namespace {

constexpr size_t kMaxBatch = 1000;
constexpr size_t kMaxChangeBytes = 16 * 1024 * 1024;  // a leader reads at most this much per step
constexpr auto kAckBeforeDurableCommitEvery = std::chrono::seconds(1);
const char* const kLeaderPositionKey = "leader_sequence";

grpc::Status projectMissing(const std::string& project) {
  return {grpc::StatusCode::NOT_FOUND, "project '" + project + "' does not exist"};
}

}  // namespace

Engine::Engine(const Options& options)
    : options_(options),
      readers_((std::filesystem::path(options.dataDir) / "store.db").string()),
      index_(static_cast<uint64_t>(options.memoryCapMb) * 1024 * 1024, options.faults.evictPinned) {
  std::error_code ec;
  std::filesystem::create_directories(options.dataDir, ec);
  if (ec) throw StoreError("cannot create data directory " + options.dataDir + ": " + ec.message());
  writerConnection_ = std::make_unique<StoreConnection>(
      (std::filesystem::path(options.dataDir) / "store.db").string(), options.syncFull);
  nextSequence_ = writerConnection_->maxSequence() + 1;
  writerConnection_->begin();
  if (writerConnection_->ensureProject("default", nextSequence_)) ++nextSequence_;
  writerConnection_->commit();
  committedSequence_ = nextSequence_ - 1;
  rebuildIndex();
  writer_ = std::thread([this] { writerLoop(); });
}

Engine::~Engine() { stop(); }

void Engine::stop() {
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    stopping_ = true;
  }
  queueReady_.notify_all();
  {
    std::lock_guard<std::mutex> lock(commitMutex_);
  }
  committed_.notify_all();
  if (writer_.joinable()) writer_.join();
}

void Engine::rebuildIndex() {
  StoreConnection& store = *writerConnection_;
  store.forEachProject([&](const std::string& name) { index_.addProject(name); });
  store.forEachCollection([&](const std::string& project, const std::string& name, bool pinned) {
    index_.ensureCollection(project, name, pinned);
  });
  store.forEachDocument(
      [&](const std::string& project, const std::string& collection) {
        CollectionState* c = index_.findCollection(project, collection);
        return c && c->pinned;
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
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a.filename() < b.filename(); });
  for (const auto& file : files) {
    const std::string name = file.filename().string();
    if (readers_.with([&](StoreConnection& c) { return c.migrationApplied(name); })) {
      std::cerr << "refserver: migration " << name << " already applied\n";
      continue;
    }
    std::string text;
    if (auto error = readFile(file.string(), &text)) throw StoreError("migration " + file.string() + ": " + *error);
    auto op = std::make_shared<WriteOp>();
    op->kind = WriteOp::kMigration;
    op->migrationName = name;
    if (auto error = parseMigrationText(text, &op->migration)) {
      throw StoreError("migration " + file.string() + ": " + *error);
    }
    const grpc::Status status = submit(op);
    if (!status.ok()) throw StoreError("migration " + file.string() + ": " + status.error_message());
    std::cerr << "refserver: applied migration " << name << "\n";
  }
}

grpc::Status Engine::submit(std::shared_ptr<WriteOp> op) {
  std::future<void> done = op->done.get_future();
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    if (stopping_) return {grpc::StatusCode::UNAVAILABLE, "server is shutting down"};
    queue_.push_back(op);
  }
  queueReady_.notify_one();
  done.wait();
  return op->status;
}

void Engine::writerLoop() {
  const bool ackBeforeDurable = options_.faults.ackBeforeDurable;
  bool inTransaction = false;
  auto transactionStart = std::chrono::steady_clock::now();
  auto publishCommit = [this] {
    {
      std::lock_guard<std::mutex> lock(commitMutex_);
      committedSequence_ = nextSequence_ - 1;
    }
    committed_.notify_all();
  };
  for (;;) {
    std::vector<std::shared_ptr<WriteOp>> batch;
    bool stopNow = false;
    {
      std::unique_lock<std::mutex> lock(queueMutex_);
      auto ready = [this] { return !queue_.empty() || stopping_; };
      if (inTransaction) {
        queueReady_.wait_until(lock, transactionStart + kAckBeforeDurableCommitEvery, ready);
      } else {
        queueReady_.wait(lock, ready);
      }
      while (!queue_.empty() && batch.size() < kMaxBatch) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      stopNow = stopping_ && queue_.empty() && batch.empty();
    }
    if (stopNow) {
      if (inTransaction) {
        writerConnection_->commit();
        publishCommit();
      }
      return;
    }
    std::vector<std::function<void()>> memoryEffects;
    try {
      if (!inTransaction && !batch.empty()) {
        writerConnection_->begin();
        inTransaction = true;
        transactionStart = std::chrono::steady_clock::now();
      }
      for (auto& op : batch) applyOp(*op, memoryEffects);
      const bool commitNow = !ackBeforeDurable ||
                             std::chrono::steady_clock::now() - transactionStart >= kAckBeforeDurableCommitEvery;
      if (inTransaction && commitNow) {
        writerConnection_->commit();
        inTransaction = false;
      }
    } catch (const std::exception& e) {
      std::cerr << "refserver: store write failed, batch of " << batch.size() << " rolled back: " << e.what() << "\n";
      try {
        writerConnection_->rollback();
      } catch (const std::exception&) {
      }
      inTransaction = false;
      storedCollections_.clear();  // what the batch created is gone
      memoryEffects.clear();
      for (auto& op : batch) op->status = {grpc::StatusCode::INTERNAL, std::string("store write failed: ") + e.what()};
    }
    // One lock per change, so readers wait for one document, never for a whole batch.
    for (auto& effect : memoryEffects) {
      std::lock_guard<std::mutex> lock(indexMutex_);
      effect();
    }
    if (!inTransaction) publishCommit();
    for (auto& op : batch) op->done.set_value();
  }
}

void Engine::applyOp(WriteOp& op, std::vector<std::function<void()>>& effects) {
  StoreConnection& store = *writerConnection_;
  auto addCollection = [&](const std::string& project, const std::string& name, bool pinned) {
    // Most writes go to a collection the store already holds: skip the statement.
    if (storedCollections_.count({project, name})) return false;
    const bool created = store.ensureCollection(project, name, pinned, nextSequence_);
    if (created) ++nextSequence_;
    storedCollections_.insert({project, name});
    effects.push_back([this, project, name, pinned] { index_.ensureCollection(project, name, pinned); });
    return created;
  };
  auto addProject = [&](const std::string& project) {
    const bool created = store.ensureProject(project, nextSequence_);
    if (created) ++nextSequence_;
    effects.push_back([this, project] { index_.addProject(project); });
    return created;
  };
  auto putDocument = [&](const std::string& project, const std::string& collection, const std::string& id,
                         std::string body, uint64_t sequence) {
    effects.push_back([this, project, collection, id, body = std::move(body), sequence]() mutable {
      index_.put(index_.ensureCollection(project, collection, false), id, std::move(body), sequence);
    });
  };

  switch (op.kind) {
    case WriteOp::kProject:
      op.created = addProject(op.project);
      break;
    case WriteOp::kCollection:
      op.created = addCollection(op.project, op.collection, op.pinned);
      break;
    case WriteOp::kInsert: {
      addCollection(op.project, op.collection, false);
      const uint64_t sequence = nextSequence_++;
      uint64_t existing = 0;
      switch (store.insertDocument(op.project, op.collection, op.id, op.body, sequence, &existing)) {
        case InsertOutcome::kInserted:
          op.revision = sequence;
          putDocument(op.project, op.collection, op.id, std::move(op.body), sequence);
          break;
        case InsertOutcome::kIdentical:
          op.revision = existing;
          break;
        case InsertOutcome::kConflict:
          op.status = {grpc::StatusCode::ALREADY_EXISTS,
                       "document '" + op.id + "' already exists in collection '" + op.collection +
                           "' with a different body"};
          break;
      }
      break;
    }
    case WriteOp::kUpsert: {
      addCollection(op.project, op.collection, false);
      op.revision = nextSequence_++;
      store.upsertDocument(op.project, op.collection, op.id, op.body, op.revision);
      putDocument(op.project, op.collection, op.id, std::move(op.body), op.revision);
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
            addCollection(change.project, change.collection, change.pinned);
            break;
          case StoredChange::kDocument: {
            const uint64_t n = ++replicatedCount_;
            if (options_.faults.replicationSkip > 0 &&
                n % static_cast<uint64_t>(options_.faults.replicationSkip) == 0) {
              break;
            }
            std::string body = options_.faults.replicationCorrupt ? corruptOneByte(change.body) : change.body;
            addCollection(change.project, change.collection, false);
            const uint64_t sequence = nextSequence_++;
            store.upsertDocument(change.project, change.collection, change.id, body, sequence);
            putDocument(change.project, change.collection, change.id, std::move(body), sequence);
            break;
          }
        }
      }
      if (!op.changes.empty()) store.setMeta(kLeaderPositionKey, std::to_string(op.changes.back().sequence));
      break;
    }
    case WriteOp::kMigration:
      for (const MigrationCollection& c : op.migration) {
        addProject(c.project);
        addCollection(c.project, c.name, c.pinned);
      }
      store.recordMigration(op.migrationName);
      break;
  }
}

grpc::Status Engine::createProject(const std::string& name, bool* created) {
  if (!options_.follow.empty()) {
    return {grpc::StatusCode::FAILED_PRECONDITION,
            "this server is a read-only follower of " + options_.follow + "; create projects on the leader"};
  }
  if (auto s = checkName("project", name); !s.ok()) return s;
  auto op = std::make_shared<WriteOp>();
  op->kind = WriteOp::kProject;
  op->project = name;
  grpc::Status status = submit(op);
  *created = op->created;
  return status;
}

grpc::Status Engine::createCollection(const std::string& project, const std::string& name, bool pinned,
                                      bool* created) {
  if (!options_.follow.empty()) {
    return {grpc::StatusCode::FAILED_PRECONDITION,
            "this server is a read-only follower of " + options_.follow + "; create collections on the leader"};
  }
  if (auto s = checkName("project", project); !s.ok()) return s;
  if (auto s = checkName("collection", name); !s.ok()) return s;
  {
    std::lock_guard<std::mutex> lock(indexMutex_);
    if (!index_.hasProject(project)) return projectMissing(project);
  }
  auto op = std::make_shared<WriteOp>();
  op->kind = WriteOp::kCollection;
  op->project = project;
  op->collection = name;
  op->pinned = pinned;
  grpc::Status status = submit(op);
  *created = op->created;
  return status;
}

grpc::Status Engine::write(bool upsert, const std::string& project, const std::string& collection,
                           const std::string& id, const std::string& document, uint64_t* revision) {
  if (!options_.follow.empty()) {
    return {grpc::StatusCode::FAILED_PRECONDITION,
            "this server is a read-only follower of " + options_.follow + "; write to the leader"};
  }
  if (!upsert && options_.faults.slowWritesMs > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(options_.faults.slowWritesMs));
  }
  if (auto s = checkName("project", project); !s.ok()) return s;
  if (auto s = checkName("collection", collection); !s.ok()) return s;
  if (auto s = checkId(id); !s.ok()) return s;
  if (auto s = checkDocument(document); !s.ok()) return s;
  {
    std::lock_guard<std::mutex> lock(indexMutex_);
    if (!index_.hasProject(project)) return projectMissing(project);
    const CollectionState* c = index_.findCollection(project, collection);
    const uint64_t bytes = MemoryIndex::entryBytes(project.size() + collection.size() + id.size() + 2,
                                                   document.size());
    if (c && c->pinned && !options_.faults.evictPinned && index_.pinnedWouldExceedCap(bytes)) {
      return {grpc::StatusCode::RESOURCE_EXHAUSTED,
              "memory cap reached: pinned collection '" + collection + "' cannot grow by " +
                  std::to_string(bytes) + " bytes within the cap of " +
                  std::to_string(index_.totals().capBytes) + " bytes"};
    }
  }
  auto op = std::make_shared<WriteOp>();
  op->kind = upsert ? WriteOp::kUpsert : WriteOp::kInsert;
  op->project = project;
  op->collection = collection;
  op->id = id;
  op->body = document;
  grpc::Status status = submit(op);
  *revision = op->revision;
  return status;
}

grpc::Status Engine::get(const std::string& project, const std::string& collection, const std::string& id,
                         std::optional<std::string>* document) {
  const Faults& faults = options_.faults;
  if (faults.slowReadsMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(faults.slowReadsMs));
  if (faults.failReadsPermille > 0) {
    // Fail exactly PERMILLE of every 1000 reads, spread evenly.
    const uint64_t n = readCount_++;
    const uint64_t p = static_cast<uint64_t>(faults.failReadsPermille);
    if ((n + 1) * p / 1000 != n * p / 1000) {
      return {grpc::StatusCode::RESOURCE_EXHAUSTED, "read refused: server out of read capacity"};
    }
  }
  if (auto s = checkName("project", project); !s.ok()) return s;
  if (auto s = checkName("collection", collection); !s.ok()) return s;
  if (auto s = checkId(id); !s.ok()) return s;

  std::string owner = project;
  uint64_t stubSequence = 0;
  {
    std::lock_guard<std::mutex> lock(indexMutex_);
    Document* d = index_.find(project, collection, id);
    if (!d && faults.leakProjects) {
      for (const std::string& other : index_.projects()) {
        if ((d = index_.find(other, collection, id))) {
          owner = other;
          break;
        }
      }
    }
    if (!d) {
      document->reset();
      return grpc::Status::OK;
    }
    if (d->resident) {
      index_.touch(d);
      *document = d->body;
      return grpc::Status::OK;
    }
    stubSequence = d->sequence;
  }
  if (faults.loseEvicted) {
    document->reset();
    return grpc::Status::OK;
  }
  std::optional<std::string> body;
  try {
    body = readers_.with([&](StoreConnection& c) { return c.readBody(owner, collection, id); });
  } catch (const std::exception& e) {
    return {grpc::StatusCode::INTERNAL, std::string("page-in failed: ") + e.what()};
  }
  if (body) {
    std::lock_guard<std::mutex> lock(indexMutex_);
    Document* d = index_.find(owner, collection, id);
    if (d && !d->resident && d->sequence == stubSequence) index_.pageIn(d, *body);
  }
  if (body && faults.corruptPageIn) body = corruptOneByte(std::move(*body));
  *document = std::move(body);
  return grpc::Status::OK;
}

grpc::Status Engine::listCollections(const std::string& project, std::vector<std::string>* names) {
  if (auto s = checkName("project", project); !s.ok()) return s;
  std::lock_guard<std::mutex> lock(indexMutex_);
  if (!index_.hasProject(project)) return projectMissing(project);
  for (const CollectionState* c : index_.collectionsOf(project)) names->push_back(c->name);
  return grpc::Status::OK;
}

grpc::Status Engine::memoryStats(const std::string& project, MemoryReport* report) {
  if (auto s = checkName("project", project); !s.ok()) return s;
  std::lock_guard<std::mutex> lock(indexMutex_);
  if (!index_.hasProject(project)) return projectMissing(project);
  report->totals = index_.totals();
  for (const CollectionState* c : index_.collectionsOf(project)) {
    report->collections.push_back({c->name, c->residentCount, c->residentBytes, c->stubCount, c->pinned});
  }
  return grpc::Status::OK;
}

std::vector<StoredChange> Engine::changesAfter(uint64_t sequence, size_t limit) {
  return readers_.with([&](StoreConnection& c) { return c.changesAfter(sequence, limit, kMaxChangeBytes); });
}

void Engine::waitForCommitAfter(uint64_t sequence, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(commitMutex_);
  committed_.wait_for(lock, timeout, [&] { return committedSequence_ > sequence || stopping_; });
}

grpc::Status Engine::applyReplicated(const std::vector<StoredChange>& changes) {
  auto op = std::make_shared<WriteOp>();
  op->kind = WriteOp::kReplicated;
  op->changes = changes;
  return submit(op);
}

uint64_t Engine::leaderPosition() {
  const std::optional<std::string> value =
      readers_.with([&](StoreConnection& c) { return c.meta(kLeaderPositionKey); });
  return value ? std::stoull(*value) : 0;
}

}  // namespace refserver
