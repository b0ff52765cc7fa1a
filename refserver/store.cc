// SQLite schema and statements of the reference server's store.
#include "store.h"

namespace refserver {

class StoreConnection::Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
      throw StoreError(std::string("cannot prepare statement: ") + sqlite3_errmsg(db));
    }
  }
  ~Statement() { sqlite3_finalize(stmt_); }

  Statement& bind(int index, const std::string& text) {
    check(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
    return *this;
  }
  Statement& bindBlob(int index, const std::string& bytes) {
    check(sqlite3_bind_blob(stmt_, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT));
    return *this;
  }
  Statement& bind(int index, uint64_t value) {
    check(sqlite3_bind_int64(stmt_, index, static_cast<sqlite3_int64>(value)));
    return *this;
  }
  // True while a row is available.
  bool step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw StoreError(std::string("store statement failed: ") + sqlite3_errmsg(db_));
  }
  void run() {
    while (step()) {
    }
    reset();
  }
  void reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  std::string text(int column) {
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
  sqlite3_stmt* stmt_ = nullptr;
};

namespace {
// Resets a statement however the scope that used it ends.
struct ResetOnExit {
  std::function<void()> reset;
  ~ResetOnExit() { reset(); }
};
}  // namespace

StoreConnection::StoreConnection(const std::string& path, bool syncFull) {
  if (sqlite3_open_v2(path.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    throw StoreError("cannot open store " + path + ": " + message);
  }
  sqlite3_busy_timeout(db_, 10000);
  exec("PRAGMA journal_mode=WAL");
  exec(syncFull ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
  exec("CREATE TABLE IF NOT EXISTS projects(name TEXT PRIMARY KEY, seq INTEGER NOT NULL)");
  exec("CREATE TABLE IF NOT EXISTS collections(project TEXT NOT NULL, name TEXT NOT NULL,"
       " pinned INTEGER NOT NULL, seq INTEGER NOT NULL, PRIMARY KEY(project, name))");
  exec("CREATE TABLE IF NOT EXISTS docs(project TEXT NOT NULL, collection TEXT NOT NULL,"
       " id BLOB NOT NULL, body BLOB NOT NULL, seq INTEGER NOT NULL,"
       " PRIMARY KEY(project, collection, id))");
  exec("CREATE INDEX IF NOT EXISTS docs_by_seq ON docs(seq)");
  exec("CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL)");
  exec("CREATE TABLE IF NOT EXISTS migrations(name TEXT PRIMARY KEY)");
}

StoreConnection::~StoreConnection() {
  statements_.clear();
  sqlite3_close(db_);
}

void StoreConnection::exec(const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    std::string message = error ? error : "unknown error";
    sqlite3_free(error);
    throw StoreError(std::string("store command failed (") + sql + "): " + message);
  }
}

StoreConnection::Statement& StoreConnection::statement(const char* sql) {
  for (auto& [text, stmt] : statements_) {
    if (text == sql) return *stmt;
  }
  statements_.emplace_back(sql, std::make_unique<Statement>(db_, sql));
  return *statements_.back().second;
}

void StoreConnection::begin() { exec("BEGIN IMMEDIATE"); }
void StoreConnection::commit() { exec("COMMIT"); }
void StoreConnection::rollback() {
  if (!sqlite3_get_autocommit(db_)) exec("ROLLBACK");
}

bool StoreConnection::ensureProject(const std::string& name, uint64_t sequence) {
  Statement& s = statement("INSERT INTO projects(name, seq) VALUES(?1, ?2) ON CONFLICT DO NOTHING");
  s.bind(1, name).bind(2, sequence).run();
  return sqlite3_changes(db_) > 0;
}

bool StoreConnection::ensureCollection(const std::string& project, const std::string& name,
                                       bool pinned, uint64_t sequence) {
  Statement& s = statement(
      "INSERT INTO collections(project, name, pinned, seq) VALUES(?1, ?2, ?3, ?4) ON CONFLICT DO NOTHING");
  s.bind(1, project).bind(2, name).bind(3, uint64_t{pinned}).bind(4, sequence).run();
  return sqlite3_changes(db_) > 0;
}

InsertOutcome StoreConnection::insertDocument(const std::string& project, const std::string& collection,
                                              const std::string& id, const std::string& body,
                                              uint64_t sequence, uint64_t* existingSequence) {
  Statement& ins = statement(
      "INSERT INTO docs(project, collection, id, body, seq) VALUES(?1, ?2, ?3, ?4, ?5)"
      " ON CONFLICT DO NOTHING");
  ins.bind(1, project).bind(2, collection).bindBlob(3, id).bindBlob(4, body).bind(5, sequence).run();
  if (sqlite3_changes(db_) > 0) return InsertOutcome::kInserted;
  Statement& sel = statement("SELECT body, seq FROM docs WHERE project=?1 AND collection=?2 AND id=?3");
  ResetOnExit resetSel{[&] { sel.reset(); }};
  sel.bind(1, project).bind(2, collection).bindBlob(3, id);
  if (!sel.step()) throw StoreError("document vanished during insert");
  *existingSequence = sel.integer(1);
  return sel.text(0) == body ? InsertOutcome::kIdentical : InsertOutcome::kConflict;
}

void StoreConnection::upsertDocument(const std::string& project, const std::string& collection,
                                     const std::string& id, const std::string& body, uint64_t sequence) {
  Statement& s = statement(
      "INSERT INTO docs(project, collection, id, body, seq) VALUES(?1, ?2, ?3, ?4, ?5)"
      " ON CONFLICT DO UPDATE SET body=excluded.body, seq=excluded.seq");
  s.bind(1, project).bind(2, collection).bindBlob(3, id).bindBlob(4, body).bind(5, sequence).run();
}

std::optional<std::string> StoreConnection::readBody(const std::string& project,
                                                     const std::string& collection, const std::string& id) {
  Statement& s = statement("SELECT body FROM docs WHERE project=?1 AND collection=?2 AND id=?3");
  ResetOnExit reset{[&] { s.reset(); }};
  s.bind(1, project).bind(2, collection).bindBlob(3, id);
  if (!s.step()) return std::nullopt;
  return s.text(0);
}

std::vector<StoredChange> StoreConnection::changesAfter(uint64_t sequence, size_t limit, size_t maxBytes) {
  Statement& s = statement(
      "SELECT 0, seq, name, '', '', '', 0 FROM projects WHERE seq > ?1"
      " UNION ALL SELECT 1, seq, project, name, '', '', pinned FROM collections WHERE seq > ?1"
      " UNION ALL SELECT 2, seq, project, collection, id, body, 0 FROM docs WHERE seq > ?1"
      " ORDER BY 2 LIMIT ?2");
  ResetOnExit reset{[&] { s.reset(); }};
  s.bind(1, sequence).bind(2, uint64_t{limit});
  std::vector<StoredChange> changes;
  size_t bytes = 0;
  while (bytes < maxBytes && s.step()) {
    StoredChange c;
    c.kind = static_cast<StoredChange::Kind>(s.integer(0));
    c.sequence = s.integer(1);
    c.project = s.text(2);
    c.collection = s.text(3);
    c.id = s.text(4);
    c.body = s.text(5);
    c.pinned = s.integer(6) != 0;
    bytes += c.body.size();
    changes.push_back(std::move(c));
  }
  return changes;
}

uint64_t StoreConnection::maxSequence() {
  Statement& s = statement(
      "SELECT max(ifnull((SELECT max(seq) FROM projects), 0), ifnull((SELECT max(seq) FROM collections), 0),"
      " ifnull((SELECT max(seq) FROM docs), 0))");
  ResetOnExit reset{[&] { s.reset(); }};
  return s.step() ? s.integer(0) : 0;
}

std::optional<std::string> StoreConnection::meta(const std::string& key) {
  Statement& s = statement("SELECT value FROM meta WHERE key=?1");
  ResetOnExit reset{[&] { s.reset(); }};
  s.bind(1, key);
  if (!s.step()) return std::nullopt;
  return s.text(0);
}

void StoreConnection::setMeta(const std::string& key, const std::string& value) {
  statement("INSERT INTO meta(key, value) VALUES(?1, ?2) ON CONFLICT DO UPDATE SET value=excluded.value")
      .bind(1, key)
      .bind(2, value)
      .run();
}

bool StoreConnection::migrationApplied(const std::string& name) {
  Statement& s = statement("SELECT 1 FROM migrations WHERE name=?1");
  ResetOnExit reset{[&] { s.reset(); }};
  s.bind(1, name);
  return s.step();
}

void StoreConnection::recordMigration(const std::string& name) {
  statement("INSERT INTO migrations(name) VALUES(?1)").bind(1, name).run();
}

void StoreConnection::forEachProject(const std::function<void(const std::string&)>& visit) {
  Statement& s = statement("SELECT name FROM projects ORDER BY seq");
  ResetOnExit reset{[&] { s.reset(); }};
  while (s.step()) visit(s.text(0));
}

void StoreConnection::forEachCollection(
    const std::function<void(const std::string&, const std::string&, bool)>& visit) {
  Statement& s = statement("SELECT project, name, pinned FROM collections ORDER BY seq");
  ResetOnExit reset{[&] { s.reset(); }};
  while (s.step()) visit(s.text(0), s.text(1), s.integer(2) != 0);
}

void StoreConnection::forEachDocument(
    const std::function<bool(const std::string&, const std::string&)>& withBody,
    const std::function<void(const std::string&, const std::string&, const std::string&,
                             const std::string*, uint64_t)>& visit) {
  Statement& s = statement("SELECT project, collection, id, seq FROM docs ORDER BY seq");
  ResetOnExit reset{[&] { s.reset(); }};
  while (s.step()) {
    const std::string project = s.text(0), collection = s.text(1), id = s.text(2);
    if (withBody(project, collection)) {
      const std::optional<std::string> body = readBody(project, collection, id);
      visit(project, collection, id, body ? &*body : nullptr, s.integer(3));
    } else {
      visit(project, collection, id, nullptr, s.integer(3));
    }
  }
}

std::unique_ptr<StoreConnection> ReaderPool::borrow() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!idle_.empty()) {
      auto connection = std::move(idle_.back());
      idle_.pop_back();
      return connection;
    }
  }
  return std::make_unique<StoreConnection>(path_, false);
}

void ReaderPool::giveBack(std::unique_ptr<StoreConnection> connection) {
  if (!connection) return;
  std::lock_guard<std::mutex> lock(mutex_);
  idle_.push_back(std::move(connection));
}

}  // namespace refserver
