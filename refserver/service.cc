// RPC handlers and the replication puller of the reference server.
#include "service.h"

#include <condition_variable>
#include <deque>
#include <iostream>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

namespace refserver {

namespace wire = tarnwick::wire;

namespace {

// The engine's codes are the canonical ones, numbered as gRPC numbers them.
grpc::Status onWire(const Status& status) {
  if (status.ok()) return grpc::Status::OK;
  return {static_cast<grpc::StatusCode>(status.code()), status.message()};
}

const std::string& projectOrDefault(const std::string& project) {
  static const std::string kDefault = "default";
  return project.empty() ? kDefault : project;
}

constexpr size_t kReplicationBatch = 256;
constexpr size_t kReplicationMessageBytes = 4 * 1024 * 1024;
// A follower applies at most this much of what it received in one transaction,
// and holds at most twice as much unapplied (the stream's flow control then
// holds the leader back).
constexpr size_t kAppliedAtOnceBytes = 16 * 1024 * 1024;

// What the leader sent and the follower has not applied yet: filled by the
// stream's reader, taken whole by the applier. A follower whose syncs are slow
// thus applies everything that arrived during one sync in the next, not one
// message per sync, and keeps up with a leader on a faster disk.
class ChangeInbox {
 public:
  // Waits for room; false once the applier took its last.
  bool put(wire::ChangeBatch batch) {
    const size_t bytes = batch.ByteSizeLong();
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return closed_ || queuedBytes_ == 0 || queuedBytes_ + bytes <= 2 * kAppliedAtOnceBytes; });
    if (closed_) return false;
    queuedBytes_ += bytes;
    batches_.push_back({std::move(batch), bytes});
    changed_.notify_all();
    return true;
  }

  // The stream ended: what is left is taken, then nothing.
  void end() {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  // The applier takes no more: a put() waiting for room gives up.
  void close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

  // Waits for the first batch, then takes every batch received so far (up to
  // kAppliedAtOnceBytes, at least one); empty once the stream ended and all was taken.
  std::vector<wire::ChangeBatch> take() {
    std::vector<wire::ChangeBatch> taken;
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return !batches_.empty() || ended_; });
    size_t bytes = 0;
    while (!batches_.empty() && (taken.empty() || bytes + batches_.front().bytes <= kAppliedAtOnceBytes)) {
      bytes += batches_.front().bytes;
      taken.push_back(std::move(batches_.front().batch));
      batches_.pop_front();
    }
    queuedBytes_ -= bytes;
    changed_.notify_all();
    return taken;
  }

 private:
  struct Queued {
    wire::ChangeBatch batch;
    size_t bytes;
  };
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Queued> batches_;
  size_t queuedBytes_ = 0;
  bool ended_ = false;
  bool closed_ = false;
};

// The changes of a batch as the engine applies them.
std::vector<StoredChange> changesOf(wire::ChangeBatch& batch) {
  std::vector<StoredChange> changes;
  changes.reserve(static_cast<size_t>(batch.changes_size()));
  for (auto& c : *batch.mutable_changes()) {
    StoredChange change;
    change.kind = static_cast<StoredChange::Kind>(c.kind());
    change.sequence = c.sequence();
    change.project = std::move(*c.mutable_project());
    change.collection = std::move(*c.mutable_collection());
    change.id = std::move(*c.mutable_id());
    change.body = std::move(*c.mutable_document());
    change.pinned = c.pinned();
    changes.push_back(std::move(change));
  }
  return changes;
}

}  // namespace

grpc::Status DatabaseService::Ping(grpc::ServerContext*, const wire::PingRequest*, wire::PingReply* reply) {
  reply->set_instance_id(instanceId_);
  reply->set_follower(follower_);
  return grpc::Status::OK;
}

grpc::Status DatabaseService::CreateProject(grpc::ServerContext*, const wire::CreateProjectRequest* request,
                                            wire::CreateProjectReply* reply) {
  bool created = false;
  const Status status = documents_.createProject(request->name(), &created);
  reply->set_created(created);
  return onWire(status);
}

grpc::Status DatabaseService::CreateCollection(grpc::ServerContext*,
                                               const wire::CreateCollectionRequest* request,
                                               wire::CreateCollectionReply* reply) {
  if (request->ttl_seconds() != 0) {
    return {grpc::StatusCode::UNIMPLEMENTED, "collection expiry (ttlSeconds " +
                                                 std::to_string(request->ttl_seconds()) + ") is not supported; pass 0"};
  }
  if (request->flags() != 0) {
    return {grpc::StatusCode::INVALID_ARGUMENT,
            "collection flags must be 0, got " + std::to_string(request->flags())};
  }
  bool created = false;
  const Status status =
      documents_.createCollection(projectOrDefault(request->project()), request->name(), request->pinned(), &created);
  reply->set_created(created);
  return onWire(status);
}

