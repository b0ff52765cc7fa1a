// The wire face of the reference server (wire::Database over Thrift) and the
// follower's replication puller. Both only translate between the wire and
// the engine: the service serves documents through a DocumentApi and the
// change feed from the Engine.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Database.h"
#include "engine.h"

namespace refserver {

// Called on the server's connection threads, one per client connection, each
// call answered on the thread that read it: a write waits there for its
// commit (the engine's committer commits the writes of every connection
// together), a read a fault delays waits there too.
class DatabaseService final : public tarnwick::wire::DatabaseIf {
 public:
  // Borrows both; they outlive the service.
  DatabaseService(DocumentApi& documents, Engine& engine, std::string instanceId, bool follower)
      : documents_(documents), engine_(engine), instanceId_(std::move(instanceId)), follower_(follower) {}

  void ping(tarnwick::wire::PingReply& reply) override;
  bool createProject(const std::string& name) override;
  bool createCollection(const tarnwick::wire::CreateCollectionRequest& request) override;
  void listCollections(std::vector<std::string>& names, const std::string& project) override;
  int64_t insert(const tarnwick::wire::WriteRequest& request) override;
  int64_t upsert(const tarnwick::wire::WriteRequest& request) override;
  void get(tarnwick::wire::GetReply& reply, const tarnwick::wire::GetRequest& request) override;
  void getMemoryStats(tarnwick::wire::MemoryStatsReply& reply, const std::string& project) override;
  void replicate(std::vector<tarnwick::wire::Change>& changes, int64_t afterSequence, const std::string& followerId,
                 int32_t waitMs) override;

 private:
  int64_t write(WriteMode mode, const tarnwick::wire::WriteRequest& request);

  DocumentApi& documents_;
  Engine& engine_;
  const std::string instanceId_;
  const bool follower_;
};

// Sees each batch of changes a follower receives before it is applied; may
// change or drop changes. Called on the follower's thread only.
class ChangeFilter {
 public:
  virtual ~ChangeFilter() = default;
  virtual void filter(std::vector<StoredChange>* changes) = 0;
};

// Pulls the leader's changes into the engine, from the position the store
// remembers, reconnecting with back-off until stop(). A batch that cannot be
// applied is fetched again from the stored position after the back-off.
class Follower {
 public:
  // Borrows the engine and the filter (which may be null).
  Follower(Engine& engine, std::string leaderAddress, std::string instanceId, ChangeFilter* filter = nullptr);
  ~Follower() { stop(); }
  void start();
  void stop();

 private:
  void run();
  bool sleepUnlessStopped(std::chrono::milliseconds pause);
  // The connection a request may be waiting on, ended by stop() (-1: none).
  void setActiveConnection(int fd);

  Engine& engine_;
  const std::string leaderAddress_;
  const std::string instanceId_;
  ChangeFilter* const filter_;
  std::atomic<bool> stopping_{false};
  std::mutex connectionMutex_;  // guards activeConnection_
  int activeConnection_ = -1;
  std::thread thread_;
};

}  // namespace refserver
