// Redis implementation of tarnwick::database::Client over hiredis, built once
// per interface revision, so that the unchanged load-test programs judge a
// Redis server.
//
// Mapping. Project and collection names are checked against
// [A-Za-z0-9_.-]{1,64} (INVALID_ARGUMENT otherwise), so they never hold the
// ':' that separates the parts of a key; the document id comes last and may
// hold any byte. Keys:
//
//   tw:projects                   SET of created projects ("default" always exists)
//   tw:c:<project>                HASH collection name -> "pinned" | "evictable"
//   tw:d:<project>:<collection>:<id>
//                                 STRING the document's JSON text, as serialised
//   tw:w:<project>:<collection>   HASH id -> revision: every id ever written
//   tw:revision                   STRING counter behind the returned revisions
//
// - A pinned collection's documents are stored without expiry; every other
//   document carries a long expiry (kEvictableExpirySeconds), so a volatile-*
//   maxmemory policy evicts only unpinned documents. The bookkeeping keys have
//   no expiry either. Pinning a collection before its first write:
//   `redis-cli HSET tw:c:<project> <collection> pinned`.
// - A write is one Lua script (EVAL): the project check, the collection
//   (created evictable when new), the document, the written-ids entry and the
//   revision change together or not at all. The scripts declare writes, so
//   Redis refuses them whole when it is out of memory or a read-only replica.
// - insert: an identical body succeeds and returns the stored revision, a
//   different one is ALREADY_EXISTS; upsert creates or replaces. Writes,
//   createCollection, listCollections and getMemoryStats in an unknown project
//   are NOT_FOUND; get of a missing document, collection or project is empty.
//   Document and collection expiry (ttlSeconds) is UNIMPLEMENTED and collection
//   flags must be 0, as in the reference server.
// - getMemoryStats: used_memory and maxmemory of `INFO memory` are
//   residentBytes and capBytes; the pressure is used_memory / maxmemory with
//   the reference server's words, and "unlimited" (0 %) without maxmemory. Per
//   collection: documentCount = document keys that exist (SCAN), residentBytes
//   = their MEMORY USAGE, evictedStubCount = ids once written that no longer
//   exist (written ids counted before the scan, so writes racing the scan can
//   only lower it, never invent an eviction). Under an allkeys-* policy Redis
//   may evict the bookkeeping keys themselves; the counts then say so wrongly,
//   which is Redis's doing and is left visible.
// - Failures: what() is the status name, ": " and the message. Connection
//   failures and the replies LOADING, BUSY, MASTERDOWN and TRYAGAIN are
//   UNAVAILABLE and retried on a fresh connection with the configured doubling,
//   capped, jittered pause; OOM is RESOURCE_EXHAUSTED; READONLY is
//   FAILED_PRECONDITION; a reply later than timeoutMs is DEADLINE_EXCEEDED
//   (the connection is dropped, as the reply may still come); NOAUTH and
//   WRONGPASS are UNAUTHENTICATED, NOPERM is PERMISSION_DENIED, any other
//   error reply is UNKNOWN with Redis's text.
#include "client.h"

#include <errno.h>
#include <hiredis.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <string_view>
#include <thread>

#include "client_common/calls.h"
#include "client_common/project_of.h"
#include "client_common/rules.h"

