// PostgreSQL implementation of tarnwick::database::Client over libpq, built
// once per interface revision, so that the unchanged load-test programs judge
// a PostgreSQL server (one started by pg-server.sh, next to this file).
//
// Mapping. Config::address is host:port; the library connects to the
// database "postgres" as the superuser "tarnwick" that pg-server.sh's initdb
// made (passed explicitly, so a client run as any OS user connects), without
// a password: those servers trust loopback only. Project and collection names
// are checked against [A-Za-z0-9_.-]{1,64} (INVALID_ARGUMENT otherwise); the
// document id may hold any byte. Every value travels as a parameter of a
// prepared statement, never inside SQL text. The store (schema.sql):
//
//   tw_projects(name)                            created projects; "default" always
//   tw_collections(project, name, residency)     "pinned" | "evictable"
//   tw_documents(project, collection, id bytea, body bytea, revision)
//                                                the document's JSON text as serialised
//   tw_revision                                  the sequence behind the returned revisions
//
// - A write is one call of the function tw_write, one transaction: the
//   project check, the collection (created evictable when new), the document
//   and its revision together or not at all. Revisions come from the
//   sequence and are returned as decimal text; they increase, with gaps only
//   where two writers raced for one id or after a crash.
// - insert: an identical body succeeds and returns the stored revision, a
//   different one is ALREADY_EXISTS; upsert creates or replaces. Writes,
//   createCollection, listCollections and getMemoryStats in an unknown project
//   are NOT_FOUND; get of a missing document, collection or project is empty.
//   Document and collection expiry (ttlSeconds) is UNIMPLEMENTED and collection
//   flags must be 0, as in the reference server. Pinning a collection before
//   its first write: INSERT INTO tw_collections VALUES ('<project>',
//   '<collection>', 'pinned') (the target's pinned set-up does so for
//   default/settings).
// - Bodies are bytea, stored and read back byte for byte (never jsonb, which
//   would reorder keys and rewrite numbers) and parsed on the way out.
// - getMemoryStats: PostgreSQL keeps every document (on disk, cached in its
//   shared buffers) and never evicts one to a stub. residentBytes is the
//   size of the three tables with their indexes and TOAST; there is no cap
//   (capBytes 0, pressure "unlimited" at 0 %, as the Redis library says
//   without maxmemory). Per collection: documentCount = its rows,
//   residentBytes = the sum of their body lengths, evictedStubCount = 0,
//   residency from tw_collections. What the programs can then conclude:
//   integrity_check reads everything back (a PASS proves no loss, but its
//   warning says the evict-then-page-in path was never exercised);
//   pinned_check sees "settings" intact but never "bulk evicted > 0", so it
//   gives FAIL on any healthy server of this kind; replica_eviction_check
//   finds everything on the standby with no stubs: INCONCLUSIVE, and the
//   runner's follower reading says the follower holds more than its cap
//   (PostgreSQL has none); mixed_rw_check never sees a cold miss.
// - Failures: what() is the status name, ": " and the message. Failing to
//   connect, and the SQLSTATEs of class 08 (connection), 57P01 to 57P03
//   (shutdown, crash, starting up) and a connection lost mid-call are
//   UNAVAILABLE and retried on a fresh connection with the configured
//   doubling, capped, jittered pause; 25006 read_only_sql_transaction (a
//   standby) is FAILED_PRECONDITION; class 53 (disk full, out of memory, too
//   many connections) is RESOURCE_EXHAUSTED; 23505 unique_violation is
//   ALREADY_EXISTS; 57014 from statement_timeout is DEADLINE_EXCEEDED (from a
//   cancel request CANCELLED); 40001 and 40P01 are ABORTED; class 28 is
//   UNAUTHENTICATED, 42501 PERMISSION_DENIED; 42P01 and 42883 (the store's
//   tables or functions missing) FAILED_PRECONDITION; anything else UNKNOWN
//   with PostgreSQL's text.
// - Deadlines: the connection is non-blocking and every attempt (connect,
//   send, reply) waits in poll() for what is left of timeoutMs, so a call
//   never blocks past it; no reply in time is DEADLINE_EXCEEDED and drops the
//   connection (the reply may still come). The server's statement_timeout is
//   set to timeoutMs too, so it abandons a statement the client gave up on.
#include "client.h"

