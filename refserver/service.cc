// Request handlers and the replication puller of the reference server.
#include "service.h"

#include <sys/socket.h>
#include <thrift/transport/TSocket.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "client_common/address.h"
#include "framing.h"

namespace refserver {

namespace wire = tarnwick::wire;

namespace {

constexpr size_t kReplicationBatch = 256;
// How long a leader with nothing new holds a follower's request, waiting for
// a commit: short, so that a stopping follower or leader waits no longer.
constexpr int32_t kReplicationWaitMs = 200;
// A leader that answers nothing for this long (paused, or gone without a
// word) has its connection dropped and is asked again afresh.
constexpr int kLeaderSilenceMs = 10000;
// A follower applies at most this much of what it received in one transaction,
// and holds at most twice as much unapplied (then it asks the leader for no more).
constexpr size_t kAppliedAtOnceBytes = 16 * 1024 * 1024;

[[noreturn]] void refuse(const Status& status) {
  wire::Failure failure;
  failure.code = static_cast<int32_t>(status.code());
  failure.message = status.message();
  throw failure;
}

void refuseUnlessOk(const Status& status) {
  if (!status.ok()) refuse(status);
}

// Returns a reference, not a copy: to the argument or to a static string. Writes rely on this,
// because the engine may still refer to the name after the handler has returned; a request field
// lives long enough.
const std::string& projectOrDefault(const std::string& project) {
  static const std::string kDefault = "default";
  return project.empty() ? kDefault : project;
}

size_t bytesOf(const std::vector<wire::Change>& changes) {
  size_t bytes = 0;
  for (const wire::Change& c : changes) bytes += c.document.size() + c.id.size() + 64;
  return bytes;
}

// What the leader sent and the follower has not applied yet: filled by the
// requesting thread, taken whole by the applier. A follower whose syncs are slow
// thus applies everything that arrived during one sync in the next, not one
// answer per sync, and keeps up with a leader on a faster disk.
class ChangeInbox {
 public:
  // Waits for room; false once the applier took its last.
  bool put(std::vector<wire::Change> batch) {
    const size_t bytes = bytesOf(batch);
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return closed_ || queuedBytes_ == 0 || queuedBytes_ + bytes <= 2 * kAppliedAtOnceBytes; });
    if (closed_) return false;
    queuedBytes_ += bytes;
    batches_.push_back({std::move(batch), bytes});
    changed_.notify_all();
    return true;
  }

  // Nothing more comes: what is left is taken, then nothing.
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
  // kAppliedAtOnceBytes, at least one); empty once it ended and all was taken.
  std::vector<std::vector<wire::Change>> take() {
    std::vector<std::vector<wire::Change>> taken;
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return !batches_.empty() || ended_; });
    size_t bytes = 0;
    while (!batches_.empty() && (taken.empty() || bytes + batches_.front().bytes <= kAppliedAtOnceBytes)) {
      bytes += batches_.front().bytes;
      taken.push_back(std::move(batches_.front().changes));
      batches_.pop_front();
    }
    queuedBytes_ -= bytes;
    changed_.notify_all();
    return taken;
  }

 private:
  struct Queued {
    std::vector<wire::Change> changes;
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
void appendChanges(std::vector<wire::Change>& batch, std::vector<StoredChange>* changes) {
  changes->reserve(changes->size() + batch.size());
  for (wire::Change& c : batch) {
    StoredChange change;
    change.kind = static_cast<StoredChange::Kind>(c.kind);
    change.sequence = static_cast<uint64_t>(c.sequence);
    change.project = std::move(c.project);
    change.collection = std::move(c.collection);
    change.id = std::move(c.id);
    change.body = std::move(c.document);
    change.pinned = c.pinned;
    changes->push_back(std::move(change));
  }
}

}  // namespace

void DatabaseService::ping(wire::PingReply& reply) {
  reply.instanceId = instanceId_;
  reply.follower = follower_;
}

bool DatabaseService::createProject(const std::string& name) {
  bool created = false;
  refuseUnlessOk(documents_.createProject(name, &created));
  return created;
}

