// The gRPC face of the reference server (wire::Database) and the follower's
// replication puller. Both only translate between the wire and the engine:
// the service serves documents through a DocumentApi and the change stream
// from the Engine.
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

// Reads and writes, the calls the programs make by the thousand, are served
// by the callback API: on gRPC's own threads, without the hand-off of each
// call to a thread of the synchronous pool. A write holds no gRPC thread
// while it waits for its commit (the engine's committer sends the reply),
// nor does a read a fault delays.
using CallbackService = tarnwick::wire::Database::WithCallbackMethod_Get<tarnwick::wire::Database::WithCallbackMethod_Insert<
    tarnwick::wire::Database::WithCallbackMethod_Upsert<tarnwick::wire::Database::Service>>>;

class DatabaseService final : public CallbackService {
 public:
  // Borrows both; they outlive the service.
  DatabaseService(DocumentApi& documents, Engine& engine, std::string instanceId, bool follower)
      : documents_(documents), engine_(engine), instanceId_(std::move(instanceId)), follower_(follower) {}

  grpc::Status Ping(grpc::ServerContext*, const tarnwick::wire::PingRequest*,
                    tarnwick::wire::PingReply* reply) override;
  grpc::Status CreateProject(grpc::ServerContext*, const tarnwick::wire::CreateProjectRequest* request,
                             tarnwick::wire::CreateProjectReply* reply) override;
  grpc::Status CreateCollection(grpc::ServerContext*, const tarnwick::wire::CreateCollectionRequest* request,
                                tarnwick::wire::CreateCollectionReply* reply) override;
  grpc::Status ListCollections(grpc::ServerContext*, const tarnwick::wire::ListCollectionsRequest* request,
                               tarnwick::wire::ListCollectionsReply* reply) override;
  grpc::ServerUnaryReactor* Insert(grpc::CallbackServerContext* context, const tarnwick::wire::WriteRequest* request,
                                   tarnwick::wire::WriteReply* reply) override;
  grpc::ServerUnaryReactor* Upsert(grpc::CallbackServerContext* context, const tarnwick::wire::WriteRequest* request,
                                   tarnwick::wire::WriteReply* reply) override;
  grpc::ServerUnaryReactor* Get(grpc::CallbackServerContext* context, const tarnwick::wire::GetRequest* request,
                                tarnwick::wire::GetReply* reply) override;
  grpc::Status GetMemoryStats(grpc::ServerContext*, const tarnwick::wire::MemoryStatsRequest* request,
                              tarnwick::wire::MemoryStatsReply* reply) override;
  grpc::Status Replicate(grpc::ServerContext* context, const tarnwick::wire::ReplicateRequest* request,
                         grpc::ServerWriter<tarnwick::wire::ChangeBatch>* writer) override;

  // Ends the open replication streams so that a shutdown need not wait for them.
  void endStreams() { endStreams_ = true; }

 private:
  grpc::ServerUnaryReactor* write(WriteMode mode, grpc::CallbackServerContext* context,
                                  const tarnwick::wire::WriteRequest* request, tarnwick::wire::WriteReply* reply);

  DocumentApi& documents_;
  Engine& engine_;
  const std::string instanceId_;
  const bool follower_;
  std::atomic<bool> endStreams_{false};
};

// Sees each batch of changes a follower receives before it is applied; may
// change or drop changes. Called on the follower's thread only.
class ChangeFilter {
 public:
  virtual ~ChangeFilter() = default;
  virtual void filter(std::vector<StoredChange>* changes) = 0;
};

// Pulls the leader's change stream into the engine, from the position the
// store remembers, reconnecting with back-off until stop(). A batch that
// cannot be applied is fetched again from the stored position after the
// back-off.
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

  Engine& engine_;
  const std::string leaderAddress_;
  const std::string instanceId_;
  ChangeFilter* const filter_;
  std::atomic<bool> stopping_{false};
  std::mutex contextMutex_;  // guards activeContext_
  grpc::ClientContext* activeContext_ = nullptr;
  std::thread thread_;
};

}  // namespace refserver