#include <errno.h>
#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <string_view>

#include "client_common/calls.h"
#include "client_common/project_of.h"
#include "client_common/rules.h"

namespace tarnwick::database {
namespace {

const char* const kDatabase = "postgres";
const char* const kUser = "tarnwick";
constexpr Oid kTextOid = 25;
constexpr Oid kByteaOid = 17;

// PostgreSQL's message without the severity prefix and the trailing newline.
std::string trimmed(const char* message) {
  std::string text = message ? message : "";
  for (const char* prefix : {"ERROR:  ", "FATAL:  ", "PANIC:  "}) {
    if (text.rfind(prefix, 0) == 0) text.erase(0, std::strlen(prefix));
  }
  // libpq's multi-line reports become one line.
  std::string line;
  for (char c : text) {
    const bool blank = c == '\n' || c == '\t' || c == ' ';
    if (blank && (line.empty() || line.back() == ' ')) continue;
    line.push_back(blank ? ' ' : c);
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

// The status name of an error by its SQLSTATE.
std::string_view codeOfSqlState(std::string_view state, std::string_view message) {
  static const std::map<std::string_view, std::string_view> kCodes = {
      {"57P01", "UNAVAILABLE"},        {"57P02", "UNAVAILABLE"},       {"57P03", "UNAVAILABLE"},
      {"25006", "FAILED_PRECONDITION"}, {"23505", "ALREADY_EXISTS"},    {"40001", "ABORTED"},
      {"40P01", "ABORTED"},            {"42501", "PERMISSION_DENIED"}, {"42P01", "FAILED_PRECONDITION"},
      {"42883", "FAILED_PRECONDITION"}};
  if (state == "57014") {
    return message.find("statement timeout") != std::string_view::npos ? "DEADLINE_EXCEEDED" : "CANCELLED";
  }
  const auto found = kCodes.find(state);
  if (found != kCodes.end()) return found->second;
  const std::string_view family = state.substr(0, 2);
  if (family == "08") return "UNAVAILABLE";
  if (family == "53") return "RESOURCE_EXHAUSTED";
  if (family == "28") return "UNAUTHENTICATED";
  return "UNKNOWN";
}

struct ResultDeleter {
  void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// The statements, prepared on a connection at their first use. Identifiers
// are fixed here; every value is a parameter.
enum class Statement { kWrite, kCreateCollection, kCreateProject, kGet, kList, kStats, kCount };

struct StatementText {
  const char* name;
  const char* sql;
  std::vector<Oid> types;
};

const StatementText& statementText(Statement statement) {
  static const std::array<StatementText, static_cast<size_t>(Statement::kCount)> kTexts = {{
      {"tw_write", "SELECT outcome, rev FROM tw_write($1, $2, $3, $4, $5)",
       {kTextOid, kTextOid, kTextOid, kByteaOid, kByteaOid}},
      {"tw_create_collection", "SELECT tw_create_collection($1, $2, $3)", {kTextOid, kTextOid, kTextOid}},
      {"tw_create_project", "INSERT INTO tw_projects VALUES ($1) ON CONFLICT DO NOTHING", {kTextOid}},
      {"tw_get", "SELECT body FROM tw_documents WHERE project = $1 AND collection = $2 AND id = $3",
       {kTextOid, kTextOid, kByteaOid}},
      // No row: no such project; one row with a null name: a project without collections.
      {"tw_list", "SELECT c.name FROM tw_projects p LEFT JOIN tw_collections c ON c.project = p.name "
                  "WHERE p.name = $1",
       {kTextOid}},
      {"tw_stats",
       "SELECT c.name, c.residency, coalesce(d.n, 0), coalesce(d.bytes, 0), s.size "
       "FROM tw_projects p "
       "CROSS JOIN (SELECT pg_total_relation_size('tw_documents') + pg_total_relation_size('tw_collections') + "
       "pg_total_relation_size('tw_projects') AS size) s "
       "LEFT JOIN tw_collections c ON c.project = p.name "
       "LEFT JOIN (SELECT collection, count(*) AS n, sum(octet_length(body)) AS bytes FROM tw_documents "
       "WHERE project = $1 GROUP BY collection) d ON d.collection = c.name "
       "WHERE p.name = $1",
       {kTextOid}},
  }};
  return kTexts[static_cast<size_t>(statement)];
}

// A parameter: text (format 0) or raw bytes (format 1, for bytea).
struct Param {
  std::string_view value;
  bool binary = false;
};

using Clock = std::chrono::steady_clock;

// One connection to the server, reopened after any transport failure. Used by
// one thread at a time, like the Client owning it.
class Connection {
 public:
  explicit Connection(const Client::Config& config) : config_(config) {}
  ~Connection() { close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs a prepared statement within one attempt's deadline and returns its
  // result; a failure throws its Failure.
  Result run(Statement statement, const std::vector<Param>& params, bool binaryResult = false) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs());
    open(deadline);
    const size_t index = static_cast<size_t>(statement);
    const StatementText& text = statementText(statement);
    if (!prepared_[index]) {
      const std::vector<Oid>& types = text.types;
      if (!PQsendPrepare(conn_, text.name, text.sql, static_cast<int>(types.size()), types.data())) fail();
      check(await(deadline));
      prepared_[index] = true;
    }
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
    for (const Param& p : params) {
      values.push_back(p.value.data());
      lengths.push_back(static_cast<int>(p.value.size()));
      formats.push_back(p.binary ? 1 : 0);
    }
    if (!PQsendQueryPrepared(conn_, text.name, static_cast<int>(params.size()), values.data(), lengths.data(),
                             formats.data(), binaryResult ? 1 : 0)) {
      fail();
    }
    Result result = await(deadline);
    check(result);
    return result;
  }

  // Opens the connection if needed; for connect().
  void ensureOpen() { open(Clock::now() + std::chrono::milliseconds(timeoutMs())); }

  // Runs `attempt` (which uses this connection) until it succeeds, fails for
  // good, or has met UNAVAILABLE more often than the configured retries.
  template <typename Attempt>
  auto withRetries(Attempt attempt) -> decltype(attempt()) {
    return tarnwick::database::withRetries(config_, jitterEngine_, attempt, [this] { close(); });
  }

  void close() {
    if (conn_) PQfinish(conn_);
    conn_ = nullptr;
    prepared_.fill(false);
  }

 private:
  int32_t timeoutMs() const { return std::max(1, config_.timeoutMs); }

  // Waits until the socket is ready for `events` or the deadline passes; true when ready.
  bool waitFor(short events, Clock::time_point deadline) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd fd{PQsocket(conn_), events, 0};
      const int ready = ::poll(&fd, 1, static_cast<int>(std::min<int64_t>(left, 1000 * 1000)));
      if (ready > 0) return true;
      if (ready < 0 && errno != EINTR) return true;  // libpq reports what went wrong
    }
  }

  void open(Clock::time_point deadline) {
    if (conn_) return;
    const HostAndPort address = serverAddress(config_);
    const std::string& host = address.host;
    const std::string portText = std::to_string(address.port);
    const std::string options = "-c statement_timeout=" + std::to_string(timeoutMs());
    const char* const keys[] = {"host", "port", "dbname", "user", "application_name", "options", nullptr};
    const char* const values[] = {host.c_str(), portText.c_str(), kDatabase, kUser, "tarnwick", options.c_str(),
                                  nullptr};
    conn_ = PQconnectStartParams(keys, values, 0);
    if (conn_ == nullptr) throw Failure("UNAVAILABLE", "cannot allocate a connection to " + config_.address);
    PostgresPollingStatusType status = PGRES_POLLING_WRITING;
    while (PQstatus(conn_) != CONNECTION_BAD && status != PGRES_POLLING_OK && status != PGRES_POLLING_FAILED) {
      if (!waitFor(status == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline)) {
        close();
        throw Failure("UNAVAILABLE", "cannot connect to " + config_.address + ": no answer within " +
                                         std::to_string(timeoutMs()) + " ms");
      }
      status = PQconnectPoll(conn_);
    }
    if (PQstatus(conn_) != CONNECTION_OK) {
      const std::string why = trimmed(PQerrorMessage(conn_));
      close();
      throw Failure("UNAVAILABLE", "cannot connect to " + config_.address + ": " + why);
    }
    if (PQsetnonblocking(conn_, 1) != 0) fail();
  }

  // Sends what is queued and collects the results of one statement; the last
  // one (an error, when there is one) is returned.
  Result await(Clock::time_point deadline) {
    for (;;) {
      const int flushed = PQflush(conn_);
      if (flushed < 0) fail();
      if (flushed == 0) break;
      if (!waitFor(POLLIN | POLLOUT, deadline)) timedOut();
      if (!PQconsumeInput(conn_)) fail();
    }
    Result last;
    for (;;) {
      while (PQisBusy(conn_)) {
        if (!waitFor(POLLIN, deadline)) timedOut();
        if (!PQconsumeInput(conn_)) fail();
      }
      PGresult* next = PQgetResult(conn_);
      if (next == nullptr) break;
      last.reset(next);
    }
    if (!last) fail();
    return last;
  }

  // Throws the Failure of an error result.
  void check(const Result& result) {
    const ExecStatusType status = PQresultStatus(result.get());
    if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) return;
    const char* state = PQresultErrorField(result.get(), PG_DIAG_SQLSTATE);
    const std::string message = trimmed(PQresultErrorMessage(result.get()));
    if (state == nullptr || PQstatus(conn_) != CONNECTION_OK) {
      // No SQLSTATE: libpq's own report of a broken connection.
      close();
      throw Failure("UNAVAILABLE", "connection to " + config_.address + " failed: " + message);
    }
    const std::string_view code = codeOfSqlState(state, message);
    if (code == "UNAVAILABLE") close();
    if (std::string_view(state) == "42P01" || std::string_view(state) == "42883") {
      throw Failure(code, message + " (the server lacks the store of schema.sql: start it with pg-server.sh)");
    }
    throw Failure(code, message);
  }