namespace tarnwick::database {
namespace {

constexpr int64_t kEvictableExpirySeconds = 10LL * 365 * 24 * 3600;
constexpr int kScanBatch = 1000;
const char* const kProjectsKey = "tw:projects";
const char* const kRevisionKey = "tw:revision";

std::string collectionsKey(const std::string& project) { return "tw:c:" + project; }
std::string documentPrefix(const std::string& project) { return "tw:d:" + project + ":"; }
std::string documentKey(const std::string& project, const std::string& collection, const std::string& id) {
  return documentPrefix(project) + collection + ":" + id;
}
std::string writtenKey(const std::string& project, const std::string& collection) {
  return "tw:w:" + project + ":" + collection;
}

// The status name of a Redis error reply, by its first word.
std::string_view codeOfErrorReply(std::string_view text) {
  const std::string_view word = text.substr(0, text.find(' '));
  static const std::map<std::string_view, std::string_view> kCodes = {
      {"LOADING", "UNAVAILABLE"},          {"BUSY", "UNAVAILABLE"},
      {"MASTERDOWN", "UNAVAILABLE"},       {"TRYAGAIN", "UNAVAILABLE"},
      {"OOM", "RESOURCE_EXHAUSTED"},       {"READONLY", "FAILED_PRECONDITION"},
      {"NOAUTH", "UNAUTHENTICATED"},       {"WRONGPASS", "UNAUTHENTICATED"},
      {"NOPERM", "PERMISSION_DENIED"}};
  const auto found = kCodes.find(word);
  return found == kCodes.end() ? std::string_view("UNKNOWN") : found->second;
}

struct ReplyDeleter {
  void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using Reply = std::unique_ptr<redisReply, ReplyDeleter>;
using Command = std::vector<std::string>;

std::string_view textOf(const redisReply& reply) { return {reply.str, reply.len}; }

// `reply` unless it is an error reply, which becomes the matching Failure.
const redisReply& expectOk(const Reply& reply) {
  if (reply->type == REDIS_REPLY_ERROR) {
    const std::string text(textOf(*reply));
    throw Failure(codeOfErrorReply(text), text);
  }
  return *reply;
}

// One connection to the server with the client's timeout, reopened after any
// transport failure. Used by one thread at a time, like the Client owning it.
class Connection {
 public:
  explicit Connection(const Client::Config& config) : config_(config) {}
  ~Connection() { close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends the commands in one round trip and returns their replies in order.
  // Throws Failure when the server cannot be reached or does not answer in time.
  std::vector<Reply> run(const std::vector<Command>& commands) {
    open();
    for (const Command& command : commands) {
      std::vector<const char*> argv;
      std::vector<size_t> lengths;
      for (const std::string& word : command) {
        argv.push_back(word.data());
        lengths.push_back(word.size());
      }
      if (redisAppendCommandArgv(context_, static_cast<int>(argv.size()), argv.data(), lengths.data()) != REDIS_OK) {
        fail();
      }
    }
    std::vector<Reply> replies;
    for (size_t i = 0; i < commands.size(); ++i) {
      void* reply = nullptr;
      if (redisGetReply(context_, &reply) != REDIS_OK || reply == nullptr) fail();
      replies.emplace_back(static_cast<redisReply*>(reply));
    }
    return replies;
  }

  Reply runOne(const Command& command) { return std::move(run({command}).front()); }

  // Runs `attempt` (which uses this connection) until it succeeds, fails for
  // good, or has met UNAVAILABLE more often than the configured retries.
  template <typename Attempt>
  auto withRetries(Attempt attempt) -> decltype(attempt()) {
    return tarnwick::database::withRetries(config_, jitterEngine_, attempt, [this] { close(); });
  }

  void close() {
    if (context_) redisFree(context_);
    context_ = nullptr;
  }

 private:
  timeval timeout() const {
    const int32_t ms = std::max(1, config_.timeoutMs);
    return {static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  }

  void open() {
    if (context_) return;
    const HostAndPort address = serverAddress(config_);
    context_ = redisConnectWithTimeout(address.host.c_str(), address.port, timeout());
    if (context_ == nullptr) throw Failure("UNAVAILABLE", "cannot allocate a connection to " + config_.address);
    if (context_->err != 0) {
      const std::string why = context_->errstr;
      close();
      throw Failure("UNAVAILABLE", "cannot connect to " + config_.address + ": " + why);
    }
    if (redisSetTimeout(context_, timeout()) != REDIS_OK) fail();
  }

  // Drops the connection after a transport failure and throws its Failure. A
  // read that timed out leaves a reply in flight: the connection is unusable.
  [[noreturn]] void fail() {
    const int savedErrno = errno;
    const bool timedOut =
        context_->err == REDIS_ERR_IO && (savedErrno == EAGAIN || savedErrno == EWOULDBLOCK || savedErrno == ETIMEDOUT);
    const std::string why = context_->errstr;
    close();
    if (timedOut) {
      throw Failure("DEADLINE_EXCEEDED", "no reply from " + config_.address + " within " +
                                             std::to_string(config_.timeoutMs) + " ms");
    }
    throw Failure("UNAVAILABLE", "connection to " + config_.address + " failed: " + why);
  }

  const Client::Config& config_;
  redisContext* context_ = nullptr;
  std::mt19937 jitterEngine_{std::random_device{}()};
};

// Scripts start with a shebang and no flags: Redis treats them as writes,
// refusing them up front with OOM under maxmemory and READONLY on a replica.
// Both check the project in the same step as the write.

// KEYS: collections, projects. ARGV: project, collection, residency.
// Returns 1 when created, 0 when it existed, -1 when the project is unknown.
const char* const kCreateCollectionScript = R"(#!lua
if ARGV[1] ~= 'default' and redis.call('SISMEMBER', KEYS[2], ARGV[1]) == 0 then return -1 end
return redis.call('HSETNX', KEYS[1], ARGV[2], ARGV[3])
)";

// KEYS: document, written ids, collections, projects, revision counter.
// ARGV: "insert" | "upsert", project, collection, id, body, expiry seconds of
// an evictable document. Returns {outcome, revision}.
const char* const kWriteScript = R"(#!lua
if ARGV[2] ~= 'default' and redis.call('SISMEMBER', KEYS[4], ARGV[2]) == 0 then return {'no-project', '0'} end
if ARGV[1] == 'insert' then
  local existing = redis.call('GET', KEYS[1])
  if existing then
    if existing == ARGV[5] then return {'identical', redis.call('HGET', KEYS[2], ARGV[4]) or '0'} end
    return {'conflict', '0'}
  end
end
local residency = redis.call('HGET', KEYS[3], ARGV[3])
if not residency then
  residency = 'evictable'
  redis.call('HSET', KEYS[3], ARGV[3], residency)
end
local revision = redis.call('INCR', KEYS[5])
if residency == 'pinned' then
  redis.call('SET', KEYS[1], ARGV[5])
else
  redis.call('SET', KEYS[1], ARGV[5], 'EX', ARGV[6])
end
redis.call('HSET', KEYS[2], ARGV[4], revision)
return {'written', tostring(revision)}
)";

// Throws NOT_FOUND unless the project exists; "default" always does.
void requireProject(Connection& connection, const std::string& project) {
  if (project == "default") return;
  const Reply reply = connection.runOne({"SISMEMBER", kProjectsKey, project});
  if (expectOk(reply).integer == 0) throw projectMissing(project);
}

uint64_t infoField(std::string_view info, std::string_view field) {
  const std::string label = "\n" + std::string(field) + ":";
  const size_t at = ("\n" + std::string(info)).find(label);
  if (at == std::string::npos) return 0;
  const size_t start = at + label.size() - 1;
  return std::strtoull(std::string(info.substr(start, info.find('\r', start) - start)).c_str(), nullptr, 10);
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
  const Command command = {"EVAL", kWriteScript, "5", documentKey(project, collection, id),
                           writtenKey(project, collection), collectionsKey(project), kProjectsKey, kRevisionKey,
                           mode, project, collection, id, body, std::to_string(kEvictableExpirySeconds)};
  return connection.withRetries([&] {
    const Reply reply = connection.runOne(command);
    const redisReply& result = expectOk(reply);
    if (result.type != REDIS_REPLY_ARRAY || result.elements != 2) {
      throw Failure("INTERNAL", "unexpected reply to the write script");
    }
    const std::string outcome(textOf(*result.element[0]));
    if (outcome == "no-project") throw projectMissing(project);
    if (outcome == "conflict") {
      throw Failure("ALREADY_EXISTS", "document '" + id + "' already exists in collection '" + collection +
                                          "' with a different body");
    }
    return std::string(textOf(*result.element[1]));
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
    return impl_->connection.withRetries([&] {
      const Reply reply = impl_->connection.runOne({"PING"});
      expectOk(reply);
      return true;
    });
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
  const Command command = {"EVAL", kCreateCollectionScript, "2", collectionsKey(project), kProjectsKey, project, name,
                           pinned ? "pinned" : "evictable"};
  return impl_->connection.withRetries([&] {
    const Reply reply = impl_->connection.runOne(command);
    const long long created = expectOk(reply).integer;
    if (created < 0) throw projectMissing(project);
    return created == 1;
  });
}

void Client::createProject(const std::string& name) {
  checkName("project", name);
  impl_->connection.withRetries([&] { expectOk(impl_->connection.runOne({"SADD", kProjectsKey, name})); });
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
  const Reply reply = impl_->connection.withRetries(
      [&] { return impl_->connection.runOne({"GET", documentKey(project, collection, id)}); });
  const redisReply& result = expectOk(reply);
  if (result.type == REDIS_REPLY_NIL) return std::nullopt;
  try {
    return nlohmann::json::parse(textOf(result));
  } catch (const nlohmann::json::exception& e) {
    throw ClientError(std::string("DATA_LOSS: stored document is not valid JSON: ") + e.what());
  }
}

std::vector<std::string> Client::listCollections() {
  const std::string& project = projectOf(config_);
  checkName("project", project);
  return impl_->connection.withRetries([&] {
    requireProject(impl_->connection, project);
    const Reply reply = impl_->connection.runOne({"HKEYS", collectionsKey(project)});
    const redisReply& result = expectOk(reply);
    std::vector<std::string> names;
    for (size_t i = 0; i < result.elements; ++i) names.emplace_back(textOf(*result.element[i]));
    std::sort(names.begin(), names.end());
    return names;
  });
}

Client::MemoryStats Client::getMemoryStats() {
  const std::string& project = projectOf(config_);
  checkName("project", project);
  Connection& connection = impl_->connection;
  return connection.withRetries([&] {
    requireProject(connection, project);
    MemoryStats stats;
    std::vector<Reply> first = connection.run({{"INFO", "memory"}, {"HGETALL", collectionsKey(project)}});
    const std::string_view info = textOf(expectOk(first[0]));
    stats.residentBytes = infoField(info, "used_memory");
    stats.capBytes = infoField(info, "maxmemory");
    if (stats.capBytes == 0) {
      stats.pressureLevel = "unlimited";
    } else {
      stats.pressurePercent =
          static_cast<uint32_t>(std::min<uint64_t>(stats.residentBytes * 100 / stats.capBytes, UINT32_MAX));
      stats.pressureLevel = pressureLevelFor(stats.pressurePercent);
    }

    // Collections by name, with the number of ids ever written, counted before the scan.
    std::map<std::string, MemoryCollectionStats> collections;
    std::map<std::string, uint64_t> written;
    const redisReply& residencies = expectOk(first[1]);
    for (size_t i = 0; i + 1 < residencies.elements; i += 2) {
      const std::string name(textOf(*residencies.element[i]));
      collections[name] = {name, 0, 0, 0, std::string(textOf(*residencies.element[i + 1]))};
    }
    std::vector<Command> counts;  // in the map's order, which the replies are read back in
    for (const auto& [name, entry] : collections) counts.push_back({"HLEN", writtenKey(project, name)});
    if (!counts.empty()) {
      const std::vector<Reply> lengths = connection.run(counts);
      size_t i = 0;
      for (auto& [name, entry] : collections) written[name] = static_cast<uint64_t>(expectOk(lengths[i++]).integer);
    }

    const std::string prefix = documentPrefix(project);
    std::string cursor = "0";
    do {
      const Reply page = connection.runOne({"SCAN", cursor, "MATCH", prefix + "*", "COUNT", std::to_string(kScanBatch)});
      const redisReply& result = expectOk(page);
      cursor = std::string(textOf(*result.element[0]));
      const redisReply& keys = *result.element[1];
      std::vector<Command> usage;
      for (size_t i = 0; i < keys.elements; ++i) {
        usage.push_back({"MEMORY", "USAGE", std::string(textOf(*keys.element[i])), "SAMPLES", "0"});
      }
      const std::vector<Reply> sizes = connection.run(usage);
      for (size_t i = 0; i < keys.elements; ++i) {
        const redisReply& size = expectOk(sizes[i]);
        if (size.type != REDIS_REPLY_INTEGER) continue;  // gone since the scan saw it
        const std::string_view key = textOf(*keys.element[i]).substr(prefix.size());
        const std::string name(key.substr(0, key.find(':')));
        MemoryCollectionStats& entry = collections[name];
        if (entry.name.empty()) entry = {name, 0, 0, 0, "evictable"};  // its metadata is gone
        ++entry.documentCount;
        entry.residentBytes += static_cast<uint64_t>(size.integer);
      }
    } while (cursor != "0");

    for (auto& [name, entry] : collections) {
      const uint64_t ids = written[name];
      entry.evictedStubCount = ids > entry.documentCount ? ids - entry.documentCount : 0;
      stats.collections.push_back(entry);
    }
    return stats;
  });
}

}  // namespace tarnwick::database