bool DatabaseService::createCollection(const wire::CreateCollectionRequest& request) {
  if (request.ttlSeconds != 0) {
    refuse({StatusCode::UNIMPLEMENTED, "collection expiry (ttlSeconds " + std::to_string(request.ttlSeconds) +
                                           ") is not supported; pass 0"});
  }
  if (request.flags != 0) {
    refuse({StatusCode::INVALID_ARGUMENT, "collection flags must be 0, got " + std::to_string(request.flags)});
  }
  bool created = false;
  refuseUnlessOk(
      documents_.createCollection(projectOrDefault(request.project), request.name, request.pinned, &created));
  return created;
}

void DatabaseService::listCollections(std::vector<std::string>& names, const std::string& project) {
  refuseUnlessOk(documents_.listCollections(projectOrDefault(project), &names));
}

int64_t DatabaseService::write(WriteMode mode, const wire::WriteRequest& request) {
  if (request.ttlSeconds != 0) {
    refuse({StatusCode::UNIMPLEMENTED, "document expiry (ttlSeconds " + std::to_string(request.ttlSeconds) +
                                           ") is not supported; pass 0"});
  }
  uint64_t revision = 0;
  const Status status = documents_.write(mode, projectOrDefault(request.project), request.collection, request.id,
                                         request.document, &revision);
  if (!status.ok()) {
    if (!request.traceTag.empty()) {
      std::cerr << "refserver: write tagged '" << request.traceTag << "' failed: " << status.message() << "\n";
    }
    refuse(status);
  }
  return static_cast<int64_t>(revision);
}

int64_t DatabaseService::insert(const wire::WriteRequest& request) { return write(WriteMode::kInsert, request); }

int64_t DatabaseService::upsert(const wire::WriteRequest& request) { return write(WriteMode::kUpsert, request); }

void DatabaseService::get(wire::GetReply& reply, const wire::GetRequest& request) {
  std::optional<std::string> document;
  refuseUnlessOk(documents_.get(projectOrDefault(request.project), request.collection, request.id, &document));
  reply.found = document.has_value();
  if (document) reply.document = std::move(*document);
}

void DatabaseService::getMemoryStats(wire::MemoryStatsReply& reply, const std::string& project) {
  MemoryReport report;
  refuseUnlessOk(documents_.memoryStats(projectOrDefault(project), &report));
  reply.residentBytes = static_cast<int64_t>(report.totals.residentBytes);
  reply.capBytes = static_cast<int64_t>(report.totals.capBytes);
  reply.pressurePercent = static_cast<int32_t>(report.totals.pressurePercent);
  reply.pressureLevel = report.totals.pressureLevel;
  for (const CollectionReport& c : report.collections) {
    wire::CollectionStats out;
    out.name = c.name;
    out.documentCount = static_cast<int64_t>(c.residentCount);
    out.residentBytes = static_cast<int64_t>(c.residentBytes);
    out.evictedStubCount = static_cast<int64_t>(c.stubCount);
    out.residency = c.pinned ? "pinned" : "evictable";
    reply.collections.push_back(std::move(out));
  }
}

void DatabaseService::replicate(std::vector<wire::Change>& out, int64_t afterSequence, const std::string& followerId,
                                int32_t waitMs) {
  if (followerId == instanceId_) refuse({StatusCode::FAILED_PRECONDITION, "a server cannot follow itself"});
  const uint64_t position = static_cast<uint64_t>(std::max<int64_t>(0, afterSequence));
  auto changesAfter = [&] {
    try {
      return engine_.changesAfter(position, kReplicationBatch);
    } catch (const std::exception& e) {
      refuse({StatusCode::INTERNAL, std::string("cannot read changes: ") + e.what()});
    }
  };
  std::vector<StoredChange> changes = changesAfter();
  if (changes.empty() && waitMs > 0 && !engine_.stopping()) {
    engine_.waitForCommitAfter(position, std::chrono::milliseconds(std::min(waitMs, kReplicationWaitMs)));
    changes = changesAfter();
  }
  out.reserve(changes.size());
  for (StoredChange& c : changes) {
    wire::Change change;
    change.kind = static_cast<wire::ChangeKind::type>(c.kind);
    change.sequence = static_cast<int64_t>(c.sequence);
    change.project = std::move(c.project);
    change.collection = std::move(c.collection);
    change.id = std::move(c.id);
    change.document = std::move(c.body);
    change.pinned = c.pinned;
    out.push_back(std::move(change));
  }
}

