// gRPC implementation of tarnwick::database::Client, built once per interface
// revision. Each call is one unary RPC with a per-attempt deadline; a call
// that meets UNAVAILABLE is retried with a doubling, capped, jittered pause on
// a freshly opened channel, because a channel whose server went away can stay
// in its own reconnect back-off long after the server is back.
#include "client.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "client_common/project_of.h"
#include "client_common/retry_pauses.h"
#include "tarnwick.grpc.pb.h"
#include "transport.h"

namespace tarnwick::database {
namespace {

constexpr int kMaxMessageBytes = 64 * 1024 * 1024;

// At load time, before the program's threads and its first call start gRPC.
[[maybe_unused]] const bool kPollingSet = (tarnwick::wire::pollOnCallersThread(), true);

std::shared_ptr<grpc::Channel> openChannel(const std::string& address) {
  tarnwick::wire::ignoreLockOrderChecks();
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kMaxMessageBytes);
  args.SetMaxSendMessageSize(kMaxMessageBytes);
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);  // retries are ours, counted by maxRetries
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // no back-off shared between channels
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
  return grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
}

std::string statusText(const grpc::Status& status) {
  static const char* const kNames[] = {
      "OK",        "CANCELLED",         "UNKNOWN",        "INVALID_ARGUMENT",
      "DEADLINE_EXCEEDED", "NOT_FOUND",  "ALREADY_EXISTS", "PERMISSION_DENIED",
      "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION", "ABORTED", "OUT_OF_RANGE",
      "UNIMPLEMENTED", "INTERNAL",       "UNAVAILABLE",    "DATA_LOSS",
      "UNAUTHENTICATED"};
  const int code = static_cast<int>(status.error_code());
  const char* name = (code >= 0 && code < 17) ? kNames[code] : "UNKNOWN";
  return std::string(name) + ": " + status.error_message();
}

}  // namespace

struct Client::Impl {
  explicit Impl(const Config& ownerConfig) : config(ownerConfig) {}

  const Config& config;  // the owning Client's
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<wire::Database::Stub> stub;
  std::mt19937 jitterEngine{std::random_device{}()};

  void reopen() {
    channel = openChannel(config.address);
    stub = wire::Database::NewStub(channel);
  }

  // Runs `attempt(stub, context)` with the configured deadline and retries.
  // Returns the last status; the caller turns a failure into ClientError.
  template <typename Attempt>
  grpc::Status callWithRetries(Attempt attempt) {
    if (!stub) reopen();
    RetryPauses pauses(config, jitterEngine);
    const int retries = std::max(0, config.maxRetries);
    grpc::Status status;
    for (int attemptNo = 0;; ++attemptNo) {
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() +
                           std::chrono::milliseconds(std::max(1, config.timeoutMs)));
      status = attempt(*stub, context);
      if (status.error_code() != grpc::StatusCode::UNAVAILABLE || attemptNo >= retries) return status;
      pauses.sleep();
      reopen();
    }
  }

  template <typename Attempt>
  void callOrThrow(Attempt attempt) {
    const grpc::Status status = callWithRetries(attempt);
    if (!status.ok()) throw ClientError(statusText(status));
  }

  template <typename Method>
  std::string write(Method method, const std::string& collection, const nlohmann::json& document,
                    const std::string& id, unsigned ttlSeconds, const std::string& traceTag) {
    wire::WriteRequest request;
    request.set_project(projectOf(config));
    request.set_collection(collection);
    request.set_id(id);
    request.set_document(document.dump());
    request.set_ttl_seconds(ttlSeconds);
    request.set_trace_tag(traceTag);
    wire::WriteReply reply;
    callOrThrow([&](wire::Database::Stub& stub, grpc::ClientContext& ctx) { return (stub.*method)(&ctx, request, &reply); });
    return std::to_string(reply.revision());
  }
};

Client::Client(Config config) : config_(std::move(config)), impl_(std::make_unique<Impl>(config_)) {}
Client::~Client() = default;

