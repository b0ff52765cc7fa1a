// The client library against a real refserver process: round trips, page-in,
// error texts, connect failures, retries across a restart, projects, and a
// kill -9 that must lose no acknowledged write.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "client.h"
#include "client/error_text.h"
#include "process.h"

namespace {

// Polls `condition` every 20 ms until it holds or `limit` passes; says which.
bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(30)) {
  // The steady clock is immune to changes of the wall clock. The condition is tested before the
  // deadline, so it runs at least once even with a limit of zero, and a slow condition can overrun
  // the limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

using tarnwick::database::Client;
using tarnwick::database::ClientError;
using testing_support::errorOf;

// Fixture holding one server at a time in server_. config() reads that server's address, so
// startServer() has to come first. server_ is declared after dir_ and is therefore destroyed
// before it: the data folder outlives the server using it.
class ClientTest : public testing::Test {
 protected:
  suite::RefServer& startServer(int capMb = 32, std::vector<std::string> faults = {}) {
    suite::ServerSettings settings;
    // Port 0 lets the system pick a free port; the real one is known from address() once the
    // server has started.
    settings.listen = "127.0.0.1:0";
    settings.dataDir = dir_.path() + "/data";
    settings.memoryCapMb = capMb;
    settings.faults = std::move(faults);
    server_ = std::make_unique<suite::RefServer>(settings);
    server_->start();
    return *server_;
  }
  Client::Config config(const std::string& project = "default") {
    Client::Config c;
    c.address = server_->address();
    c.project = project;
    return c;
  }

  suite::TempDir dir_{"tarnwick-client"};
  std::unique_ptr<suite::RefServer> server_;
};

TEST_F(ClientTest, DocumentRoundTripsByteForByte) {
  startServer();
  Client client(config());
  ASSERT_TRUE(client.connect());
  EXPECT_TRUE(client.createCollection("things", 0, false, 0, 0));
  // Creating an existing collection reports false and does not throw.
  EXPECT_FALSE(client.createCollection("things", 0, false, 0, 0));
  // Values that a careless conversion would change: a negative number, a two-byte UTF-8 character,
  // escapes, and the largest unsigned 64-bit integer, which neither a signed integer nor a double
  // holds exactly.
  const nlohmann::json doc = {{"i", -7}, {"content", "caf\xc3\xa9 \"quoted\" \\ tab\t"}, {"big", 18446744073709551615ull}};
  client.insert("things", doc, "id-1", 0, "");
  const auto back = client.get("things", "id-1");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->dump(), doc.dump());
  // A missing document and a missing collection both read as an empty result, not as an error.
  EXPECT_FALSE(client.get("things", "id-2"));
  EXPECT_FALSE(client.get("no_such_collection", "id-1"));
  client.insert("things", doc, "id-1", 0, "");  // identical re-insert is safe
  client.upsert("things", {{"v", 2}}, "id-1", 0, "");
  // The upsert replaces the whole document: none of the old fields are left beside "v".
  EXPECT_EQ(client.get("things", "id-1")->dump(), R"({"v":2})");
  const auto names = client.listCollections();
  EXPECT_EQ(names, std::vector<std::string>{"things"});
}

TEST_F(ClientTest, StubsPageInUnderASmallCap) {
  startServer(1);
  Client client(config());
  ASSERT_TRUE(client.connect());
  const std::string body(2000, 'b');
  // 1500 bodies of 2000 bytes are about 3 MB against a cap of 1 MB, so part of them has to be
  // evicted.
  for (int i = 0; i < 1500; ++i) client.insert("c", {{"n", i}, {"body", body}}, "d" + std::to_string(i), 0, "");
  const Client::MemoryStats stats = client.getMemoryStats();
  ASSERT_EQ(stats.collections.size(), 1u);
  EXPECT_GT(stats.collections[0].evictedStubCount, 0u);
  // An evicted document moves from one count to the other, so the sum must stay at the number
  // inserted.
  EXPECT_EQ(stats.collections[0].documentCount + stats.collections[0].evictedStubCount, 1500u);
  EXPECT_LE(stats.pressurePercent, 90u);
  EXPECT_EQ(stats.capBytes, 1024u * 1024u);
  // Every seventh id, 215 reads in all, spreads over old and new documents, so evicted ones are
  // read back as well.
  for (int i = 0; i < 1500; i += 7) {
    SCOPED_TRACE(i);
    const auto doc = client.get("c", "d" + std::to_string(i));
    ASSERT_TRUE(doc);
    EXPECT_EQ((*doc)["n"], i);
    EXPECT_EQ((*doc)["body"], body);
  }
}