  [[noreturn]] void timedOut() {
    close();
    throw Failure("DEADLINE_EXCEEDED", "no reply from " + config_.address + " within " +
                                           std::to_string(timeoutMs()) + " ms");
  }

  // Drops the connection after a transport failure and throws its Failure.
  [[noreturn]] void fail() {
    const std::string why = trimmed(PQerrorMessage(conn_));
    close();
    throw Failure("UNAVAILABLE", "connection to " + config_.address + " failed: " + why);
  }

  const Client::Config& config_;
  PGconn* conn_ = nullptr;
  std::array<bool, static_cast<size_t>(Statement::kCount)> prepared_{};
  std::mt19937 jitterEngine_{std::random_device{}()};
};

std::string field(const Result& result, int row, int column) {
  return std::string(PQgetvalue(result.get(), row, column), static_cast<size_t>(PQgetlength(result.get(), row, column)));
}

uint64_t number(const Result& result, int row, int column) {
  return std::strtoull(PQgetvalue(result.get(), row, column), nullptr, 10);
}

std::string write(Connection& connection, const Client::Config& config, const char* mode,
                  const std::string& collection, const nlohmann::json& document, const std::string& id,
                  unsigned ttlSeconds) {
  const std::string& project = projectOf(config);
  checkNoExpiry("document", ttlSeconds);
  checkName("project", project);
  checkName("collection", collection);
  checkId(id);
  const std::string body = documentText(document);
  return connection.withRetries([&] {
    const Result result = connection.run(
        Statement::kWrite, {{mode}, {project}, {collection}, {id, true}, {body, true}});
    const std::string outcome = field(result, 0, 0);
    if (outcome == "no-project") throw projectMissing(project);
    if (outcome == "conflict") {
      throw Failure("ALREADY_EXISTS", "document '" + id + "' already exists in collection '" + collection +
                                          "' with a different body");
    }
    return field(result, 0, 1);
  });
}

}  // namespace

