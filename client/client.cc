// The reference server's implementation of tarnwick::database::Client, built
// once per interface revision: one Thrift connection per Client (a Client is
// used by one thread at a time), each call one request and its reply. A call
// that meets UNAVAILABLE is retried with a doubling, capped, jittered pause
// on a fresh connection; a reply later than timeoutMs is DEADLINE_EXCEEDED,
// and the connection, with that reply still in flight, is dropped.
#include "client.h"

#include <thrift/Thrift.h>
#include <thrift/transport/TSocket.h>
#include <thrift/transport/TTransportException.h>

#include <algorithm>
#include <memory>
#include <random>

#include "Database.h"
#include "client_common/calls.h"
#include "client_common/project_of.h"
#include "framing.h"

namespace tarnwick::database {
namespace {

using apache::thrift::TApplicationException;

// Transport failures reach the caller as ClientErrors; Thrift's own log
// lines would only repeat them on the program's standard error. Set when the
// library loads, before any connection.
[[maybe_unused]] const bool kThriftQuiet = (apache::thrift::GlobalOutput.setOutputFunction([](const char*) {}), true);

// More than a write request's framing and field headers take.
constexpr size_t kFieldOverheadBytes = 256;
using apache::thrift::transport::TTransportException;

std::string_view codeName(int32_t code) {
  static const char* const kNames[] = {
      "OK",        "CANCELLED",         "UNKNOWN",        "INVALID_ARGUMENT",
      "DEADLINE_EXCEEDED", "NOT_FOUND",  "ALREADY_EXISTS", "PERMISSION_DENIED",
      "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION", "ABORTED", "OUT_OF_RANGE",
      "UNIMPLEMENTED", "INTERNAL",       "UNAVAILABLE",    "DATA_LOSS",
      "UNAUTHENTICATED"};
  return (code >= 0 && code < 17) ? kNames[code] : "UNKNOWN";
}

}  // namespace

struct Client::Impl {
  explicit Impl(const Config& ownerConfig) : config(ownerConfig) {}

  const Config& config;  // the owning Client's
  std::shared_ptr<apache::thrift::transport::TSocket> socket;
  std::unique_ptr<wire::DatabaseClient> stub;
  std::mt19937 jitterEngine{std::random_device{}()};

  void open() {
    if (stub) return;
    const HostAndPort address = serverAddress(config);
    const int timeoutMs = std::max(1, config.timeoutMs);
    auto connection = std::make_shared<apache::thrift::transport::TSocket>(address.host, address.port);
    connection->setConnTimeout(timeoutMs);
    connection->setRecvTimeout(timeoutMs);
    connection->setSendTimeout(timeoutMs);
    try {
      connection->open();
    } catch (const TTransportException& e) {
      throw Failure("UNAVAILABLE", "cannot connect to " + config.address + ": " + e.what());
    }
    socket = connection;
    stub = std::make_unique<wire::DatabaseClient>(wire::protocolOver(connection));
  }

  void close() {
    stub.reset();
    if (socket) socket->close();  // what is unsent of a failed call is dropped, not flushed
    socket.reset();
  }

  // One attempt of `call(stub)`: the server's refusal becomes its Failure; a
  // broken or silent connection is dropped and becomes UNAVAILABLE or
  // DEADLINE_EXCEEDED.
  template <typename Call>
  auto attempt(Call call) -> decltype(call(*stub)) {
    open();
    try {
      return call(*stub);
    } catch (const wire::Failure& refused) {
      throw Failure(codeName(refused.code), refused.message);
    } catch (const TTransportException& e) {
      close();
      if (e.getType() == TTransportException::TIMED_OUT) {
        throw Failure("DEADLINE_EXCEEDED", "no reply from " + config.address + " within " +
                                               std::to_string(std::max(1, config.timeoutMs)) + " ms");
      }
      throw Failure("UNAVAILABLE", "connection to " + config.address + " failed: " + e.what());
    } catch (const TApplicationException& e) {
      close();  // what the server sent could not be read as a reply: start afresh
      throw Failure("INTERNAL", std::string("the server's reply: ") + e.what());
    }
  }

  template <typename Call>
  auto callWithRetries(Call call) -> decltype(call(*stub)) {
    return withRetries(config, jitterEngine, [&] { return attempt(call); }, [this] { close(); });
  }