grpc::Status DatabaseService::ListCollections(grpc::ServerContext*, const wire::ListCollectionsRequest* request,
                                              wire::ListCollectionsReply* reply) {
  std::vector<std::string> names;
  const Status status = documents_.listCollections(projectOrDefault(request->project()), &names);
  for (auto& name : names) reply->add_names(std::move(name));
  return onWire(status);
}

grpc::ServerUnaryReactor* DatabaseService::write(WriteMode mode, grpc::CallbackServerContext* context,
                                                 const wire::WriteRequest* request, wire::WriteReply* reply) {
  grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
  if (request->ttl_seconds() != 0) {
    reactor->Finish({grpc::StatusCode::UNIMPLEMENTED, "document expiry (ttlSeconds " +
                                                          std::to_string(request->ttl_seconds()) +
                                                          ") is not supported; pass 0"});
    return reactor;
  }
  // The request stays alive until Finish, so the engine may keep referring to its strings.
  documents_.writeAsync(mode, projectOrDefault(request->project()), request->collection(), request->id(),
                        request->document(), [reactor, request, reply](const Status& status, uint64_t revision) {
                          if (!status.ok() && !request->trace_tag().empty()) {
                            std::cerr << "refserver: write tagged '" << request->trace_tag()
                                      << "' failed: " << status.message() << "\n";
                          }
                          reply->set_revision(revision);
                          reactor->Finish(onWire(status));
                        });
  return reactor;
}

grpc::ServerUnaryReactor* DatabaseService::Insert(grpc::CallbackServerContext* context,
                                                  const wire::WriteRequest* request, wire::WriteReply* reply) {
  return write(WriteMode::kInsert, context, request, reply);
}

grpc::ServerUnaryReactor* DatabaseService::Upsert(grpc::CallbackServerContext* context,
                                                  const wire::WriteRequest* request, wire::WriteReply* reply) {
  return write(WriteMode::kUpsert, context, request, reply);
}

grpc::ServerUnaryReactor* DatabaseService::Get(grpc::CallbackServerContext* context, const wire::GetRequest* request,
                                               wire::GetReply* reply) {
  grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
  // As with writes, the request stays alive until Finish.
  documents_.getAsync(projectOrDefault(request->project()), request->collection(), request->id(),
                      [reactor, reply](const Status& status, std::optional<std::string> document) {
                        reply->set_found(document.has_value());
                        if (document) reply->set_document(std::move(*document));
                        reactor->Finish(onWire(status));
                      });
  return reactor;
}

grpc::Status DatabaseService::GetMemoryStats(grpc::ServerContext*, const wire::MemoryStatsRequest* request,
                                             wire::MemoryStatsReply* reply) {
  MemoryReport report;
  const Status status = documents_.memoryStats(projectOrDefault(request->project()), &report);
  if (!status.ok()) return onWire(status);
  reply->set_resident_bytes(report.totals.residentBytes);
  reply->set_cap_bytes(report.totals.capBytes);
  reply->set_pressure_percent(report.totals.pressurePercent);
  reply->set_pressure_level(report.totals.pressureLevel);
  for (const CollectionReport& c : report.collections) {
    wire::CollectionStats* out = reply->add_collections();
    out->set_name(c.name);
    out->set_document_count(c.residentCount);
    out->set_resident_bytes(c.residentBytes);
    out->set_evicted_stub_count(c.stubCount);
    out->set_residency(c.pinned ? "pinned" : "evictable");
  }
  return grpc::Status::OK;
}

grpc::Status DatabaseService::Replicate(grpc::ServerContext* context, const wire::ReplicateRequest* request,
                                        grpc::ServerWriter<wire::ChangeBatch>* writer) {
  if (request->follower_id() == instanceId_) {
    return {grpc::StatusCode::FAILED_PRECONDITION, "a server cannot follow itself"};
  }
  uint64_t position = request->after_sequence();
  while (!context->IsCancelled() && !engine_.stopping() && !endStreams_) {
    std::vector<StoredChange> changes;
    try {
      changes = engine_.changesAfter(position, kReplicationBatch);
    } catch (const std::exception& e) {
      return {grpc::StatusCode::INTERNAL, std::string("cannot read changes: ") + e.what()};
    }
    if (changes.empty()) {
      engine_.waitForCommitAfter(position, std::chrono::milliseconds(200));
      continue;
    }
    // Messages stay far below the transport's limit however large the documents.
    wire::ChangeBatch batch;
    size_t batchBytes = 0;
    bool streaming = true;
    for (StoredChange& c : changes) {
      if (batchBytes > 0 && batchBytes + c.body.size() > kReplicationMessageBytes) {
        if (!(streaming = writer->Write(batch))) break;
        batch.Clear();
        batchBytes = 0;
      }
      batchBytes += c.body.size() + c.id.size() + 64;
      wire::Change* out = batch.add_changes();
      out->set_kind(static_cast<wire::Change::Kind>(c.kind));
      out->set_sequence(c.sequence);
      out->set_project(std::move(c.project));
      out->set_collection(std::move(c.collection));
      out->set_id(std::move(c.id));
      out->set_document(std::move(c.body));
      out->set_pinned(c.pinned);
    }
    if (!streaming || !writer->Write(batch)) break;
    position = changes.back().sequence;
  }
  return grpc::Status::OK;
}