// The connection of one Client.
struct Client::Impl {
  explicit Impl(const Config& config) : connection(config) {}
  Connection connection;
};

Client::Client(Config config) : config_(std::move(config)), impl_(std::make_unique<Impl>(config_)) {}
Client::~Client() = default;

bool Client::connect() {
  try {
    impl_->connection.close();
    impl_->connection.withRetries([&] { impl_->connection.ensureOpen(); });
    return true;
  } catch (...) {
    return false;
  }
}

bool Client::createCollection(const std::string& name, unsigned /*expectedDocuments*/, bool pinned,
                              unsigned ttlSeconds, unsigned flags) {
  checkNoExpiry("collection", ttlSeconds);
  checkCollectionFlags(flags);
  const std::string& project = projectOf(config_);
  checkName("project", project);
  checkName("collection", name);
  return impl_->connection.withRetries([&] {
    const Result result = impl_->connection.run(Statement::kCreateCollection,
                                                {{project}, {name}, {pinned ? "pinned" : "evictable"}});
    const std::string created = field(result, 0, 0);
    if (created == "-1") throw projectMissing(project);
    return created == "1";
  });
}

void Client::createProject(const std::string& name) {
  checkName("project", name);
  impl_->connection.withRetries([&] { impl_->connection.run(Statement::kCreateProject, {{name}}); });
}