TEST_F(ClientTest, ErrorsCarryTheStatusNameAndTheRule) {
  startServer(1);
  Client client(config());
  ASSERT_TRUE(client.connect());
  client.insert("c", {{"a", 1}}, "x", 0, "");
  // The third argument makes the collection pinned. Its documents cannot be evicted to make room,
  // which the last case below relies on.
  client.createCollection("pins", 0, true, 0, 0);
  struct Case {
    const char* label;
    std::function<void()> call;
    const char* prefix;
  };
  // One such body is 716800 bytes and below the cap of 1048576; two are 1433600 and above it.
  const std::string big(700 * 1024, 'p');
  const Case cases[] = {
      {"conflicting insert", [&] { client.insert("c", {{"a", 2}}, "x", 0, ""); }, "ALREADY_EXISTS: document 'x'"},
      {"array document", [&] { client.insert("c", nlohmann::json::array({1}), "y", 0, ""); },
       "INVALID_ARGUMENT: document must be a JSON object"},
      {"empty id", [&] { client.insert("c", {{"a", 1}}, "", 0, ""); }, "INVALID_ARGUMENT: document id must not be empty"},
      {"bad collection", [&] { client.get("a/b", "x"); }, "INVALID_ARGUMENT: collection name 'a/b'"},
      {"ttl", [&] { client.createCollection("t", 0, false, 5, 0); }, "UNIMPLEMENTED: "},
      {"pinned past the cap",
       [&] {
         client.upsert("pins", {{"p", big}}, "1", 0, "");
         client.upsert("pins", {{"p", big}}, "2", 0, "");
       },
       "RESOURCE_EXHAUSTED: memory cap reached"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string what = errorOf(c.call);
    // rfind with position 0 can match at the start only, so this is a prefix test. A call that
    // throws nothing yields "(no error)" and fails it.
    EXPECT_EQ(what.rfind(c.prefix, 0), 0u) << what;
  }
  Client::Config ghost = config("ghost");
  Client lost(ghost);
  // Connecting does not check the project; the unknown name shows up with the first write.
  ASSERT_TRUE(lost.connect());
  EXPECT_EQ(errorOf([&] { lost.insert("c", {{"a", 1}}, "x", 0, ""); }), "NOT_FOUND: project 'ghost' does not exist");
  EXPECT_TRUE(client.get("c", "x"));  // still serving
}

TEST_F(ClientTest, BadRequestsGetTheirCodeAndTheServerKeepsServing) {
  startServer();
  Client client(config());
  ASSERT_TRUE(client.connect());
  nlohmann::json deep = 1;
  // Each pass wraps the value in one more array, giving 1000 levels against the limit of 256.
  for (int i = 0; i < 1000; ++i) deep = nlohmann::json::array({deep});
  struct Case {
    const char* label;
    std::function<void()> call;
    std::vector<std::string> prefixes;  // any of these
  };
  // The two sizes hit different limits: 17 MiB still fits in one 64 MB message and is refused as a
  // document, while 70 MiB is already too large as a message. Names and ids that are not UTF-8 may
  // fail with either of two codes, so those cases list both prefixes.
  const Case cases[] = {
      {"1000 levels deep", [&] { client.insert("c", {{"a", deep}}, "deep", 0, ""); },
       {"INVALID_ARGUMENT: document nests deeper than 256 levels"}},
      {"past the server's document limit", [&] { client.insert("c", {{"a", std::string(17 << 20, 'a')}}, "big", 0, ""); },
       {"INVALID_ARGUMENT: document of "}},
      {"past the message limit", [&] { client.insert("c", {{"a", std::string(70 << 20, 'a')}}, "huge", 0, ""); },
       {"RESOURCE_EXHAUSTED: "}},
      {"control byte in a name", [&] { client.insert(std::string("c\x01", 2), {{"a", 1}}, "x", 0, ""); },
       {"INVALID_ARGUMENT: collection name 'c\\x01'"}},
      {"name not UTF-8", [&] { client.get("c\xff\xfe", "x"); }, {"INVALID_ARGUMENT: ", "INTERNAL: "}},
      {"id not UTF-8", [&] { client.get("c", "\xff\xfe"); }, {"INVALID_ARGUMENT: ", "INTERNAL: "}},
      {"oversized id", [&] { client.get("c", std::string(600, 'i')); }, {"INVALID_ARGUMENT: document id of 600 bytes"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string what = errorOf(c.call);
    bool matched = false;
    for (const auto& prefix : c.prefixes) matched = matched || what.rfind(prefix, 0) == 0;
    EXPECT_TRUE(matched) << what;
  }
  // Ids are opaque: a control byte is just a byte.
  client.insert("c", {{"a", 1}}, std::string("id\x01x", 4), 0, "");
  EXPECT_TRUE(client.get("c", std::string("id\x01x", 4)));
  EXPECT_FALSE(client.get("c", "deep"));  // nothing refused was stored
}

TEST_F(ClientTest, FollowersOfThemselvesOrOfNothingStayUp) {
  suite::RefServer& probe = startServer();
  // Copied, because the probe is destroyed when server_ is replaced below. The probe runs just to
  // learn a port, which a server needs to know beforehand to be told to follow itself.
  const std::string address = probe.address();
  probe.stop();
  struct Case {
    std::string leader;
    std::string logLine;
  };
  for (const Case& c : {Case{address, "a server cannot follow itself; not following"},
                        Case{"127.0.0.1:1", "not streaming"}}) {
    const std::string& leader = c.leader;
    SCOPED_TRACE(leader);
    suite::ServerSettings settings;
    settings.listen = address;
    // The comparison prints as 1 or 0: "follower-of-1" follows itself, "follower-of-0" follows the
    // dead address. Each case thus gets its own data folder.
    settings.name = "follower-of-" + std::to_string(leader == address);
    settings.dataDir = dir_.path() + "/" + settings.name;
    settings.follow = leader;
    server_ = std::make_unique<suite::RefServer>(settings);
    server_->start();
    Client client(config());
    ASSERT_TRUE(client.connect());
    EXPECT_FALSE(client.get("c", "x"));
    // The log line may be written some time after start() returns, so it is polled for.
    EXPECT_TRUE(eventually([&] { return server_->errorLog().find(c.logLine) != std::string::npos; }))
        << server_->errorLog();
    EXPECT_TRUE(server_->running());
    // Frees the address, which the next case listens on again.
    server_->stop();
  }
}

TEST_F(ClientTest, LargeDocumentsReplicateWhole) {
  // Both servers get 256 MB, room for the 72 MiB of blobs inserted below.
  suite::RefServer& leader = startServer(256);
  suite::ServerSettings followerSettings;
  followerSettings.listen = "127.0.0.1:0";
  followerSettings.name = "follower";
  followerSettings.dataDir = dir_.path() + "/follower";
  followerSettings.memoryCapMb = 256;
  followerSettings.follow = leader.address();
  // A local, so it is destroyed before the fixture's leader.
  suite::RefServer follower(followerSettings);
  follower.start();
  Client onLeader(config());
  ASSERT_TRUE(onLeader.connect());
  // Together past one message's limit (64 MB): the leader's answers to the
  // follower must split them, and each of the three connections (writes,
  // replication, reads) carries more than the limit over its life.
  constexpr int kDocuments = 12;
  for (int i = 0; i < kDocuments; ++i) {
    // Each blob repeats its own letter, 'a' to 'l', so a mixed-up or cut document shows in the
    // comparison.
    onLeader.insert("big", {{"n", i}, {"blob", std::string(6 << 20, static_cast<char>('a' + i))}}, std::to_string(i), 0, "");
  }
  Client::Config c = config();
  c.address = follower.address();
  Client onFollower(c);
  ASSERT_TRUE(onFollower.connect());
  for (int i = 0; i < kDocuments; ++i) {
    std::optional<nlohmann::json> doc;
    // The lambda stores each answer in doc, so after success doc holds the document that ended the
    // wait. Each document gets its own 30 seconds.
    ASSERT_TRUE(eventually([&] { return (doc = onFollower.get("big", std::to_string(i))).has_value(); }))
        << "document " << i << " never reached the follower";
    EXPECT_EQ((*doc)["blob"].get<std::string>(), std::string(6 << 20, static_cast<char>('a' + i)));
  }
}

TEST_F(ClientTest, ConnectToNothingReturnsFalse) {
  Client::Config c;
  c.address = "127.0.0.1:1";
  c.maxRetries = 1;
  c.retryBackoffMs = 10;
  Client client(c);
  EXPECT_FALSE(client.connect());
  // After a failed connect the client can still be called, and the call reports the unreachable
  // server.
  EXPECT_EQ(errorOf([&] { client.get("c", "x"); }).rfind("UNAVAILABLE: ", 0), 0u);
}

TEST_F(ClientTest, DeadlineExceededIsNamed) {
  // The deadline leaves room for connecting on a loaded machine; reads take four times it.
  startServer(32, {"slow-reads=2000"});
  Client::Config c = config();
  c.timeoutMs = 500;
  Client client(c);
  // Connecting has to succeed under the same settings, so that the deadline is hit by the read.
  ASSERT_TRUE(client.connect());
  EXPECT_EQ(errorOf([&] { client.get("c", "x"); }).rfind("DEADLINE_EXCEEDED: ", 0), 0u);
}

TEST_F(ClientTest, RetriesBridgeAServerRestart) {
  suite::RefServer& server = startServer();
  Client::Config c = config();
  // Twenty retries with waits of up to 200 ms have to outlast the 300 ms pause below plus the
  // server's start.
  c.maxRetries = 20;
  c.retryBackoffMs = 50;
  c.retryBackoffMaxMs = 200;
  Client client(c);
  ASSERT_TRUE(client.connect());
  client.insert("c", {{"a", 1}}, "before", 0, "");
  server.stop();
  // The insert waits in its retries while this thread brings the server back
  // (children start from the main thread: they die with the thread that made them).
  std::thread writer([&] { EXPECT_NO_THROW(client.insert("c", {{"a", 2}}, "during", 0, "")); });
  // Gives the insert time to meet the stopped server. Without the pause it could first run after
  // the restart and pass without a retry.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // A copy, taken before server_ is replaced: from then on the reference `server` points to a
  // destroyed object. The copy keeps the data folder, so "before" can be found again.
  suite::ServerSettings same = server.settings();
  same.listen = server.address();  // the same port
  server_ = std::make_unique<suite::RefServer>(same);
  server_->start();
  writer.join();
  EXPECT_TRUE(client.get("c", "before"));
  EXPECT_TRUE(client.get("c", "during"));
}

TEST_F(ClientTest, ProjectsAreIsolated) {
  startServer();
  Client admin(config());
  ASSERT_TRUE(admin.connect());
  admin.createProject("alpha");
  admin.createProject("alpha");  // idempotent
  admin.createProject("beta");
  Client alpha(config("alpha")), beta(config("beta"));
  ASSERT_TRUE(alpha.connect());
  ASSERT_TRUE(beta.connect());
  alpha.insert("docs", {{"p", "alpha"}}, "a-1", 0, "");
  EXPECT_TRUE(alpha.get("docs", "a-1"));
  // Same collection and same id as the line above; the project is the one difference.
  EXPECT_FALSE(beta.get("docs", "a-1"));
  EXPECT_TRUE(beta.listCollections().empty());
  EXPECT_TRUE(beta.getMemoryStats().collections.empty());
  EXPECT_EQ(alpha.getMemoryStats().collections.size(), 1u);
}

TEST_F(ClientTest, RestartRebuildsTheIndexFromTheStore) {
  suite::RefServer& server = startServer(1);
  {
    Client client(config());
    ASSERT_TRUE(client.connect());
    client.createCollection("pins", 0, true, 0, 0);
    client.upsert("pins", {{"s", 1}}, "s1", 0, "");
    // The block closes this client before the server stops.
    for (int i = 0; i < 100; ++i) client.insert("c", {{"n", i}}, std::to_string(i), 0, "");
  }
  server.stop();
  server.start();
  // A new client with a fresh config(): the server listens on port 0 and may come back on another
  // port.
  Client client(config());
  ASSERT_TRUE(client.connect());
  const auto stats = client.getMemoryStats();
  ASSERT_EQ(stats.collections.size(), 2u);
  for (const auto& c : stats.collections) {
    if (c.name == "pins") {
      EXPECT_EQ(c.documentCount, 1u);
      EXPECT_EQ(c.residency, "pinned");
    } else {
      // How many documents are loaded after a restart is left open; just the sum is fixed.
      EXPECT_EQ(c.documentCount + c.evictedStubCount, 100u);
    }
  }
  EXPECT_EQ((*client.get("c", "42"))["n"], 42);
}

// Four writers insert as fast as they can; the server is killed with SIGKILL
// mid-stream. Every insert that was acknowledged must come back, exactly.
TEST_F(ClientTest, KillNineLosesNoAcknowledgedWrite) {
  suite::RefServer& server = startServer(1);
  std::mutex ackedMutex;
  std::vector<int> acked;  // guarded by ackedMutex
  std::atomic<bool> stop{false};
  // The body follows from n alone, so the check can rebuild it without storing it: n = 27 gives
  // 327 times 'b'.
  auto bodyOf = [](int n) { return nlohmann::json{{"n", n}, {"text", std::string(300 + n % 50, 'a' + n % 26)}}; };
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      Client::Config c = config();
      // Without retries a writer ends at its first failed insert instead of waiting for the server
      // to return.
      c.maxRetries = 0;
      Client client(c);
      if (!client.connect()) return;
      // Steps of four keep the ids apart: writer 1 takes 1, 5, 9 and so on, so no two writers
      // insert the same id.
      for (int n = w; !stop; n += 4) {
        try {
          client.insert("crash", bodyOf(n), "k" + std::to_string(n), 0, "");
        } catch (const ClientError&) {
          return;  // the server is gone
        }
        // Reached after insert() has returned, so acked lists confirmed writes. The lock covers
        // the push and not the insert, which leaves the writers running in parallel.
        std::lock_guard<std::mutex> lock(ackedMutex);
        acked.push_back(n);
      }
    });
  }
  const bool enoughAcked = eventually([&] {
    std::lock_guard<std::mutex> lock(ackedMutex);
    return acked.size() >= 2000;
  });
  // Killed before stop is set, so that the writers are still inserting; the other order would let
  // them finish first.
  server.kill9();
  stop = true;
  // Joined before the ASSERT below, which returns from the test on failure: destroying a joinable
  // thread would end the process. After the joins acked can be read without the lock.
  for (auto& t : writers) t.join();
  ASSERT_TRUE(enoughAcked) << "the writers stopped after " << acked.size() << " acknowledged inserts";
  server.start();
  Client client(config());
  ASSERT_TRUE(client.connect());
  size_t lost = 0;
  // An insert in flight at the kill has an unknown outcome and is not in acked, so it is not
  // checked.
  for (int n : acked) {
    const auto doc = client.get("crash", "k" + std::to_string(n));
    // A changed body counts as lost just like a missing one.
    if (!doc || doc->dump() != bodyOf(n).dump()) ++lost;
  }
  EXPECT_EQ(lost, 0u) << "of " << acked.size() << " acknowledged inserts";
}

}  // namespace
