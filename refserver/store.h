// The reference server's way to its disk: the Store interface, a forwarding
// StoreWrapper to build decorators on, and SqliteStore, the one real store
// (one SQLite database in WAL mode).
//
// Thread-safety: the write methods (begin to commit/rollback, and the
// start-up scans) are called by one thread at a time, the engine's writer;
// the read methods may be called from any number of threads at once and see
// committed data only. Every failure is a StoreError whose what() names the
// cause ("database or disk is full", "disk I/O error", ...).
//
// Every value is bound as a parameter; names never become part of SQL text
// or of a file path.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

struct sqlite3;

namespace refserver {

// The one error type of every store.
class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct StoredChange {
  enum Kind { kProject = 0, kCollection = 1, kDocument = 2 };
  Kind kind = kDocument;
  uint64_t sequence = 0;
  std::string project;
  std::string collection;
  std::string id;
  std::string body;
  bool pinned = false;
};

// A document as the store holds it: its body and the sequence of the write that stored it.
struct StoredDocument {
  std::string body;
  uint64_t sequence = 0;
};

enum class InsertOutcome { kInserted, kIdentical, kConflict };

class Store {
 public:
  virtual ~Store() = default;

  // Writer side. Changes between begin() and commit() are one transaction;
  // rollback() drops them and never throws.
  virtual void begin() = 0;
  virtual void commit() = 0;
  virtual void rollback() = 0;
  // Each ensure* returns whether it created the entry.
  virtual bool ensureProject(const std::string& name, uint64_t sequence) = 0;
  virtual bool ensureCollection(const std::string& project, const std::string& name, bool pinned,
                                uint64_t sequence) = 0;
  // Keeps an existing document; tells whether it equals the new body.
  virtual InsertOutcome insertDocument(const std::string& project, const std::string& collection,
                                       const std::string& id, const std::string& body, uint64_t sequence,
                                       uint64_t* existingSequence) = 0;
  virtual void upsertDocument(const std::string& project, const std::string& collection,
                              const std::string& id, const std::string& body, uint64_t sequence) = 0;
  virtual void setMeta(const std::string& key, const std::string& value) = 0;
  virtual void recordMigration(const std::string& name) = 0;

  // Start-up, on the writer's side before any write. forEachDocument's
  // `withBody` says per collection whether bodies are loaded.
  virtual uint64_t maxSequence() = 0;
  virtual void forEachProject(const std::function<void(const std::string&)>& visit) = 0;
  virtual void forEachCollection(
      const std::function<void(const std::string&, const std::string&, bool)>& visit) = 0;
  virtual void forEachDocument(
      const std::function<bool(const std::string&, const std::string&)>& withBody,
      const std::function<void(const std::string&, const std::string&, const std::string&,
                               const std::string*, uint64_t)>& visit) = 0;

  // Reader side: any thread.
  virtual std::optional<StoredDocument> readDocument(const std::string& project, const std::string& collection,
                                                     const std::string& id) = 0;
  // Up to `limit` changes in sequence order, stopping once their bodies pass `maxBytes`.
  virtual std::vector<StoredChange> changesAfter(uint64_t sequence, size_t limit, size_t maxBytes) = 0;
  virtual std::optional<std::string> meta(const std::string& key) = 0;
  virtual bool migrationApplied(const std::string& name) = 0;
};

// Forwards every call to the store it owns; a decorator overrides what it changes.
class StoreWrapper : public Store {
 public:
  explicit StoreWrapper(std::unique_ptr<Store> target) : target_(std::move(target)) {}

