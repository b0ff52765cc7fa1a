// A test double in front of a real server: forwards every unary call, and
// once a memory-statistics reply has shown an evicted stub in the watched
// collection, answers every later GetMemoryStats with INTERNAL. It lets a test
// make a server's statistics fail right after a program saw its promise
// broken, without a fault in the server.
//
// Thread-safe (gRPC calls it from its own threads); the destructor shuts the
// listener down and waits for calls in flight.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "tarnwick.grpc.pb.h"

namespace e2e {

namespace wire = tarnwick::wire;

class StatsFailingProxy final : public tarnwick::wire::Database::Service {
 public:
  StatsFailingProxy(const std::string& listen, const std::string& backend, std::string watchedCollection)
      : stub_(tarnwick::wire::Database::NewStub(grpc::CreateChannel(backend, grpc::InsecureChannelCredentials()))),
        watched_(std::move(watchedCollection)) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort(listen, grpc::InsecureServerCredentials());
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
    if (!server_) throw std::runtime_error("the proxy cannot listen on " + listen);
  }
  ~StatsFailingProxy() override { server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5)); }

  // How many GetMemoryStats calls were refused.
  int refused() const { return refused_; }

  grpc::Status Ping(grpc::ServerContext*, const wire::PingRequest* q, wire::PingReply* a) override {
    return forward(&Stub::Ping, *q, a);
  }
  grpc::Status CreateProject(grpc::ServerContext*, const wire::CreateProjectRequest* q,
                             wire::CreateProjectReply* a) override {
    return forward(&Stub::CreateProject, *q, a);
  }
  grpc::Status CreateCollection(grpc::ServerContext*, const wire::CreateCollectionRequest* q,
                                wire::CreateCollectionReply* a) override {
    return forward(&Stub::CreateCollection, *q, a);
  }
  grpc::Status ListCollections(grpc::ServerContext*, const wire::ListCollectionsRequest* q,
                               wire::ListCollectionsReply* a) override {
    return forward(&Stub::ListCollections, *q, a);
  }
  grpc::Status Insert(grpc::ServerContext*, const wire::WriteRequest* q, wire::WriteReply* a) override {
    return forward(&Stub::Insert, *q, a);
  }
  grpc::Status Upsert(grpc::ServerContext*, const wire::WriteRequest* q, wire::WriteReply* a) override {
    return forward(&Stub::Upsert, *q, a);
  }
  grpc::Status Get(grpc::ServerContext*, const wire::GetRequest* q, wire::GetReply* a) override {
    return forward(&Stub::Get, *q, a);
  }
  grpc::Status GetMemoryStats(grpc::ServerContext*, const wire::MemoryStatsRequest* q,
                              wire::MemoryStatsReply* a) override {
    if (failing_) {
      ++refused_;
      return {grpc::StatusCode::INTERNAL, "statistics unavailable"};
    }
    const grpc::Status status = forward(&Stub::GetMemoryStats, *q, a);
    for (const auto& collection : a->collections()) {
      if (collection.name() == watched_ && collection.evicted_stub_count() > 0) failing_ = true;
    }
    return status;
  }

 private:
  using Stub = tarnwick::wire::Database::Stub;

  template <typename Method, typename Request, typename Reply>
  grpc::Status forward(Method method, const Request& request, Reply* reply) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    return (stub_.get()->*method)(&context, request, reply);
  }

  std::unique_ptr<tarnwick::wire::Database::Stub> stub_;
  std::string watched_;
  std::unique_ptr<grpc::Server> server_;
  std::atomic<bool> failing_{false};
  std::atomic<int> refused_{0};
};

}  // namespace e2e
