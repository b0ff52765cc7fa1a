// The fault decorators, policies and filters of the reference server.
#include "faults.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "validation.h"

namespace refserver {

namespace {

// Page-ins lose their document or come back with one byte changed.
class PageInFaults final : public StoreWrapper {
 public:
  // Takes ownership of the store it wraps. Only readDocument is overridden here, so other store
  // calls keep StoreWrapper's behaviour.
  PageInFaults(std::unique_ptr<Store> store, bool lose, bool corrupt)
      : StoreWrapper(std::move(store)), lose_(lose), corrupt_(corrupt) {}

  std::optional<StoredDocument> readDocument(const std::string& project, const std::string& collection,
                                             const std::string& id) override {
    // Losing wins over corrupting: with both set, the wrapped store is not even asked, and the
    // caller sees the same result as for a document that was never stored.
    if (lose_) return std::nullopt;
    std::optional<StoredDocument> document = StoreWrapper::readDocument(project, collection, id);
    // The presence check comes first because an absent document has no body to change.
    if (document && corrupt_) document->body = corruptOneByte(std::move(document->body));
    return document;
  }

 private:
  const bool lose_;
  const bool corrupt_;
};

// Writes are acknowledged from memory; the transaction is committed about once a second.
class AckBeforeDurable final : public CommitPolicy {
 public:
  // Asked only after a batch. With batches ending 0.3 s, 0.9 s and 1.2 s into a transaction, the
  // first two leave it open and the third commits all of them.
  bool commitAfterBatch(std::chrono::steady_clock::duration open) override { return open >= kCommitEvery; }
  // Being above zero, this tells the engine that transactions may stay open, so its flusher
  // commits one that no later batch closes.
  std::chrono::steady_clock::duration longestOpen() override { return kCommitEvery; }

 private:
  static constexpr std::chrono::seconds kCommitEvery{1};
};

// Stands between the RPC service and the real API. Delays and refusals happen before the call is
// passed on, while the project leak acts on the result of a read. It does not own the API it
// wraps, which must outlive it.
class ApiFaults final : public DocumentApi {
 public:
  ApiFaults(DocumentApi& api, const Faults& faults) : api_(api), faults_(faults) {}

  Status createProject(const std::string& name, bool* created) override {
    return api_.createProject(name, created);
  }
  Status createCollection(const std::string& project, const std::string& name, bool pinned,
                          bool* created) override {
    return api_.createCollection(project, name, pinned, created);
  }
  Status write(WriteMode mode, const std::string& project, const std::string& collection,
               const std::string& id, const std::string& document, uint64_t* revision) override {
    delayWrite(mode);
    return api_.write(mode, project, collection, id, document, revision);
  }
  Status get(const std::string& project, const std::string& collection, const std::string& id,
             std::optional<std::string>* document) override {
    // The sleep precedes the refusal check, so a read about to be refused is slowed as well.
    if (faults_.slowReadsMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(faults_.slowReadsMs));
    return read(project, collection, id, document);
  }
  Status listCollections(const std::string& project, std::vector<std::string>* names) override {
    return api_.listCollections(project, names);
  }
  Status memoryStats(const std::string& project, MemoryReport* report) override {
    return api_.memoryStats(project, report);
  }
  std::vector<std::string> projectNames() override { return api_.projectNames(); }

