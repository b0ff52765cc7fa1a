// The Redis client library against real redis-server processes that the test
// starts on free loopback ports in a temporary folder: the mapping's contract
// (writes, residency and expiry, evicted documents, projects) and the status
// names of Redis's failures.
#include <arpa/inet.h>
#include <hiredis.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "client.h"
#include "client/error_text.h"
#include "process.h"

namespace {

using tarnwick::database::Client;
using testing_support::errorOf;

// The redis-server program on PATH, or "" when it is not installed.
std::string redisServerPath() {
  // Tries each PATH folder in order, so the first executable match wins, as in a shell. An unset
  // PATH falls back to /usr/bin.
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "/usr/bin";
  // For "/a:/b" the first pass finds the colon at 2 and tries "/a/redis-server". The second starts
  // at 3, where find gives npos and min turns that into the length 5; start then becomes 6, past
  // the length, and the loop ends. Using <= lets an empty last entry still take its turn.
  for (size_t start = 0; start <= folders.size();) {
    const size_t end = std::min(folders.find(':', start), folders.size());
    const std::string candidate = folders.substr(start, end - start) + "/redis-server";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

// A port nobody listens on right now.
int freePort() {
  // The zeroed address leaves the port at 0, which asks the kernel to pick an unused one at bind;
  // getsockname then reads back which one it chose. The socket is closed before returning so that
  // a server can bind the same port.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot find a free port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

// A redis-server on loopback with no persistence, ready when constructed and
// stopped when destroyed; `admin` runs commands behind the library's back.
class RedisServer {
 public:
  // A port of 0 means any free one. A caller passes a real port to bring a server back at an
  // address that clients already hold.
  RedisServer(const std::string& dir, std::vector<std::string> extra = {}, int port = 0)
      : port_(port != 0 ? port : freePort()) {
    // The empty --save argument turns snapshots off and --appendonly no turns the log off, so a
    // restarted server begins with no data.
    std::vector<std::string> argv = {redisServerPath(), "--port", std::to_string(port_), "--bind", "127.0.0.1",
                                     "--dir", dir, "--save", "", "--appendonly", "no"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    process_ = std::make_unique<suite::Process>(
        argv, suite::Process::Options{dir + "/redis.out", dir + "/redis.err", false, dir});
    // The process needs time before it listens, so the constructor polls with PING for up to 10
    // seconds. It gives up at once if the process has exited, and puts the server's own output in
    // the exception, since the test would otherwise show nothing but a dead port.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ping()) {
      if (std::chrono::steady_clock::now() > deadline || !process_->running()) {
        throw std::runtime_error("redis-server did not answer on port " + std::to_string(port_) + ": " +
                                 suite::readFileText(dir + "/redis.out") + suite::readFileText(dir + "/redis.err"));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~RedisServer() {
    // The admin connection exists only if admin() was called, and it is closed before its server
    // is stopped.
    if (admin_) redisFree(admin_);
    if (process_) process_->stop();
  }

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  pid_t pid() const { return process_->pid(); }

  // The reply as text: a string, an integer, "nil" or "ERR ..." for an error.
  std::string admin(const std::vector<std::string>& command) {
    // The connection is opened on first use and kept for later commands, so a server that needs no
    // admin commands costs no extra connection.
    if (!admin_) admin_ = redisConnect("127.0.0.1", port_);
    // The words are passed as pointers with lengths, not as one formatted string, so spaces, empty
    // words and zero bytes reach Redis unchanged. The pointers refer into `command`, which
    // outlives the call.
    std::vector<const char*> argv;
    std::vector<size_t> lengths;
    for (const std::string& word : command) {
      argv.push_back(word.data());
      lengths.push_back(word.size());
    }
    auto* reply = static_cast<redisReply*>(
        redisCommandArgv(admin_, static_cast<int>(argv.size()), argv.data(), lengths.data()));
    // A null reply means that the connection itself failed. A command that Redis refuses still
    // yields a reply, whose error text is returned like any other string.
    if (!reply) throw std::runtime_error(std::string("admin command failed: ") + admin_->errstr);
    std::string text;
    // Integers become decimal text, so a TTL of -1 comes back as "-1". Status and error replies
    // carry their text in str, as strings do; an array has none and gives an empty result.
    if (reply->type == REDIS_REPLY_INTEGER) text = std::to_string(reply->integer);
    else if (reply->type == REDIS_REPLY_NIL) text = "nil";
    else if (reply->str) text.assign(reply->str, reply->len);
    // The text was copied out by length above, so the reply can be freed here.
    freeReplyObject(reply);
    return text;
  }

 private:
  bool ping() {
    // Each probe opens a new connection, because a hiredis context that failed to connect cannot
    // be used again.
    redisContext* c = redisConnect("127.0.0.1", port_);
    bool ok = false;
    if (c && !c->err) {
      auto* reply = static_cast<redisReply*>(redisCommand(c, "PING"));
      // PONG arrives as a status reply. A server that is up but still loading answers with an
      // error reply instead, which counts as not ready.
      ok = reply && reply->type == REDIS_REPLY_STATUS;
      if (reply) freeReplyObject(reply);
    }
    if (c) redisFree(c);
    return ok;
  }

  int port_;
  std::unique_ptr<suite::Process> process_;
  redisContext* admin_ = nullptr;
};

// Gives each test a temporary folder and as many servers as it asks for, and skips the test when
// redis-server is absent.
class RedisClientTest : public testing::Test {
 protected:
  void SetUp() override {
    if (redisServerPath().empty()) GTEST_SKIP() << "redis-server is not installed (scripts/install-deps.sh installs it)";
  }
  RedisServer& startServer(std::vector<std::string> extra = {}) {
    // The folder is numbered by the servers started so far, server0 and then server1, so two
    // servers in one test don't share output files.
    const std::string dir = dir_.path() + "/server" + std::to_string(servers_.size());
    std::filesystem::create_directories(dir);
    servers_.push_back(std::make_unique<RedisServer>(dir, std::move(extra)));
    // The reference stays good when the vector grows, because the vector holds pointers and the
    // servers themselves don't move. It ends when servers_ is cleared.
    return *servers_.back();
  }
  static Client::Config config(const RedisServer& server, const std::string& project = "default") {
    Client::Config c;
    c.address = server.address();
    c.project = project;
    // Two retries with a 10 ms backoff keep the tests that expect failure short; tests that need
    // patience raise these values.
    c.maxRetries = 2;
    c.retryBackoffMs = 10;
    return c;
  }

  // Declared before servers_ so that it is destroyed after them: the servers stop while their
  // working folder still exists.
  suite::TempDir dir_{"tarnwick-redis-client"};
  std::vector<std::unique_ptr<RedisServer>> servers_;
};

TEST_F(RedisClientTest, WritesFollowInsertAndUpsertRules) {
  RedisServer& server = startServer();
  Client client(config(server));
  ASSERT_TRUE(client.connect());
  // The values are ones a careless encoding would damage: a negative number, a two-byte UTF-8
  // letter, a quote, a backslash, a tab, and the largest unsigned 64-bit integer, which neither a
  // signed 64-bit integer nor a double can hold.
  const nlohmann::json doc = {{"i", -7}, {"content", "caf\xc3\xa9 \"q\" \\ tab\t"}, {"big", 18446744073709551615ull}};
  const std::string revision = client.insert("things", doc, "id-1", 0, "");
  struct Case {
    const char* label;
    std::function<std::string()> call;
    std::string expected;  // the returned revision or the error text's start
  };
  // The cases run in order and build on each other. If the first insert returned revision 1, the
  // two upserts must return 2 and 3, which also shows that the repeated insert and the refused one
  // between them used up no revision.
  const Case cases[] = {
      {"identical re-insert returns the stored revision", [&] { return client.insert("things", doc, "id-1", 0, ""); },
       revision},
      {"different re-insert", [&] { return errorOf([&] { client.insert("things", {{"i", 1}}, "id-1", 0, ""); }); },
       "ALREADY_EXISTS: document 'id-1' already exists in collection 'things' with a different body"},
      {"upsert replaces with a later revision", [&] { return client.upsert("things", {{"v", 2}}, "id-1", 0, ""); },
       std::to_string(std::stoull(revision) + 1)},
      {"upsert creates", [&] { return client.upsert("things", {{"v", 3}}, "id-2", 0, ""); },
       std::to_string(std::stoull(revision) + 2)},
      {"array document", [&] { return errorOf([&] { client.insert("things", {1, 2}, "id-3", 0, ""); }); },
       "INVALID_ARGUMENT: document must be a JSON object, got '[1,2]'"},
      {"separator in a collection name", [&] { return errorOf([&] { client.get("a:b", "x"); }); },
       "INVALID_ARGUMENT: collection name 'a:b' must be 1 to 64 characters of [A-Za-z0-9_.-]"},
      {"empty id", [&] { return errorOf([&] { client.insert("things", doc, "", 0, ""); }); },
       "INVALID_ARGUMENT: document id must not be empty"},
      {"document expiry", [&] { return errorOf([&] { client.insert("things", doc, "id-4", 9, ""); }); },
       "UNIMPLEMENTED: document expiry (ttlSeconds 9) is not supported; pass 0"},
      {"collection flags", [&] { return errorOf([&] { client.createCollection("c", 0, false, 0, 1); }); },
       "INVALID_ARGUMENT: collection flags must be 0, got 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.call(), c.expected);
  }
  // The upsert case above replaced the whole body, so none of the first document's fields may
  // remain.
  EXPECT_EQ(client.get("things", "id-1")->dump(), R"({"v":2})");
  client.upsert("things", doc, "id-1", 0, "");
  EXPECT_EQ(client.get("things", "id-1")->dump(), doc.dump());
  EXPECT_FALSE(client.get("things", "missing"));
  EXPECT_FALSE(client.get("no_such_collection", "id-1"));
  // Ids are opaque bytes, separators included.
  client.insert("things", {{"a", 1}}, std::string("x:y\x01", 4), 0, "");
  EXPECT_TRUE(client.get("things", std::string("x:y\x01", 4)));
  EXPECT_FALSE(client.get("things", "id-3"));  // nothing refused was stored
}

TEST_F(RedisClientTest, OnlyUnpinnedDocumentsExpireAndVanishedOnesCountAsEvicted) {
  RedisServer& server = startServer();
  Client client(config(server));
  ASSERT_TRUE(client.connect());
  // "settings" is created explicitly as pinned, while "bulk" comes into being with its first
  // insert and so gets the default residency.
  EXPECT_TRUE(client.createCollection("settings", 0, true, 0, 0));
  EXPECT_FALSE(client.createCollection("settings", 0, false, 0, 0));  // stays pinned
  // Created before "bulk", listed after it: counts must not swap.
  for (int i = 0; i < 5; ++i) client.insert("settings", {{"i", i}}, "s" + std::to_string(i), 0, "");
  for (int i = 0; i < 7; ++i) client.insert("bulk", {{"i", i}}, "b" + std::to_string(i), 0, "");
  EXPECT_EQ(client.listCollections(), (std::vector<std::string>{"bulk", "settings"}));
  // Redis answers -1 for a key without an expiry. The second createCollection asked for an
  // unpinned collection, so this also proves that it changed nothing.
  EXPECT_EQ(server.admin({"TTL", "tw:d:default:settings:s0"}), "-1");
  // Unpinned documents do carry an expiry, but a distant one: more than 300 days, or 25,920,000
  // seconds.
  EXPECT_GT(std::stoll(server.admin({"TTL", "tw:d:default:bulk:b0"})), 300LL * 24 * 3600);

  // Deleting the keys directly stands for Redis evicting or expiring them: the documents go, but
  // the library isn't told.
  server.admin({"DEL", "tw:d:default:bulk:b1", "tw:d:default:bulk:b2", "tw:d:default:settings:s4"});
  const Client::MemoryStats stats = client.getMemoryStats();
  ASSERT_EQ(stats.collections.size(), 2u);
  struct Expected {
    const char* name;
    uint64_t live;
    uint64_t evicted;
    const char* residency;
  };
  // Of 7 documents in "bulk" 2 were deleted, leaving 5; of 5 in "settings" 1 was, leaving 4. The
  // numbers all differ between the rows, so counts given to the wrong collection would show.
  const Expected expected[] = {{"bulk", 5, 2, "evictable"}, {"settings", 4, 1, "pinned"}};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(stats.collections[i].name, expected[i].name);
    EXPECT_EQ(stats.collections[i].documentCount, expected[i].live);
    EXPECT_EQ(stats.collections[i].evictedStubCount, expected[i].evicted);
    EXPECT_EQ(stats.collections[i].residency, expected[i].residency);
    EXPECT_GT(stats.collections[i].residentBytes, 0u);
  }
  // No maxmemory is set yet, which is reported as a cap of 0 and a level of its own, not as a
  // percentage of zero.
  EXPECT_EQ(stats.capBytes, 0u);
  EXPECT_EQ(stats.pressureLevel, "unlimited");
  EXPECT_GT(stats.residentBytes, 0u);
  // Writing an evicted id again makes it live, not a second stub.
  client.insert("bulk", {{"i", 1}}, "b1", 0, "");
  // "b1" is live again, so of the two stubs just "b2" remains. Index 0 is "bulk" because the
  // collections come in name order.
  EXPECT_EQ(client.getMemoryStats().collections[0].evictedStubCount, 1u);

  server.admin({"CONFIG", "SET", "maxmemory", "100mb"});
  const Client::MemoryStats capped = client.getMemoryStats();
  // Redis reads "mb" as 1024 * 1024 bytes, so 100mb is 104,857,600, the same as 100 << 20.
  EXPECT_EQ(capped.capBytes, 100u << 20);
  EXPECT_EQ(capped.pressurePercent, capped.residentBytes * 100 / capped.capBytes);
  EXPECT_EQ(capped.pressureLevel, "normal");
}

TEST_F(RedisClientTest, ProjectsAreNamespacesThatMustExist) {
  RedisServer& server = startServer();
  Client alpha(config(server, "alpha"));
  // Connecting succeeds although the project doesn't exist; the calls below are what report it.
  ASSERT_TRUE(alpha.connect());
  const std::string missing = "NOT_FOUND: project 'alpha' does not exist";
  EXPECT_EQ(errorOf([&] { alpha.insert("c", {{"a", 1}}, "x", 0, ""); }), missing);
  EXPECT_EQ(errorOf([&] { alpha.createCollection("c", 0, false, 0, 0); }), missing);
  EXPECT_EQ(errorOf([&] { alpha.listCollections(); }), missing);
  EXPECT_EQ(errorOf([&] { alpha.getMemoryStats(); }), missing);
  // A read in a missing project finds nothing, where the writes and listings above raise an error.
  EXPECT_FALSE(alpha.get("c", "x"));
  EXPECT_EQ(errorOf([&] { alpha.createProject("al/pha"); }),
            "INVALID_ARGUMENT: project name 'al/pha' must be 1 to 64 characters of [A-Za-z0-9_.-]");

  alpha.createProject("alpha");
  alpha.createProject("alpha");  // idempotent
  alpha.insert("c", {{"a", 1}}, "x", 0, "");
  Client home(config(server));
  // The default project doesn't see a document stored under the same collection and id in "alpha".
  EXPECT_FALSE(home.get("c", "x"));
  EXPECT_EQ(home.listCollections(), std::vector<std::string>{});
  EXPECT_EQ(alpha.listCollections(), std::vector<std::string>{"c"});
}

TEST_F(RedisClientTest, RedisFailuresGetTheirStatusNames) {
  // A limit of one byte with noeviction makes Redis refuse writes for lack of memory while reads
  // still work. The zero sync delay lets the replica started below get its first copy without the
  // usual wait for further replicas.
  RedisServer& leader = startServer({"--maxmemory", "1", "--maxmemory-policy", "noeviction", "--repl-diskless-sync-delay", "0"});
  Client client(config(leader));
  ASSERT_TRUE(client.connect());
  // rfind with position 0 can match nowhere but at the start, so a result of 0 means "begins
  // with". The rest of the message is Redis's own wording and is left unchecked.
  EXPECT_EQ(errorOf([&] { client.insert("c", {{"a", 1}}, "x", 0, ""); }).rfind("RESOURCE_EXHAUSTED: OOM ", 0), 0u);
  EXPECT_FALSE(client.get("c", "x"));  // refused whole
  leader.admin({"CONFIG", "SET", "maxmemory", "0"});
  client.insert("c", {{"a", 1}}, "x", 0, "");

  RedisServer& replica = startServer({"--replicaof", "127.0.0.1", std::to_string(leader.port())});
  Client follower(config(replica));
  ASSERT_TRUE(follower.connect());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Replication runs in the background, so the document may arrive some time after the replica
  // answers. If it doesn't come within 10 seconds the loop ends and the check below fails.
  while (!follower.get("c", "x") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(follower.get("c", "x"));
  EXPECT_EQ(errorOf([&] { follower.insert("c", {{"a", 2}}, "y", 0, ""); }).rfind("FAILED_PRECONDITION: READONLY ", 0),
            0u);
  EXPECT_EQ(errorOf([&] { follower.createProject("beta"); }).rfind("FAILED_PRECONDITION: READONLY ", 0), 0u);

  Client::Config quick = config(leader);
  quick.timeoutMs = 200;
  Client stalled(quick);
  ASSERT_TRUE(stalled.connect());
  ::kill(leader.pid(), SIGSTOP);
  // A stopped process keeps its sockets open but answers nothing, so the call runs into its
  // timeout and not into a refused connection. The text is stored first, so the leader is running
  // again before anything is checked.
  const std::string timedOut = errorOf([&] { stalled.get("c", "x"); });
  ::kill(leader.pid(), SIGCONT);
  EXPECT_EQ(timedOut, "DEADLINE_EXCEEDED: no reply from " + leader.address() + " within 200 ms");
  EXPECT_TRUE(stalled.get("c", "x"));  // a fresh connection after the timeout

  Client::Config nowhere = config(leader);
  // freePort has already closed its socket, so nothing listens there and the connection is refused
  // at once.
  nowhere.address = "127.0.0.1:" + std::to_string(freePort());
  Client refused(nowhere);
  EXPECT_FALSE(refused.connect());
  EXPECT_EQ(errorOf([&] { refused.get("c", "x"); }).rfind("UNAVAILABLE: cannot connect to " + nowhere.address, 0), 0u);
}

TEST_F(RedisClientTest, UnavailableCallsAreRetriedUntilTheServerIsBack) {
  RedisServer& first = startServer();
  // Copied now because clearing servers_ below destroys the server that `first` refers to.
  const int port = first.port();
  Client::Config c = config(first);
  // The retries must outlast the 300 ms pause below plus the start of the second server.
  c.maxRetries = 20;
  c.retryBackoffMs = 50;
  c.retryBackoffMaxMs = 200;
  Client client(c);
  ASSERT_TRUE(client.connect());
  client.insert("c", {{"a", 1}}, "x", 0, "");
  servers_.clear();  // stopped: the next call meets a refused connection
  std::string revision;
  std::thread writer([&] { revision = client.insert("c", {{"a", 1}}, "x", 0, ""); });
  // Gives the insert time to meet the refused connection while the port is still closed.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Started from this thread, which outlives it (the child dies with the thread that started it).
  const std::string dir = dir_.path() + "/again";
  std::filesystem::create_directories(dir);
  // The old port is passed in because the client keeps retrying the address it was given.
  RedisServer second(dir, {}, port);
  // The writer assigns `revision` in its own thread, so it may be read only after the join.
  writer.join();
  EXPECT_EQ(revision, "1");  // a fresh server without persistence: written anew
}

}  // namespace