Follower::Follower(Engine& engine, std::string leaderAddress, std::string instanceId, ChangeFilter* filter)
    : engine_(engine), leaderAddress_(std::move(leaderAddress)), instanceId_(std::move(instanceId)), filter_(filter) {}

void Follower::start() {
  thread_ = std::thread([this] { run(); });
}

void Follower::stop() {
  stopping_ = true;
  {
    std::lock_guard<std::mutex> lock(contextMutex_);
    if (activeContext_) activeContext_->TryCancel();
  }
  if (thread_.joinable()) thread_.join();
}

bool Follower::sleepUnlessStopped(std::chrono::milliseconds pause) {
  const auto until = std::chrono::steady_clock::now() + pause;
  while (!stopping_ && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return !stopping_;
}

void Follower::run() {
  std::chrono::milliseconds backoff(100);
  bool reportedDown = false;
  while (!stopping_) {
    uint64_t position = 0;
    if (const Status read = engine_.leaderPosition(&position); !read.ok()) {
      std::cerr << "refserver: cannot follow: " << read.message() << "; retrying\n";
      if (!sleepUnlessStopped(backoff)) break;
      backoff = std::min(backoff * 2, std::chrono::milliseconds(2000));
      continue;
    }
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(64 * 1024 * 1024);
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    auto stub = wire::Database::NewStub(
        grpc::CreateCustomChannel(leaderAddress_, grpc::InsecureChannelCredentials(), args));
    grpc::ClientContext context;
    {
      std::lock_guard<std::mutex> lock(contextMutex_);
      if (stopping_) break;
      activeContext_ = &context;
    }
    wire::ReplicateRequest request;
    request.set_after_sequence(position);
    request.set_follower_id(instanceId_);
    auto reader = stub->Replicate(&context, request);
    ChangeInbox inbox;
    std::thread receiver([&] {
      for (wire::ChangeBatch batch; reader->Read(&batch); batch = wire::ChangeBatch()) {
        if (!inbox.put(std::move(batch))) break;
      }
      inbox.end();
    });
    bool received = false;
    bool applyFailed = false;
    for (std::vector<wire::ChangeBatch> batches = inbox.take(); !batches.empty() && !stopping_;
         batches = inbox.take()) {
      if (!received) {
        std::cerr << "refserver: following " << leaderAddress_ << " from position " << request.after_sequence()
                  << "\n";
        received = true;
        reportedDown = false;
        backoff = std::chrono::milliseconds(100);
      }
      // Everything received since the last apply, in one transaction: one sync for all of it.
      std::vector<StoredChange> changes;
      uint64_t leaderSequence = 0;
      for (wire::ChangeBatch& batch : batches) {
        std::vector<StoredChange> part = changesOf(batch);
        if (!part.empty()) leaderSequence = part.back().sequence;
        if (filter_) filter_->filter(&part);
        changes.insert(changes.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
      }
      const Status applied = engine_.applyReplicated(changes, leaderSequence);
      if (!applied.ok()) {
        std::cerr << "refserver: cannot apply replicated changes: " << applied.message()
                  << "; retrying from the stored position\n";
        applyFailed = true;
        break;
      }
    }
    if (applyFailed || stopping_) context.TryCancel();  // the reader's Read returns at once
    inbox.close();
    receiver.join();
    const grpc::Status status = reader->Finish();
    {
      std::lock_guard<std::mutex> lock(contextMutex_);
      activeContext_ = nullptr;
    }
    if (stopping_) break;
    if (status.error_code() == grpc::StatusCode::FAILED_PRECONDITION) {
      std::cerr << "refserver: leader " << leaderAddress_ << " refused: " << status.error_message()
                << "; not following\n";
      return;
    }
    if (!reportedDown && !applyFailed) {
      std::cerr << "refserver: leader " << leaderAddress_ << " not streaming (" << status.error_message()
                << "); retrying\n";
      reportedDown = true;
    }
    if (!sleepUnlessStopped(backoff)) break;
    backoff = std::min(backoff * 2, std::chrono::milliseconds(2000));
  }
}

}  // namespace refserver
