// SQLite schema, statements and connections of the reference server's store.
#include "store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace refserver {

namespace {

// Readers beyond this many wait for a connection to come back.
constexpr size_t kMaxReaders = 16;

// One prepared statement in use: bound, stepped, and reset with its bindings
// cleared when the handle goes, however the scope ends, so that a failed step
// never leaves the cached statement unusable.
class Query {
 public:
  Query(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  ~Query() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  Query& bind(int index, const std::string& text) {
    check(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
    return *this;
  }
  // Ids must be bound as blobs in lookups as well as in inserts: SQLite never treats a text and a
  // blob as equal, even with the same bytes, so a search through bind() would find nothing. An
  // empty string becomes a zero-length blob, not NULL.
  Query& bindBlob(int index, const std::string& bytes) {
    check(sqlite3_bind_blob(stmt_, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT));
    return *this;
  }
  Query& bind(int index, uint64_t value) {
    check(sqlite3_bind_int64(stmt_, index, static_cast<sqlite3_int64>(value)));
    return *this;
  }
  // ?1 to ?5 of the statements that store a document. The values are the
  // caller's, alive until this handle resets the statement, so SQLite reads
  // them in place instead of copying the body.
  Query& bindDocument(const std::string& project, const std::string& collection, const std::string& id,
                      const std::string& body, uint64_t sequence) {
    check(sqlite3_bind_text(stmt_, 1, project.data(), static_cast<int>(project.size()), SQLITE_STATIC));
    check(sqlite3_bind_text(stmt_, 2, collection.data(), static_cast<int>(collection.size()), SQLITE_STATIC));
    check(sqlite3_bind_blob(stmt_, 3, id.data(), static_cast<int>(id.size()), SQLITE_STATIC));
    check(sqlite3_bind_blob(stmt_, 4, body.data(), static_cast<int>(body.size()), SQLITE_STATIC));
    return bind(5, sequence);
  }
  // True while a row is available.
  bool step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw StoreError(std::string("store statement failed: ") + sqlite3_errmsg(db_));
  }
  // Steps to the end; returns the rows changed.
  int run() {
    while (step()) {
    }
    // The count belongs to the last finished INSERT, UPDATE or DELETE on the connection, so it has
    // no meaning after a SELECT. An INSERT stopped by ON CONFLICT DO NOTHING gives 0, which is how
    // the ensure and insert methods detect an existing row.
    return sqlite3_changes(db_);
  }
  std::string text(int column) {
    // Serves text and blob columns alike. The pointer is fetched before the size because fetching
    // may convert the value. SQLite returns null for a zero-length blob as well as for NULL; both
    // become an empty string. The bytes are copied because the pointer dies with the next step.
    const void* data = sqlite3_column_blob(stmt_, column);
    const int size = sqlite3_column_bytes(stmt_, column);
    return data ? std::string(static_cast<const char*>(data), static_cast<size_t>(size)) : std::string();
  }
  uint64_t integer(int column) { return static_cast<uint64_t>(sqlite3_column_int64(stmt_, column)); }

 private:
  void check(int rc) {
    if (rc != SQLITE_OK) throw StoreError(std::string("cannot bind value: ") + sqlite3_errmsg(db_));
  }
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

// Creates the data folder and the folders above it that are missing, and
// syncs the folder that holds each new one: a new folder's name is durable
// only once its parent is synced, and SQLite syncs the folder of its log, never
// the folders above it. Without this a power cut soon after the first start
// may take the whole data folder, with every commit acknowledged in it.
void createDurably(const std::string& dataDir) {
  std::vector<std::filesystem::path> created;
  std::error_code ec;
  for (auto folder = std::filesystem::absolute(dataDir, ec).lexically_normal();
       !ec && folder.has_relative_path() && !std::filesystem::exists(folder, ec); folder = folder.parent_path()) {
    created.push_back(folder);
  }
  std::filesystem::create_directories(dataDir, ec);
  if (ec) throw StoreError("cannot create data directory " + dataDir + ": " + ec.message());
  for (const auto& folder : created) {
    const std::string parent = folder.parent_path().string();
    const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool synced = fd >= 0 && ::fsync(fd) == 0;
    const int error = errno;
    if (fd >= 0) ::close(fd);
    if (!synced) throw StoreError("cannot sync folder " + parent + ": " + std::strerror(error));
  }
}

}  // namespace

// One SQLite connection with its prepared statements; one thread at a time.
class SqliteStore::Connection {
 public:
  // kCheckpointer: read-write, syncing as the writer does, on the schema the writer made.
  enum class Access { kWriter, kReader, kCheckpointer };