  void begin() override { target_->begin(); }
  void commit() override { target_->commit(); }
  void rollback() override { target_->rollback(); }
  bool ensureProject(const std::string& name, uint64_t sequence) override {
    return target_->ensureProject(name, sequence);
  }
  bool ensureCollection(const std::string& project, const std::string& name, bool pinned,
                        uint64_t sequence) override {
    return target_->ensureCollection(project, name, pinned, sequence);
  }
  InsertOutcome insertDocument(const std::string& project, const std::string& collection, const std::string& id,
                               const std::string& body, uint64_t sequence, uint64_t* existingSequence) override {
    return target_->insertDocument(project, collection, id, body, sequence, existingSequence);
  }
  void upsertDocument(const std::string& project, const std::string& collection, const std::string& id,
                      const std::string& body, uint64_t sequence) override {
    target_->upsertDocument(project, collection, id, body, sequence);
  }
  void setMeta(const std::string& key, const std::string& value) override { target_->setMeta(key, value); }
  void recordMigration(const std::string& name) override { target_->recordMigration(name); }
  uint64_t maxSequence() override { return target_->maxSequence(); }
  void forEachProject(const std::function<void(const std::string&)>& visit) override {
    target_->forEachProject(visit);
  }
  void forEachCollection(const std::function<void(const std::string&, const std::string&, bool)>& visit) override {
    target_->forEachCollection(visit);
  }
  void forEachDocument(const std::function<bool(const std::string&, const std::string&)>& withBody,
                       const std::function<void(const std::string&, const std::string&, const std::string&,
                                                const std::string*, uint64_t)>& visit) override {
    target_->forEachDocument(withBody, visit);
  }
  std::optional<StoredDocument> readDocument(const std::string& project, const std::string& collection,
                                             const std::string& id) override {
    return target_->readDocument(project, collection, id);
  }
  std::vector<StoredChange> changesAfter(uint64_t sequence, size_t limit, size_t maxBytes) override {
    return target_->changesAfter(sequence, limit, maxBytes);
  }
  std::optional<std::string> meta(const std::string& key) override { return target_->meta(key); }
  bool migrationApplied(const std::string& name) override { return target_->migrationApplied(name); }

 private:
  std::unique_ptr<Store> target_;
};

// The store in `dataDir`/store.db: one read-write connection for the writer,
// which alone creates the schema, a bounded pool of read-only connections
// for readers, so that a reader never waits for the writer's disk I/O, and
// one for checkpoints, which a thread of the store runs beside the commits.
class SqliteStore final : public Store {
 public:
  // Creates the folder and the schema when missing. Throws StoreError.
  SqliteStore(const std::string& dataDir, bool syncFull);
  ~SqliteStore() override;

  void begin() override;
  void commit() override;
  void rollback() override;
  bool ensureProject(const std::string& name, uint64_t sequence) override;
  bool ensureCollection(const std::string& project, const std::string& name, bool pinned,
                        uint64_t sequence) override;
  InsertOutcome insertDocument(const std::string& project, const std::string& collection, const std::string& id,
                               const std::string& body, uint64_t sequence, uint64_t* existingSequence) override;
  void upsertDocument(const std::string& project, const std::string& collection, const std::string& id,
                      const std::string& body, uint64_t sequence) override;
  void setMeta(const std::string& key, const std::string& value) override;
  void recordMigration(const std::string& name) override;
  uint64_t maxSequence() override;
  void forEachProject(const std::function<void(const std::string&)>& visit) override;
  void forEachCollection(const std::function<void(const std::string&, const std::string&, bool)>& visit) override;
  void forEachDocument(const std::function<bool(const std::string&, const std::string&)>& withBody,
                       const std::function<void(const std::string&, const std::string&, const std::string&,
                                                const std::string*, uint64_t)>& visit) override;
  std::optional<StoredDocument> readDocument(const std::string& project, const std::string& collection,
                                             const std::string& id) override;
  std::vector<StoredChange> changesAfter(uint64_t sequence, size_t limit, size_t maxBytes) override;
  std::optional<std::string> meta(const std::string& key) override;
  bool migrationApplied(const std::string& name) override;

 private:
  class Connection;
  // Runs `fn` on an idle reader connection, opening one while fewer than the bound are open.
  template <typename Fn>
  auto withReader(Fn fn);

  // Pages the log grows by between checkpoints (and, under --sync normal, its syncs).
  static constexpr int kCheckpointPages = 1000;
  // SQLite's hook after each commit of the writer.
  static int afterCommit(void* self, sqlite3* db, const char* name, int logPages);
  void checkpointLoop();

  const std::string path_;
  std::unique_ptr<Connection> writer_;
  std::unique_ptr<Connection> checkpointer_;  // the checkpoint thread's only
  int logPagesAtLastCheckpoint_ = 0;          // the writer's thread's only, in afterCommit
  std::mutex checkpointMutex_;                // guards checkpointDue_ and stopping_
  std::condition_variable checkpointWanted_;
  bool checkpointDue_ = false;
  bool stopping_ = false;
  std::thread checkpointThread_;
  std::mutex readersMutex_;  // guards idleReaders_ and openReaders_
  std::condition_variable readerReturned_;
  std::vector<std::unique_ptr<Connection>> idleReaders_;
  size_t openReaders_ = 0;
};

}  // namespace refserver
