// Kill loops: writers insert and upsert while the server (or, for a pair,
// the leader or the follower) is killed with SIGKILL at random moments and
// restarted on the same data. Afterwards every acknowledged write must be
// there with its exact body, nothing unacknowledged may be damaged, and a
// follower must end byte-identical to its leader. The seed is printed; set
// TARNWICK_KILL_SEED to replay a run.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "client.h"
#include "process.h"

namespace {

using tarnwick::database::Client;

constexpr int kWriters = 4;
constexpr int kUpsertIdsPerWriter = 8;
constexpr int kKills = 20;

nlohmann::json insertBody(const std::string& id) { return {{"id", id}, {"text", std::string(200 + id.size() * 7, 'i')}}; }
nlohmann::json upsertBody(const std::string& id, int version) {
  return {{"id", id}, {"version", version}, {"text", std::string(100 + version % 300, 'u')}};
}

// What the writers attempted and what the server acknowledged. Guarded by mutex.
struct Ledger {
  std::mutex mutex;
  std::map<std::string, bool> inserts;                    // id -> acknowledged
  std::map<std::string, std::pair<int, int>> upserts;     // id -> (last acknowledged version, last attempted)
};

uint64_t seedFromEnvironment() {
  if (const char* text = std::getenv("TARNWICK_KILL_SEED")) return std::strtoull(text, nullptr, 10);
  return std::random_device{}();
}

class KillLoop : public testing::Test {
 protected:
  void SetUp() override {
    seed_ = seedFromEnvironment();
    std::cout << "kill loop seed: " << seed_ << " (replay with TARNWICK_KILL_SEED=" << seed_ << ")\n";
    random_.seed(seed_);
  }

  Client::Config configFor(const std::string& address) {
    Client::Config c;
    c.address = address;
    c.maxRetries = 0;  // a write in flight at the kill fails: its outcome is unknown
    c.timeoutMs = 2000;
    return c;
  }