Follower::Follower(Engine& engine, std::string leaderAddress, std::string instanceId, ChangeFilter* filter)
    : engine_(engine), leaderAddress_(std::move(leaderAddress)), instanceId_(std::move(instanceId)), filter_(filter) {}

void Follower::start() {
  thread_ = std::thread([this] { run(); });
}

void Follower::stop() {
  stopping_ = true;
  setActiveConnection(-1);
  if (thread_.joinable()) thread_.join();
}

void Follower::setActiveConnection(int fd) {
  std::lock_guard<std::mutex> lock(connectionMutex_);
  // A request waiting on the connection being given up returns at once; the
  // descriptor itself is closed by its owner, after this.
  if (activeConnection_ >= 0) ::shutdown(activeConnection_, SHUT_RDWR);
  activeConnection_ = stopping_ ? -1 : fd;
  if (stopping_ && fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

// Sleeps in slices of 20 ms so that stop() is not held up by a long back-off. False means that a
// stop was asked for.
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
  // Checked when the options were read.
  const tarnwick::database::HostAndPort leader =
      tarnwick::database::hostAndPort(leaderAddress_).value_or(tarnwick::database::HostAndPort{});
  while (!stopping_) {
    uint64_t position = 0;
    if (const Status read = engine_.leaderPosition(&position); !read.ok()) {
      std::cerr << "refserver: cannot follow: " << read.message() << "; retrying\n";
      if (!sleepUnlessStopped(backoff)) break;
      backoff = std::min(backoff * 2, std::chrono::milliseconds(2000));
      continue;
    }
    auto socket = std::make_shared<apache::thrift::transport::TSocket>(leader.host, leader.port);
    socket->setConnTimeout(1000);
    socket->setRecvTimeout(kReplicationWaitMs + kLeaderSilenceMs);
    socket->setSendTimeout(kLeaderSilenceMs);
    wire::DatabaseClient leaderCalls(wire::protocolOver(socket));
    ChangeInbox inbox;
    std::optional<wire::Failure> refused;
    std::string endedBy;
    std::thread receiver([&] {
      try {
        socket->open();
        setActiveConnection(socket->getSocketFD());
        for (uint64_t after = position; !stopping_;) {
          std::vector<wire::Change> batch;
          leaderCalls.replicate(batch, static_cast<int64_t>(after), instanceId_, kReplicationWaitMs);
          if (batch.empty()) continue;
          after = static_cast<uint64_t>(batch.back().sequence);
          if (!inbox.put(std::move(batch))) break;
        }
      } catch (const wire::Failure& failure) {
        refused = failure;
      } catch (const std::exception& e) {
        endedBy = e.what();
      }
      inbox.end();
    });
    bool received = false;
    bool applyFailed = false;
    for (auto batches = inbox.take(); !batches.empty() && !stopping_; batches = inbox.take()) {
      if (!received) {
        std::cerr << "refserver: following " << leaderAddress_ << " from position " << position << "\n";
        received = true;
        reportedDown = false;
        backoff = std::chrono::milliseconds(100);
      }
      // Everything received since the last apply, in one transaction: one sync for all of it.
      std::vector<StoredChange> changes;
      uint64_t leaderSequence = 0;
      for (std::vector<wire::Change>& batch : batches) {
        std::vector<StoredChange> part;
        appendChanges(batch, &part);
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
    inbox.close();
    setActiveConnection(-1);  // a request still waiting returns at once
    receiver.join();
    socket->close();
    if (stopping_) break;
    if (refused && refused->code == static_cast<int32_t>(StatusCode::FAILED_PRECONDITION)) {
      std::cerr << "refserver: leader " << leaderAddress_ << " refused: " << refused->message << "; not following\n";
      return;
    }
    if (!reportedDown && !applyFailed) {
      std::cerr << "refserver: leader " << leaderAddress_ << " not streaming ("
                << (refused ? refused->message : endedBy) << "); retrying\n";
      reportedDown = true;
    }
    if (!sleepUnlessStopped(backoff)) break;
    backoff = std::min(backoff * 2, std::chrono::milliseconds(2000));
  }
}

}  // namespace refserver