std::string Client::insert(const std::string& collection, const nlohmann::json& document, const std::string& id,
                           unsigned ttlSeconds, const std::string& /*traceTag*/) {
  return write(impl_->connection, config_, "insert", collection, document, id, ttlSeconds);
}

std::string Client::upsert(const std::string& collection, const nlohmann::json& document, const std::string& id,
                           unsigned ttlSeconds, const std::string& /*traceTag*/) {
  return write(impl_->connection, config_, "upsert", collection, document, id, ttlSeconds);
}

std::optional<nlohmann::json> Client::get(const std::string& collection, const std::string& id) {
  const std::string& project = projectOf(config_);
  checkName("project", project);
  checkName("collection", collection);
  checkId(id);
  const Result result = impl_->connection.withRetries([&] {
    return impl_->connection.run(Statement::kGet, {{project}, {collection}, {id, true}}, true);
  });
  if (PQntuples(result.get()) == 0) return std::nullopt;
  const std::string body = field(result, 0, 0);
  try {
    return nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    throw ClientError(std::string("DATA_LOSS: stored document is not valid JSON: ") + e.what());
  }
}

std::vector<std::string> Client::listCollections() {
  const std::string& project = projectOf(config_);
  checkName("project", project);
  const Result result =
      impl_->connection.withRetries([&] { return impl_->connection.run(Statement::kList, {{project}}); });
  const int rows = PQntuples(result.get());
  if (rows == 0) throw projectMissing(project);
  std::vector<std::string> names;
  for (int row = 0; row < rows; ++row) {
    if (!PQgetisnull(result.get(), row, 0)) names.push_back(field(result, row, 0));
  }
  std::sort(names.begin(), names.end());
  return names;
}

Client::MemoryStats Client::getMemoryStats() {
  const std::string& project = projectOf(config_);
  checkName("project", project);
  const Result result =
      impl_->connection.withRetries([&] { return impl_->connection.run(Statement::kStats, {{project}}); });
  const int rows = PQntuples(result.get());
  if (rows == 0) throw projectMissing(project);
  MemoryStats stats;
  stats.residentBytes = number(result, 0, 4);
  stats.capBytes = 0;  // no cap: PostgreSQL keeps every document
  stats.pressurePercent = 0;
  stats.pressureLevel = "unlimited";
  for (int row = 0; row < rows; ++row) {
    if (PQgetisnull(result.get(), row, 0)) continue;  // a project without collections
    stats.collections.push_back(
        {field(result, row, 0), number(result, row, 2), number(result, row, 3), 0, field(result, row, 1)});
  }
  std::sort(stats.collections.begin(), stats.collections.end(),
            [](const MemoryCollectionStats& a, const MemoryCollectionStats& b) { return a.name < b.name; });
  return stats;
}

}  // namespace tarnwick::database