  // Writers run until `stop`; each owns its ids, so the ledger's order is the writer's own.
  void runWriters(const std::string& address, std::atomic<bool>& stop, std::vector<std::thread>& threads) {
    for (int w = 0; w < kWriters; ++w) {
      threads.emplace_back([this, address, &stop, w] {
        Client client(configFor(address));
        client.connect();
        std::mt19937 local(static_cast<uint32_t>(seed_ + static_cast<uint64_t>(w)));
        while (!stop) {
          if (local() % 3 == 0) {
            const std::string id = "w" + std::to_string(w) + "-u" + std::to_string(local() % kUpsertIdsPerWriter);
            int version;
            {
              std::lock_guard<std::mutex> lock(ledger_.mutex);
              auto& entry = ledger_.upserts.try_emplace(id, std::make_pair(-1, -1)).first->second;
              version = ++entry.second;
            }
            try {
              client.upsert("kill", upsertBody(id, version), id, 0, "");
              std::lock_guard<std::mutex> lock(ledger_.mutex);
              ledger_.upserts[id].first = version;
            } catch (const std::exception&) {
              std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
          } else {
            const std::string id = "w" + std::to_string(w) + "-i" + std::to_string(insertCounter_++);
            {
              std::lock_guard<std::mutex> lock(ledger_.mutex);
              ledger_.inserts[id] = false;
            }
            try {
              client.insert("kill", insertBody(id), id, 0, "");
              std::lock_guard<std::mutex> lock(ledger_.mutex);
              ledger_.inserts[id] = true;
            } catch (const std::exception&) {
              std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
          }
        }
      });
    }
  }

  // Checks the ledger against a server; returns the number of broken promises.
  size_t verify(const std::string& address) {
    Client::Config c = configFor(address);
    c.maxRetries = 5;
    Client client(c);
    EXPECT_TRUE(client.connect());
    size_t acknowledged = 0;
    for (const auto& entry : ledger_.inserts) acknowledged += entry.second;
    std::cout << "verifying " << ledger_.inserts.size() << " inserts (" << acknowledged << " acknowledged) and "
              << ledger_.upserts.size() << " upserted ids\n";
    size_t broken = 0;
    for (const auto& [id, acknowledged] : ledger_.inserts) {
      const auto body = client.get("kill", id);
      if (acknowledged && !body) {
        ADD_FAILURE() << "acknowledged insert " << id << " is missing";
        ++broken;
      } else if (body && body->dump() != insertBody(id).dump()) {
        ADD_FAILURE() << "insert " << id << " is damaged: " << body->dump();
        ++broken;
      }
    }
    for (const auto& [id, versions] : ledger_.upserts) {
      const auto body = client.get("kill", id);
      const int lastAcked = versions.first, lastAttempted = versions.second;
      if (!body) {
        if (lastAcked >= 0) {
          ADD_FAILURE() << "acknowledged upsert " << id << " is missing";
          ++broken;
        }
        continue;
      }
      const int version = body->value("version", -1);
      if (version < lastAcked || version > lastAttempted || body->dump() != upsertBody(id, version).dump()) {
        ADD_FAILURE() << "upsert " << id << " holds " << body->dump() << " but version " << lastAcked
                      << " was acknowledged";
        ++broken;
      }
    }
    return broken;
  }

  int randomBetween(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

  // kKills rounds: writers run against writeTo until the server pickVictim
  // names is killed at a random moment; it is restarted on the same data.
  void killWhileWriting(const std::string& writeTo, const std::function<suite::RefServer&()>& pickVictim) {
    for (int kill = 0; kill < kKills; ++kill) {
      std::atomic<bool> stop{false};
      std::vector<std::thread> writers;
      runWriters(writeTo, stop, writers);
      std::this_thread::sleep_for(std::chrono::milliseconds(randomBetween(20, 300)));
      suite::RefServer& victim = pickVictim();
      victim.kill9();
      stop = true;
      for (auto& t : writers) t.join();
      victim.start();
    }
  }

  uint64_t seed_ = 0;
  std::mt19937_64 random_;
  Ledger ledger_;
  std::atomic<uint64_t> insertCounter_{0};
  suite::TempDir dir_{"tarnwick-kill"};
};

suite::ServerSettings serverSettings(const std::string& dir, const std::string& name, const std::string& follow = "") {
  suite::ServerSettings s;
  s.listen = "127.0.0.1:0";
  s.name = name;
  s.dataDir = dir + "/" + name;
  s.memoryCapMb = 1;  // small, so that eviction and page-in run through the loop too
  s.follow = follow;
  return s;
}

// Pins a server to the port it got on its first start, so that restarts and followers find it again.
std::unique_ptr<suite::RefServer> pinnedToItsPort(std::unique_ptr<suite::RefServer> server) {
  suite::ServerSettings same = server->settings();
  same.listen = server->address();
  server->stop();
  auto pinned = std::make_unique<suite::RefServer>(same);
  pinned->start();
  return pinned;
}

TEST_F(KillLoop, SingleServerLosesNothingAcknowledged) {
  auto server = std::make_unique<suite::RefServer>(serverSettings(dir_.path(), "single"));
  server->start();
  server = pinnedToItsPort(std::move(server));
  killWhileWriting(server->address(), [&]() -> suite::RefServer& { return *server; });
  size_t acknowledged = 0;
  for (const auto& [id, acked] : ledger_.inserts) acknowledged += acked;
  EXPECT_GT(acknowledged, 0u);
  EXPECT_EQ(verify(server->address()), 0u) << "seed " << seed_;
}

TEST_F(KillLoop, FollowerEndsIdenticalToItsLeader) {
  auto leader = std::make_unique<suite::RefServer>(serverSettings(dir_.path(), "leader"));
  leader->start();
  leader = pinnedToItsPort(std::move(leader));
  auto follower = std::make_unique<suite::RefServer>(serverSettings(dir_.path(), "follower", leader->address()));
  follower->start();
  follower = pinnedToItsPort(std::move(follower));
  killWhileWriting(leader->address(),
                   [&]() -> suite::RefServer& { return randomBetween(0, 1) == 0 ? *leader : *follower; });
  EXPECT_EQ(verify(leader->address()), 0u) << "seed " << seed_;

  // The follower must catch up to exactly what the leader holds.
  Client onLeader(configFor(leader->address()));
  Client onFollower(configFor(follower->address()));
  ASSERT_TRUE(onLeader.connect());
  ASSERT_TRUE(onFollower.connect());
  std::vector<std::string> ids;
  for (const auto& entry : ledger_.inserts) ids.push_back(entry.first);
  for (const auto& entry : ledger_.upserts) ids.push_back(entry.first);
  size_t differing = ids.size();
  for (int attempt = 0; attempt < 300 && differing > 0; ++attempt) {
    differing = 0;
    for (const auto& id : ids) {
      const auto a = onLeader.get("kill", id);
      const auto b = onFollower.get("kill", id);
      if (a.has_value() != b.has_value() || (a && a->dump() != b->dump())) ++differing;
    }
    if (differing > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(differing, 0u) << "documents differing between leader and follower; seed " << seed_;
}

}  // namespace
