// A test double in front of a real server: forwards every call, and once a
// memory-statistics reply has shown an evicted stub in the watched
// collection, answers every later getMemoryStats with INTERNAL. It lets a test
// make a server's statistics fail right after a program saw its promise
// broken, without a fault in the server.
//
// Each client connection gets a forwarder with a connection of its own to the
// backend; the destructor stops listening and waits for calls in flight.
#pragma once

#include <thrift/transport/TSocket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "Database.h"
#include "client_common/address.h"
#include "framing.h"
#include "listener.h"

namespace e2e {

namespace wire = tarnwick::wire;

class StatsFailingProxy {
 public:
  StatsFailingProxy(const std::string& listen, const std::string& backend, std::string watchedCollection)
      : shared_(std::make_shared<Shared>()) {
    shared_->backend = tarnwick::database::hostAndPort(backend).value();
    shared_->watched = std::move(watchedCollection);
    std::string why;
    if (!listener_.start(listen,
                         std::make_shared<wire::DatabaseProcessorFactory>(std::make_shared<Forwarders>(shared_)),
                         &why)) {
      throw std::runtime_error("the proxy cannot listen on " + listen + ": " + why);
    }
  }
  ~StatsFailingProxy() {
    listener_.stop(std::chrono::seconds(5));
    listener_.join();
  }

  // How many getMemoryStats calls were refused.
  int refused() const { return shared_->refused; }

 private:
  struct Shared {
    tarnwick::database::HostAndPort backend;
    std::string watched;
    std::atomic<bool> failing{false};
    std::atomic<int> refused{0};
  };

  // One client connection's forwarder, with its own backend connection.
  class Forwarder final : public wire::DatabaseIf {
   public:
    explicit Forwarder(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {
      auto socket = std::make_shared<apache::thrift::transport::TSocket>(shared_->backend.host, shared_->backend.port);
      socket->setRecvTimeout(10000);
      socket->open();
      backend_ = std::make_unique<wire::DatabaseClient>(wire::protocolOver(socket));
    }

    void ping(wire::PingReply& a) override { backend_->ping(a); }
    bool createProject(const std::string& name) override { return backend_->createProject(name); }
    bool createCollection(const wire::CreateCollectionRequest& q) override { return backend_->createCollection(q); }
    void listCollections(std::vector<std::string>& a, const std::string& project) override {
      backend_->listCollections(a, project);
    }
    int64_t insert(const wire::WriteRequest& q) override { return backend_->insert(q); }
    int64_t upsert(const wire::WriteRequest& q) override { return backend_->upsert(q); }
    void get(wire::GetReply& a, const wire::GetRequest& q) override { backend_->get(a, q); }
    void getMemoryStats(wire::MemoryStatsReply& a, const std::string& project) override {
      if (shared_->failing) {
        ++shared_->refused;
        wire::Failure failure;
        failure.code = 13;  // INTERNAL
        failure.message = "statistics unavailable";
        throw failure;
      }
      backend_->getMemoryStats(a, project);
      for (const auto& collection : a.collections) {
        if (collection.name == shared_->watched && collection.evictedStubCount > 0) shared_->failing = true;
      }
    }
    void replicate(std::vector<wire::Change>& a, int64_t after, const std::string& follower, int32_t waitMs) override {
      backend_->replicate(a, after, follower, waitMs);
    }

   private:
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<wire::DatabaseClient> backend_;
  };

  class Forwarders final : public wire::DatabaseIfFactory {
   public:
    explicit Forwarders(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    wire::DatabaseIf* getHandler(const apache::thrift::TConnectionInfo&) override { return new Forwarder(shared_); }
    void releaseHandler(wire::DatabaseIf* handler) override { delete handler; }

   private:
    std::shared_ptr<Shared> shared_;
  };

  std::shared_ptr<Shared> shared_;
  wire::Listener listener_;
};

}  // namespace e2e