  Connection(const std::string& path, Access access, bool syncFull) {
    const int flags = (access == Access::kWriter         ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE
                       : access == Access::kCheckpointer ? SQLITE_OPEN_READWRITE
                                                         : SQLITE_OPEN_READONLY) |
                      SQLITE_OPEN_NOMUTEX;
    // "unix-excl": the process holds the file's lock from its first use to
    // its end and keeps the log's index in its own memory, shared by its
    // connections: no file-lock calls per transaction (six a commit with the
    // default VFS), and no second process can open the store beside the server.
    if (sqlite3_open_v2(path.c_str(), &db_, flags, "unix-excl") != SQLITE_OK) {
      std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
      sqlite3_close(db_);
      throw StoreError("cannot open store " + path + ": " + message);
    }
    if (access == Access::kWriter) {
      // The first read takes the process's lock on the file: when another
      // process holds it, say so now rather than after the busy wait.
      if (sqlite3_exec(db_, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) == SQLITE_BUSY) {
        sqlite3_close(db_);
        throw StoreError("store " + path + " is in use by another process (one server to a data folder)");
      }
    }
    sqlite3_busy_timeout(db_, 10000);
    if (access == Access::kReader) return;  // the writer made the schema, and WAL mode stays with the file
    // A checkpoint syncs the log before it copies and the database after, as this says.
    exec(syncFull ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
    if (access == Access::kCheckpointer) return;
    exec("PRAGMA journal_mode=WAL");
    exec("CREATE TABLE IF NOT EXISTS projects(name TEXT PRIMARY KEY, seq INTEGER NOT NULL)");
    exec("CREATE TABLE IF NOT EXISTS collections(project TEXT NOT NULL, name TEXT NOT NULL,"
         " pinned INTEGER NOT NULL, seq INTEGER NOT NULL, PRIMARY KEY(project, name))");
    if (!hasTable("docs")) {
      // Keyed by the sequence: a write appends to the table's last page and
      // touches one index, not a table and two indexes. Stores made before
      // keep their layout (and its index by sequence); the statements suit both.
      exec("CREATE TABLE docs(seq INTEGER PRIMARY KEY, project TEXT NOT NULL, collection TEXT NOT NULL,"
           " id BLOB NOT NULL, body BLOB NOT NULL, UNIQUE(project, collection, id))");
    } else if (!hasTable("docs_by_seq")) {
      exec("CREATE INDEX IF NOT EXISTS docs_by_seq ON docs(seq)");
    }
    exec("CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL)");
    exec("CREATE TABLE IF NOT EXISTS migrations(name TEXT PRIMARY KEY)");
  }
  ~Connection() {
    for (auto& entry : statements_) sqlite3_finalize(entry.second);
    sqlite3_close(db_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void exec(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
      std::string message = error ? error : sqlite3_errmsg(db_);
      sqlite3_free(error);
      throw commandFailed(sql, message);
    }
  }
  // exec() for the statements every batch runs (BEGIN, COMMIT, ROLLBACK):
  // prepared once, where sqlite3_exec would compile them each time.
  void execCached(const char* sql) {
    Query q = query(sql);
    try {
      q.run();
    } catch (const StoreError&) {
      throw commandFailed(sql, sqlite3_errmsg(db_));
    }
  }
  static StoreError commandFailed(const char* sql, const std::string& message) {
    return StoreError(std::string("store command failed (") + sql + "): " + message);
  }
  bool inTransaction() { return !sqlite3_get_autocommit(db_); }
  sqlite3* handle() { return db_; }
  // A table or an index of that name exists.
  bool hasTable(const char* name) {
    Query q = query("SELECT 1 FROM sqlite_master WHERE name=?1");
    q.bind(1, std::string(name));
    return q.step();
  }

  // The cached statement for `sql` (a literal: cached by its address).
  Query query(const char* sql) {
    // Compares pointers, not characters, so a text built at run time could miss its statement or,
    // if its memory were reused, match the wrong one. Two live handles for one text would share a
    // cursor, and the first to go would reset the other, so a query must not be nested inside
    // itself.
    for (auto& [text, stmt] : statements_) {
      if (text == sql) return Query(db_, stmt);
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) {
      throw StoreError(std::string("cannot prepare statement: ") + sqlite3_errmsg(db_));
    }
    statements_.emplace_back(sql, stmt);
    return Query(db_, stmt);
  }

  // What it sees depends on the connection: on the writer also the rows of the open transaction,
  // on a reader only committed ones.
  std::optional<StoredDocument> readDocument(const std::string& project, const std::string& collection,
                                             const std::string& id) {
    Query q = query("SELECT body, seq FROM docs WHERE project=?1 AND collection=?2 AND id=?3");
    q.bind(1, project).bind(2, collection).bindBlob(3, id);
    if (!q.step()) return std::nullopt;
    return StoredDocument{q.text(0), q.integer(1)};
  }

 private:
  sqlite3* db_ = nullptr;
  std::vector<std::pair<const char*, sqlite3_stmt*>> statements_;
};

SqliteStore::SqliteStore(const std::string& dataDir, bool syncFull)
    : path_((std::filesystem::path(dataDir) / "store.db").string()) {
  createDurably(dataDir);
  writer_ = std::make_unique<Connection>(path_, Connection::Access::kWriter, syncFull);
  checkpointer_ = std::make_unique<Connection>(path_, Connection::Access::kCheckpointer, syncFull);
  // Replaces SQLite's own checkpoint after a commit, which would copy the log
  // into the database (and sync both) inside the commit of whichever write
  // filled it: every few hundred writes, one waited for all of that.
  sqlite3_wal_hook(writer_->handle(), &SqliteStore::afterCommit, this);
  checkpointThread_ = std::thread([this] { checkpointLoop(); });
}

SqliteStore::~SqliteStore() {
  {
    std::lock_guard<std::mutex> lock(checkpointMutex_);
    stopping_ = true;
  }
  checkpointWanted_.notify_one();
  checkpointThread_.join();
}

int SqliteStore::afterCommit(void* self, sqlite3* db, const char*, int logPages) {
  auto* store = static_cast<SqliteStore*>(self);
  // While writes keep coming the log is never wholly copied when the next one
  // starts, so it does not restart and stays over any fixed size: a checkpoint
  // is due once it has grown by kCheckpointPages since the last, not after
  // every commit (back to back, each syncing the log and the database).
  if (logPages < store->logPagesAtLastCheckpoint_) store->logPagesAtLastCheckpoint_ = 0;  // it restarted
  if (logPages >= kCheckpointPages * 8) {
    // The checkpoints fall behind (long readers, a slow disk): the commit
    // copies what it can itself, so that the log stays bounded.
    sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    store->logPagesAtLastCheckpoint_ = 0;
  } else if (logPages - store->logPagesAtLastCheckpoint_ >= kCheckpointPages) {
    store->logPagesAtLastCheckpoint_ = logPages;
    {
      std::lock_guard<std::mutex> lock(store->checkpointMutex_);
      store->checkpointDue_ = true;
    }
    store->checkpointWanted_.notify_one();
  }
  return SQLITE_OK;
}

void SqliteStore::checkpointLoop() {
  std::unique_lock<std::mutex> lock(checkpointMutex_);
  for (;;) {
    checkpointWanted_.wait(lock, [this] { return checkpointDue_ || stopping_; });
    if (stopping_) return;
    checkpointDue_ = false;
    lock.unlock();
    // Passive: copies what no reader still needs, never waits for the writer
    // or a reader. A failure (a full disk) leaves the pages in the log, from
    // where the next checkpoint copies them.
    sqlite3_wal_checkpoint_v2(checkpointer_->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    lock.lock();
  }
}

// Lends fn a read-only connection from the pool, opened on demand. fn must return a value that
// does not point into the connection, because another thread may get it as soon as this returns.
template <typename Fn>
auto SqliteStore::withReader(Fn fn) {
  std::unique_ptr<Connection> connection;
  {
    std::unique_lock<std::mutex> lock(readersMutex_);
    // openReaders_ counts idle and lent connections together. With 16 open and none idle, the next
    // caller waits; with 15 it opens another.
    readerReturned_.wait(lock, [this] { return !idleReaders_.empty() || openReaders_ < kMaxReaders; });
    if (!idleReaders_.empty()) {
      connection = std::move(idleReaders_.back());
      idleReaders_.pop_back();
    } else {
      ++openReaders_;  // claimed now, opened outside the lock
    }
  }
  if (!connection) {
    try {
      connection = std::make_unique<Connection>(path_, Connection::Access::kReader, false);
    } catch (...) {
      {
        std::lock_guard<std::mutex> lock(readersMutex_);
        // Gives the claim back, or failed opens would use up the places for good. A waiter is then
        // woken, since it may now open one itself.
        --openReaders_;
      }
      readerReturned_.notify_one();
      throw;
    }
  }
  // Runs after fn's result is built, and also when fn throws. The Query handles inside fn are gone
  // by then, so the connection returns with its statements reset.
  struct GiveBack {
    SqliteStore* store;
    std::unique_ptr<Connection>& connection;
    ~GiveBack() {
      {
        std::lock_guard<std::mutex> lock(store->readersMutex_);
        store->idleReaders_.push_back(std::move(connection));
      }
      store->readerReturned_.notify_one();
    }
  } giveBack{this, connection};
  return fn(*connection);
}

void SqliteStore::begin() { writer_->execCached("BEGIN IMMEDIATE"); }
void SqliteStore::commit() { writer_->execCached("COMMIT"); }
void SqliteStore::rollback() {
  try {
    if (writer_->inTransaction()) writer_->execCached("ROLLBACK");
  } catch (const StoreError&) {
    // SQLite has rolled back already when a rollback itself fails.
  }
}

// True when the project is new. An existing one keeps its first sequence, so a repeated call adds
// nothing to the change stream.
bool SqliteStore::ensureProject(const std::string& name, uint64_t sequence) {
  return writer_->query("INSERT INTO projects(name, seq) VALUES(?1, ?2) ON CONFLICT DO NOTHING")
             .bind(1, name)
             .bind(2, sequence)
             .run() > 0;
}

// Works like ensureProject. An existing collection also keeps its pinned flag, even when the call
// passes a different one.
bool SqliteStore::ensureCollection(const std::string& project, const std::string& name, bool pinned,
                                   uint64_t sequence) {
  return writer_
             ->query("INSERT INTO collections(project, name, pinned, seq) VALUES(?1, ?2, ?3, ?4)"
                     " ON CONFLICT DO NOTHING")
             .bind(1, project)
             .bind(2, name)
             .bind(3, uint64_t{pinned})
             .bind(4, sequence)
             .run() > 0;
}

// A repeated insert is told from a clash by comparing bodies. With "a" stored at sequence 5,
// inserting "a" at 9 gives kIdentical and "b" gives kConflict; both set *existingSequence to 5 and
// leave the row alone. On kInserted it is not written.
InsertOutcome SqliteStore::insertDocument(const std::string& project, const std::string& collection,
                                          const std::string& id, const std::string& body, uint64_t sequence,
                                          uint64_t* existingSequence) {
  const int inserted = writer_
                           ->query("INSERT INTO docs(project, collection, id, body, seq) VALUES(?1, ?2, ?3, ?4, ?5)"
                                   " ON CONFLICT DO NOTHING")
                           .bindDocument(project, collection, id, body, sequence)
                           .run();
  if (inserted > 0) return InsertOutcome::kInserted;
  // Read through the writer because the row may belong to the transaction still open, which a
  // reader would not see.
  const std::optional<StoredDocument> existing = writer_->readDocument(project, collection, id);
  if (!existing) throw StoreError("document vanished during insert");
  *existingSequence = existing->sequence;
  return existing->body == body ? InsertOutcome::kIdentical : InsertOutcome::kConflict;
}

void SqliteStore::upsertDocument(const std::string& project, const std::string& collection, const std::string& id,
                                 const std::string& body, uint64_t sequence) {
  writer_
      ->query("INSERT INTO docs(project, collection, id, body, seq) VALUES(?1, ?2, ?3, ?4, ?5)"
              " ON CONFLICT(project, collection, id) DO UPDATE SET body=excluded.body, seq=excluded.seq")
      .bindDocument(project, collection, id, body, sequence)
      .run();
}

void SqliteStore::setMeta(const std::string& key, const std::string& value) {
  writer_->query("INSERT INTO meta(key, value) VALUES(?1, ?2) ON CONFLICT DO UPDATE SET value=excluded.value")
      .bind(1, key)
      .bind(2, value)
      .run();
}

void SqliteStore::recordMigration(const std::string& name) {
  // A plain INSERT: recording a name twice violates the primary key and throws.
  writer_->query("INSERT INTO migrations(name) VALUES(?1)").bind(1, name).run();
}

uint64_t SqliteStore::maxSequence() {
  // The outer max yields NULL if one argument is NULL, and max(seq) of an empty table is NULL,
  // hence ifnull. Projects up to 3, no collections and documents up to 7 give max(3, 0, 7) = 7; an
  // empty store gives 0.
  Query q = writer_->query(
      "SELECT max(ifnull((SELECT max(seq) FROM projects), 0), ifnull((SELECT max(seq) FROM collections), 0),"
      " ifnull((SELECT max(seq) FROM docs), 0))");
  return q.step() ? q.integer(0) : 0;
}

void SqliteStore::forEachProject(const std::function<void(const std::string&)>& visit) {
  // visit runs while this statement is still open, so it must not start the same listing again.
  Query q = writer_->query("SELECT name FROM projects ORDER BY seq");
  while (q.step()) visit(q.text(0));
}

void SqliteStore::forEachCollection(const std::function<void(const std::string&, const std::string&, bool)>& visit) {
  Query q = writer_->query("SELECT project, name, pinned FROM collections ORDER BY seq");
  while (q.step()) visit(q.text(0), q.text(1), q.integer(2) != 0);
}

void SqliteStore::forEachDocument(
    const std::function<bool(const std::string&, const std::string&)>& withBody,
    const std::function<void(const std::string&, const std::string&, const std::string&, const std::string*,
                             uint64_t)>& visit) {
  // The scan leaves bodies out; they are read one at a time and only where withBody asks, so a
  // large store is never held in memory by this loop. The inner lookup has its own SQL text and
  // thus its own statement, which leaves the cursor of the scan alone.
  Query q = writer_->query("SELECT project, collection, id, seq FROM docs ORDER BY seq");
  while (q.step()) {
    const std::string project = q.text(0), collection = q.text(1), id = q.text(2);
    if (withBody(project, collection)) {
      const std::optional<StoredDocument> document = writer_->readDocument(project, collection, id);
      visit(project, collection, id, document ? &document->body : nullptr, q.integer(3));
    } else {
      visit(project, collection, id, nullptr, q.integer(3));
    }
  }
}

std::optional<StoredDocument> SqliteStore::readDocument(const std::string& project, const std::string& collection,
                                                        const std::string& id) {
  return withReader([&](Connection& c) { return c.readDocument(project, collection, id); });
}

std::vector<StoredChange> SqliteStore::changesAfter(uint64_t sequence, size_t limit, size_t maxBytes) {
  return withReader([&](Connection& c) {
    // A single statement, so the three tables are read from one snapshot and merged by column 2,
    // the sequence. The literals 0, 1 and 2 are cast to StoredChange::Kind and must match its
    // values.
    Query q = c.query(
        "SELECT 0, seq, name, '', '', '', 0 FROM projects WHERE seq > ?1"
        " UNION ALL SELECT 1, seq, project, name, '', '', pinned FROM collections WHERE seq > ?1"
        " UNION ALL SELECT 2, seq, project, collection, id, body, 0 FROM docs WHERE seq > ?1"
        " ORDER BY 2 LIMIT ?2");
    q.bind(1, sequence).bind(2, uint64_t{limit});
    std::vector<StoredChange> changes;
    size_t bytes = 0;
    // The size is tested before the step, so the body that crosses the limit is still returned.
    // With maxBytes 100 and bodies of 60 bytes, the sum is 60, then 120, and two changes come
    // back. A single body above the limit thus still gets through.
    while (bytes < maxBytes && q.step()) {
      StoredChange change;
      change.kind = static_cast<StoredChange::Kind>(q.integer(0));
      change.sequence = q.integer(1);
      change.project = q.text(2);
      change.collection = q.text(3);
      change.id = q.text(4);
      change.body = q.text(5);
      change.pinned = q.integer(6) != 0;
      bytes += change.body.size();
      changes.push_back(std::move(change));
    }
    return changes;
  });
}

std::optional<std::string> SqliteStore::meta(const std::string& key) {
  return withReader([&](Connection& c) -> std::optional<std::string> {
    Query q = c.query("SELECT value FROM meta WHERE key=?1");
    q.bind(1, key);
    // No value means that the key is not stored; a stored empty value comes back as an empty
    // string.
    if (!q.step()) return std::nullopt;
    return q.text(0);
  });
}

bool SqliteStore::migrationApplied(const std::string& name) {
  return withReader([&](Connection& c) {
    // Answers from committed data, so a migration recorded in a transaction that is still open
    // does not count yet.
    Query q = c.query("SELECT 1 FROM migrations WHERE name=?1");
    q.bind(1, name);
    return q.step();
  });
}

}  // namespace refserver
