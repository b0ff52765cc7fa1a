// The database client as the programs use it: class Client in namespace
// tarnwick::database, implemented by libtarnwick-db-client.
//
// Interface revision 1 (libtarnwick-db-client.so.1) always works in the
// project "default"; revision 2 (.so.2) adds Config::project. A program
// selects its revision with TARNWICK_CLIENT_REVISION at compile time and
// links the matching library.
//
// Thread-safety: one thread uses a Client at a time; workers build their own.
// Every operation but connect() throws ClientError on failure; its what() is
// the gRPC status code name, ": " and the server's message.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#ifndef TARNWICK_CLIENT_REVISION
#error "define TARNWICK_CLIENT_REVISION (1 or 2) to pick the client interface"
#endif

namespace tarnwick::database {

class ClientError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Client {
 public:
  struct Config {
    std::string address = "localhost:9004";
    int32_t timeoutMs = 5000;          // deadline of each attempt of a call
    int32_t auxLimit = 3;              // accepted for compatibility; no effect
    int32_t maxRetries = 3;            // retries of a call that met UNAVAILABLE
    int32_t retryBackoffMs = 100;      // first pause between attempts
    int32_t retryBackoffMaxMs = 5000;  // cap of the doubling pause
    double retryJitter = 0.25;         // each pause spread by +- this fraction
#if TARNWICK_CLIENT_REVISION >= 2
    std::string project = "default";
#endif
  };

  struct MemoryCollectionStats {
    std::string name;
    uint64_t documentCount = 0;   // resident documents
    uint64_t residentBytes = 0;
    uint64_t evictedStubCount = 0;
    std::string residency;        // "pinned" or "evictable"
  };

  struct MemoryStats {
    uint64_t residentBytes = 0;
    uint64_t capBytes = 0;
    uint32_t pressurePercent = 0;
    std::string pressureLevel;
    std::vector<MemoryCollectionStats> collections;
  };

  explicit Client(Config config);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Opens the channel and proves the server answers. Never throws.
  bool connect();

  // Returns true when the collection was created, false when it existed.
  bool createCollection(const std::string& name, unsigned expectedDocuments, bool pinned,
                        unsigned ttlSeconds, unsigned flags);
  void createProject(const std::string& name);

  // Both return the store revision of the write as decimal text.
  std::string insert(const std::string& collection, const nlohmann::json& document,
                     const std::string& id, unsigned ttlSeconds, const std::string& traceTag);
  std::string upsert(const std::string& collection, const nlohmann::json& document,
                     const std::string& id, unsigned ttlSeconds, const std::string& traceTag);

  // Empty when the server holds no such document.
  std::optional<nlohmann::json> get(const std::string& collection, const std::string& id);
  std::vector<std::string> listCollections();
  MemoryStats getMemoryStats();

 // Opaque connection state of the implementation.
  struct Impl;

 private:
  Config config_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick::database