 private:
  // A read with the faults that change its outcome.
  Status read(const std::string& project, const std::string& collection, const std::string& id,
              std::optional<std::string>* document) {
    if (faults_.failReadsPermille > 0) {
      // Fail exactly PERMILLE of every 1000 reads, spread evenly.
      const uint64_t n = readCount_++;
      const uint64_t p = static_cast<uint64_t>(faults_.failReadsPermille);
      // Integer division steps up exactly p times over 1000 consecutive reads. With p = 3, n = 333
      // is refused because 334 * 3 / 1000 is 1 while 333 * 3 / 1000 is 0; the next refusals are at
      // n = 666 and n = 999. The atomic counter gives concurrent reads distinct values of n.
      if ((n + 1) * p / 1000 != n * p / 1000) {
        return {StatusCode::RESOURCE_EXHAUSTED, "read refused: server out of read capacity"};
      }
    }
    Status status = api_.get(project, collection, id, document);
    // Other projects are searched only after a successful read that found nothing; an error or a
    // found document goes straight back.
    if (!faults_.leakProjects || !status.ok() || document->has_value()) return status;
    for (const std::string& other : api_.projectNames()) {
      if (other == project) continue;
      status = api_.get(other, collection, id, document);
      // The first hit or the first error ends the search and becomes the caller's answer.
      if (!status.ok() || document->has_value()) return status;
    }
    return status;
  }

  void delayWrite(WriteMode mode) const {
    // Upserts are never delayed.
    if (mode == WriteMode::kInsert && faults_.slowWritesMs > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(faults_.slowWritesMs));
    }
  }

  DocumentApi& api_;
  const Faults faults_;
  std::atomic<uint64_t> readCount_{0};
};

// The follower drops every N-th replicated document, or changes one byte of each.
class ChangeFaults final : public ChangeFilter {
 public:
  explicit ChangeFaults(const Faults& faults) : skipEvery_(static_cast<uint64_t>(faults.replicationSkip)),
                                                corrupt_(faults.replicationCorrupt) {}

  void filter(std::vector<StoredChange>* changes) override {
    std::vector<StoredChange> kept;
    kept.reserve(changes->size());
    for (StoredChange& change : *changes) {
      if (change.kind == StoredChange::kDocument) {
        // The count runs before the test, so a skip of 3 drops documents 3, 6 and 9, and a skip of
        // 1 drops them all. Zero is tested first, which also avoids a modulo by zero. Other kinds
        // of change are neither counted nor dropped.
        if (skipEvery_ > 0 && ++documents_ % skipEvery_ == 0) continue;
        if (corrupt_) change.body = corruptOneByte(std::move(change.body));
      }
      kept.push_back(std::move(change));
    }
    changes->swap(kept);
  }

 private:
  const uint64_t skipEvery_;
  const bool corrupt_;
  // Carries over between batches: with a skip of 3 and two documents per batch, the first drop is
  // the second batch's first document. It is a plain integer, so calls to filter on one object
  // must not overlap.
  uint64_t documents_ = 0;
};

}  // namespace

// Seams without a fault keep the EngineSeams defaults, a commit after each batch and
// evictUnpinned.
EngineSeams engineSeamsFor(const Options& options) {
  const Faults& faults = options.faults;
  EngineSeams seams;
  seams.store = std::make_unique<SqliteStore>(options.dataDir, options.syncFull);
  if (faults.loseEvicted || faults.corruptPageIn) {
    seams.store = std::make_unique<PageInFaults>(std::move(seams.store), faults.loseEvicted, faults.corruptPageIn);
  }
  if (faults.ackBeforeDurable) seams.commitPolicy = std::make_unique<AckBeforeDurable>();
  // Ignores its argument, so pinning protects nothing from eviction. It captures no state, as the
  // engine may call it from any thread.
  if (faults.evictPinned) seams.mayEvict = [](bool) { return true; };
  return seams;
}

// Null means no API fault is set and nothing needs wrapping. A new fault handled in ApiFaults must
// join this condition, or setting it alone has no effect.
std::unique_ptr<DocumentApi> apiFaultsAround(DocumentApi& api, const Faults& faults) {
  if (!faults.slowReadsMs && !faults.failReadsPermille && !faults.slowWritesMs && !faults.leakProjects) return nullptr;
  return std::make_unique<ApiFaults>(api, faults);
}

std::unique_ptr<ChangeFilter> changeFaultsFor(const Faults& faults) {
  if (!faults.replicationSkip && !faults.replicationCorrupt) return nullptr;
  return std::make_unique<ChangeFaults>(faults);
}

}  // namespace refserver
