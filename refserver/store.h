// Durable storage of the reference server in one SQLite database (WAL mode).
//
// StoreConnection is one SQLite connection with its prepared statements; it
// is used by one thread at a time. The server keeps one connection for its
// single writer thread and a pool of connections for readers, so a reader
// never waits for the writer's disk I/O. Every value is bound as a
// parameter; names never become part of SQL text or of a file path.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace refserver {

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

enum class InsertOutcome { kInserted, kIdentical, kConflict };

class StoreConnection {
 public:
  StoreConnection(const std::string& path, bool syncFull);
  ~StoreConnection();
  StoreConnection(const StoreConnection&) = delete;
  StoreConnection& operator=(const StoreConnection&) = delete;

  void begin();
  void commit();
  void rollback();

  bool ensureProject(const std::string& name, uint64_t sequence);
  bool ensureCollection(const std::string& project, const std::string& name, bool pinned,
                        uint64_t sequence);
  // Keeps an existing document; tells whether it equals the new body.
  InsertOutcome insertDocument(const std::string& project, const std::string& collection,
                               const std::string& id, const std::string& body, uint64_t sequence,
                               uint64_t* existingSequence);
  void upsertDocument(const std::string& project, const std::string& collection,
                      const std::string& id, const std::string& body, uint64_t sequence);
  std::optional<std::string> readBody(const std::string& project, const std::string& collection,
                                      const std::string& id);
  // Up to `limit` changes in sequence order, stopping once their bodies pass `maxBytes`.
  std::vector<StoredChange> changesAfter(uint64_t sequence, size_t limit, size_t maxBytes);
  uint64_t maxSequence();

  std::optional<std::string> meta(const std::string& key);
  void setMeta(const std::string& key, const std::string& value);
  bool migrationApplied(const std::string& name);
  void recordMigration(const std::string& name);

  // Start-up scan; `withBody` says per collection whether bodies are loaded.
  void forEachProject(const std::function<void(const std::string&)>& visit);
  void forEachCollection(const std::function<void(const std::string&, const std::string&, bool)>& visit);
  void forEachDocument(
      const std::function<bool(const std::string&, const std::string&)>& withBody,
      const std::function<void(const std::string&, const std::string&, const std::string&,
                               const std::string*, uint64_t)>& visit);

 private:
  class Statement;
  Statement& statement(const char* sql);
  void exec(const char* sql);

  sqlite3* db_ = nullptr;
  std::vector<std::pair<const char*, std::unique_ptr<Statement>>> statements_;
};

// The pool of reader connections; a borrowed connection returns on release.
class ReaderPool {
 public:
  ReaderPool(std::string path) : path_(std::move(path)) {}
  template <typename Fn>
  auto with(Fn fn) {
    std::unique_ptr<StoreConnection> connection = borrow();
    struct Return {
      ReaderPool* pool;
      std::unique_ptr<StoreConnection>* connection;
      ~Return() { pool->giveBack(std::move(*connection)); }
    } giveBackOnExit{this, &connection};
    return fn(*connection);
  }

 private:
  std::unique_ptr<StoreConnection> borrow();
  void giveBack(std::unique_ptr<StoreConnection> connection);

  const std::string path_;
  std::mutex mutex_;  // guards idle_
  std::vector<std::unique_ptr<StoreConnection>> idle_;
};

}  // namespace refserver
