// The gRPC face of the reference server (wire::Database) and the follower's
// replication puller. Both only translate between the wire and the Engine.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "engine.h"
#include "tarnwick.grpc.pb.h"

namespace refserver {

class DatabaseService final : public tarnwick::wire::Database::Service {
 public:
  DatabaseService(Engine& engine, std::string instanceId, bool follower)
      : engine_(engine), instanceId_(std::move(instanceId)), follower_(follower) {}

  grpc::Status Ping(grpc::ServerContext*, const tarnwick::wire::PingRequest*,
                    tarnwick::wire::PingReply* reply) override;
  grpc::Status CreateProject(grpc::ServerContext*, const tarnwick::wire::CreateProjectRequest* request,
                             tarnwick::wire::CreateProjectReply* reply) override;
  grpc::Status CreateCollection(grpc::ServerContext*, const tarnwick::wire::CreateCollectionRequest* request,
                                tarnwick::wire::CreateCollectionReply* reply) override;
  grpc::Status ListCollections(grpc::ServerContext*, const tarnwick::wire::ListCollectionsRequest* request,
                               tarnwick::wire::ListCollectionsReply* reply) override;
  grpc::Status Insert(grpc::ServerContext*, const tarnwick::wire::WriteRequest* request,
                      tarnwick::wire::WriteReply* reply) override;
  grpc::Status Upsert(grpc::ServerContext*, const tarnwick::wire::WriteRequest* request,
                      tarnwick::wire::WriteReply* reply) override;
  grpc::Status Get(grpc::ServerContext*, const tarnwick::wire::GetRequest* request,
                   tarnwick::wire::GetReply* reply) override;
  grpc::Status GetMemoryStats(grpc::ServerContext*, const tarnwick::wire::MemoryStatsRequest* request,
                              tarnwick::wire::MemoryStatsReply* reply) override;
  grpc::Status Replicate(grpc::ServerContext* context, const tarnwick::wire::ReplicateRequest* request,
                         grpc::ServerWriter<tarnwick::wire::ChangeBatch>* writer) override;

  // Ends the open replication streams so that a shutdown need not wait for them.
  void endStreams() { endStreams_ = true; }

 private:
  grpc::Status write(bool upsert, const tarnwick::wire::WriteRequest* request, tarnwick::wire::WriteReply* reply);

  Engine& engine_;
  const std::string instanceId_;
  const bool follower_;
  std::atomic<bool> endStreams_{false};
};

// Pulls the leader's change stream into the engine, from the position the
// store remembers, reconnecting with back-off until stop().
class Follower {
 public:
  Follower(Engine& engine, std::string leaderAddress, std::string instanceId);
  ~Follower() { stop(); }
  void start();
  void stop();

 private:
  void run();
  bool sleepUnlessStopped(std::chrono::milliseconds pause);

  Engine& engine_;
  const std::string leaderAddress_;
  const std::string instanceId_;
  std::atomic<bool> stopping_{false};
  std::mutex contextMutex_;  // guards activeContext_
  grpc::ClientContext* activeContext_ = nullptr;
  std::thread thread_;
};

}  // namespace refserver