  wire::WriteRequest writeRequest(const std::string& collection, const nlohmann::json& document,
                                  const std::string& id, unsigned ttlSeconds, const std::string& traceTag) const {
    wire::WriteRequest request;
    request.project = projectOf(config);
    request.collection = collection;
    request.id = id;
    request.document = document.dump();
    request.ttlSeconds = ttlSeconds;
    request.traceTag = traceTag;
    // A server drops a connection whose frame is past the limit, unanswered:
    // refused here instead, with what it is.
    const size_t bytes = request.project.size() + request.collection.size() + request.id.size() +
                         request.document.size() + request.traceTag.size() + kFieldOverheadBytes;
    if (bytes > static_cast<size_t>(wire::kMaxMessageBytes)) {
      throw ClientError("RESOURCE_EXHAUSTED: a request of " + std::to_string(bytes) +
                        " bytes is larger than the limit of " + std::to_string(wire::kMaxMessageBytes));
    }
    return request;
  }
};

// Impl is given config_, not the parameter, which has been moved from by then. Impl keeps a
// reference to it, so config_ has to be initialised before impl_ and must outlive it.
Client::Client(Config config) : config_(std::move(config)), impl_(std::make_unique<Impl>(config_)) {}
// Defined here, where Impl is a complete type, because destroying impl_ needs its definition.
Client::~Client() = default;

bool Client::connect() {
  try {
    impl_->close();
    impl_->callWithRetries([](wire::DatabaseClient& stub) {
      wire::PingReply reply;
      stub.ping(reply);
      return reply;
    });
    return true;
  } catch (...) {
    return false;
  }
}

bool Client::createCollection(const std::string& name, unsigned expectedDocuments, bool pinned,
                              unsigned ttlSeconds, unsigned flags) {
  wire::CreateCollectionRequest request;
  request.project = projectOf(config_);
  request.name = name;
  request.expectedDocuments = expectedDocuments;
  request.pinned = pinned;
  request.ttlSeconds = ttlSeconds;
  request.flags = flags;
  return impl_->callWithRetries([&](wire::DatabaseClient& stub) { return stub.createCollection(request); });
}

void Client::createProject(const std::string& name) {
  impl_->callWithRetries([&](wire::DatabaseClient& stub) { return stub.createProject(name); });
}

std::string Client::insert(const std::string& collection, const nlohmann::json& document,
                           const std::string& id, unsigned ttlSeconds, const std::string& traceTag) {
  const wire::WriteRequest request = impl_->writeRequest(collection, document, id, ttlSeconds, traceTag);
  return std::to_string(
      static_cast<uint64_t>(impl_->callWithRetries([&](wire::DatabaseClient& stub) { return stub.insert(request); })));
}

std::string Client::upsert(const std::string& collection, const nlohmann::json& document,
                           const std::string& id, unsigned ttlSeconds, const std::string& traceTag) {
  const wire::WriteRequest request = impl_->writeRequest(collection, document, id, ttlSeconds, traceTag);
  return std::to_string(
      static_cast<uint64_t>(impl_->callWithRetries([&](wire::DatabaseClient& stub) { return stub.upsert(request); })));
}

std::optional<nlohmann::json> Client::get(const std::string& collection, const std::string& id) {
  wire::GetRequest request;
  request.project = projectOf(config_);
  request.collection = collection;
  request.id = id;
  const wire::GetReply reply = impl_->callWithRetries([&](wire::DatabaseClient& stub) {
    wire::GetReply answer;
    stub.get(answer, request);
    return answer;
  });
  if (!reply.found) return std::nullopt;
  try {
    return nlohmann::json::parse(reply.document);
  } catch (const nlohmann::json::exception& e) {
    throw ClientError(std::string("DATA_LOSS: stored document is not valid JSON: ") + e.what());
  }
}

std::vector<std::string> Client::listCollections() {
  const std::string project = projectOf(config_);
  return impl_->callWithRetries([&](wire::DatabaseClient& stub) {
    std::vector<std::string> names;
    stub.listCollections(names, project);
    return names;
  });
}

Client::MemoryStats Client::getMemoryStats() {
  const std::string project = projectOf(config_);
  const wire::MemoryStatsReply reply = impl_->callWithRetries([&](wire::DatabaseClient& stub) {
    wire::MemoryStatsReply answer;
    stub.getMemoryStats(answer, project);
    return answer;
  });
  MemoryStats stats;
  stats.residentBytes = static_cast<uint64_t>(reply.residentBytes);
  stats.capBytes = static_cast<uint64_t>(reply.capBytes);
  stats.pressurePercent = static_cast<uint32_t>(reply.pressurePercent);
  stats.pressureLevel = reply.pressureLevel;
  for (const auto& c : reply.collections) {
    stats.collections.push_back({c.name, static_cast<uint64_t>(c.documentCount),
                                 static_cast<uint64_t>(c.residentBytes), static_cast<uint64_t>(c.evictedStubCount),
                                 c.residency});
  }
  return stats;
}

}  // namespace tarnwick::database
