// The database client as the programs use it: class Client in namespace
// tarnwick::database. This header is the interface between the programs and
// a client library (libtarnwick-db-client over Thrift in client/, or any other
// backend); docs/client-contract.md says how a library must behave behind it.
//
// Interface revision 1 (soname libtarnwick-db-client.so.1) always works in
// the project "default"; revision 2 (.so.2) adds Config::project, which
// changes the layout of Config. A program selects its revision with
// TARNWICK_CLIENT_REVISION (1 or 2) at compile time and links the matching
// library.
//
// What a client library provides: a shared library with the soname
// libtarnwick-db-client.so.<revision>, compiled with that
// TARNWICK_CLIENT_REVISION (one build per revision) and including this
// header; it defines the private struct Client::Impl (its own state) and
// every member function of Client declared below (constructor, destructor,
// connect, createCollection, createProject, insert, upsert, get,
// listCollections, getMemoryStats), with the behaviour of the client
// contract, docs/client-contract.md (installed as
// share/doc/tarnwick-suite/client-contract.md): one named rule per behaviour
// the programs, the probes and the runner rely on, checked where it can be
// by the kit tarnwick-client-check. The rules' names appear in the comments
// below. The header puts every declaration in the inline namespace rev1 or
// rev2 of tarnwick::database, so the library's symbols carry its revision: a
// program of one revision refuses a library of the other at load time, with
// the dynamic loader naming the missing symbol (the programs are linked with
// immediate binding).
//
// Thread-safety: one thread uses a Client at a time; workers build their own
// (clients-work-side-by-side). Every operation but connect() throws
// ClientError on failure; its what() is the canonical status code name, ": " and
// the server's message (errors-are-client-errors, error-text-status-name).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#if !defined(TARNWICK_CLIENT_REVISION)
#error "define TARNWICK_CLIENT_REVISION (1 or 2) to pick the client interface"
#elif TARNWICK_CLIENT_REVISION != 1 && TARNWICK_CLIENT_REVISION != 2
#error "TARNWICK_CLIENT_REVISION must be 1 or 2"
#endif

namespace tarnwick::database {
#if TARNWICK_CLIENT_REVISION == 1
inline namespace rev1 {
#else
inline namespace rev2 {
#endif

class ClientError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Client {
 public:
  struct Config {
    std::string address = "localhost:9004";
    // call-bounded-by-deadline, unavailable-retried, unavailable-after-retries:
    int32_t timeoutMs = 5000;          // deadline of each attempt of a call
    int32_t auxLimit = 3;              // accepted for compatibility; no effect
    int32_t maxRetries = 3;            // retries of a call that met UNAVAILABLE
    int32_t retryBackoffMs = 100;      // first pause between attempts
    int32_t retryBackoffMaxMs = 5000;  // cap of the doubling pause
    double retryJitter = 0.25;         // each pause spread by +- this fraction
#if TARNWICK_CLIENT_REVISION == 2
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

  // Opens the connection and proves the server answers. Never throws: false when
  // nothing answers within the deadlines (connect-true-when-server-answers,
  // connect-false-when-nothing-listens, connect-bounded-by-deadline).
  bool connect();

  // Returns true when the collection was created, false when it existed
  // (create-collection-reports-created).
  bool createCollection(const std::string& name, unsigned expectedDocuments, bool pinned,
                        unsigned ttlSeconds, unsigned flags);
  void createProject(const std::string& name);

  // Both return the store revision of the write as decimal text. insert of an
  // existing id succeeds with the stored revision when the body is the same,
  // and fails ALREADY_EXISTS otherwise; upsert creates or replaces. Either
  // creates a collection nobody created (insert-same-body-succeeds,
  // insert-other-body-already-exists, upsert-creates-or-replaces,
  // insert-creates-collection). In revision 2 an unknown project is NOT_FOUND
  // (unknown-project-not-found); a follower refuses writes with
  // FAILED_PRECONDITION (follower-refuses-writes).
  std::string insert(const std::string& collection, const nlohmann::json& document,
                     const std::string& id, unsigned ttlSeconds, const std::string& traceTag);
  std::string upsert(const std::string& collection, const nlohmann::json& document,
                     const std::string& id, unsigned ttlSeconds, const std::string& traceTag);

  // Empty when the server holds no such document, also in a collection nobody
  // created (get-missing-is-empty).
  std::optional<nlohmann::json> get(const std::string& collection, const std::string& id);
  std::vector<std::string> listCollections();
  // Every collection of the project, counted so that documentCount +
  // evictedStubCount is what it holds; a server without a cap reports
  // capBytes 0 and no stubs (memory-stats-collections-listed,
  // memory-stats-counts-documents, never-evicting-server-reports).
  MemoryStats getMemoryStats();

 private:
  struct Impl;  // the library's connection state, defined in the library only
  Config config_;
  std::unique_ptr<Impl> impl_;
};

}  // inline namespace rev1 or rev2
}  // namespace tarnwick::database