bool Client::connect() {
  try {
    impl_->reopen();
    wire::PingRequest request;
    wire::PingReply reply;
    const grpc::Status status =
        impl_->callWithRetries([&](wire::Database::Stub& stub, grpc::ClientContext& ctx) {
          return stub.Ping(&ctx, request, &reply);
        });
    return status.ok();
  } catch (...) {
    return false;
  }
}

bool Client::createCollection(const std::string& name, unsigned expectedDocuments, bool pinned,
                              unsigned ttlSeconds, unsigned flags) {
  wire::CreateCollectionRequest request;
  request.set_project(projectOf(config_));
  request.set_name(name);
  request.set_expected_documents(expectedDocuments);
  request.set_pinned(pinned);
  request.set_ttl_seconds(ttlSeconds);
  request.set_flags(flags);
  wire::CreateCollectionReply reply;
  impl_->callOrThrow([&](wire::Database::Stub& stub, grpc::ClientContext& ctx) {
    return stub.CreateCollection(&ctx, request, &reply);
  });
  return reply.created();
}

void Client::createProject(const std::string& name) {
  wire::CreateProjectRequest request;
  request.set_name(name);
  wire::CreateProjectReply reply;
  impl_->callOrThrow([&](wire::Database::Stub& stub, grpc::ClientContext& ctx) {
    return stub.CreateProject(&ctx, request, &reply);
  });
}

std::string Client::insert(const std::string& collection, const nlohmann::json& document,
                           const std::string& id, unsigned ttlSeconds, const std::string& traceTag) {
  return impl_->write(&wire::Database::Stub::Insert, collection, document, id, ttlSeconds, traceTag);
}

std::string Client::upsert(const std::string& collection, const nlohmann::json& document,
                           const std::string& id, unsigned ttlSeconds, const std::string& traceTag) {
  return impl_->write(&wire::Database::Stub::Upsert, collection, document, id, ttlSeconds, traceTag);
}

std::optional<nlohmann::json> Client::get(const std::string& collection, const std::string& id) {
  wire::GetRequest request;
  request.set_project(projectOf(config_));
  request.set_collection(collection);
  request.set_id(id);
  wire::GetReply reply;
  impl_->callOrThrow([&](wire::Database::Stub& stub, grpc::ClientContext& ctx) {
    return stub.Get(&ctx, request, &reply);
  });
  if (!reply.found()) return std::nullopt;
  try {
    return nlohmann::json::parse(reply.document());
  } catch (const nlohmann::json::exception& e) {
    throw ClientError(std::string("DATA_LOSS: stored document is not valid JSON: ") + e.what());
  }
}

std::vector<std::string> Client::listCollections() {
  wire::ListCollectionsRequest request;
  request.set_project(projectOf(config_));
  wire::ListCollectionsReply reply;
  impl_->callOrThrow([&](wire::Database::Stub& stub, grpc::ClientContext& ctx) {
    return stub.ListCollections(&ctx, request, &reply);
  });
  return {reply.names().begin(), reply.names().end()};
}

Client::MemoryStats Client::getMemoryStats() {
  wire::MemoryStatsRequest request;
  request.set_project(projectOf(config_));
  wire::MemoryStatsReply reply;
  impl_->callOrThrow([&](wire::Database::Stub& stub, grpc::ClientContext& ctx) {
    return stub.GetMemoryStats(&ctx, request, &reply);
  });
  MemoryStats stats;
  stats.residentBytes = reply.resident_bytes();
  stats.capBytes = reply.cap_bytes();
  stats.pressurePercent = reply.pressure_percent();
  stats.pressureLevel = reply.pressure_level();
  for (const auto& c : reply.collections()) {
    stats.collections.push_back(
        {c.name(), c.document_count(), c.resident_bytes(), c.evicted_stub_count(), c.residency()});
  }
  return stats;
}

}  // namespace tarnwick::database
