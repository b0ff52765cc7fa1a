// The server's in-memory view of every stored document: resident bodies
// under a byte cap, and stubs (key only) for documents whose body was evicted
// and lives only in the store.
//
// Eviction: when resident bytes pass the high-water mark (90 % of the cap),
// the least recently used documents of unpinned collections lose their bodies
// until resident bytes are at or below the low-water mark (75 %). Only
// documents of collections the eviction predicate accepts enter the eviction
// order: by default those of unpinned collections.
//
// Not thread-safe: the server guards one MemoryIndex with one mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "client_common/rules.h"

namespace refserver {

// The pressure words of the interface, which every client library reports too.
using tarnwick::database::pressureLevelFor;

struct CollectionState {
  std::string project;
  std::string name;
  bool pinned = false;
  uint64_t residentCount = 0;
  uint64_t residentBytes = 0;
  uint64_t stubCount = 0;
};

struct Document {
  CollectionState* collection = nullptr;
  std::string body;        // empty while a stub
  bool resident = false;
  uint64_t sequence = 0;   // store sequence of the version held
  std::list<Document*>::iterator lruPosition;  // valid while in the eviction order
  bool inLru = false;
  size_t keyBytes = 0;
};

struct ResidentTotals {
  uint64_t residentBytes = 0;
  uint64_t capBytes = 0;
  uint32_t pressurePercent = 0;
  std::string pressureLevel;
};

// Says whether documents of a collection, pinned or not, may lose their bodies.
using EvictionPredicate = std::function<bool(bool pinned)>;
inline bool evictUnpinned(bool pinned) { return !pinned; }

class MemoryIndex {
 public:
  static constexpr uint64_t kEntryOverheadBytes = 64;

  explicit MemoryIndex(uint64_t capBytes, EvictionPredicate mayEvict = evictUnpinned)
      : capBytes_(capBytes), mayEvict_(std::move(mayEvict)) {}

  // Projects and collections. ensureCollection keeps an existing one as it is.
  bool hasProject(const std::string& project) const { return projects_.count(project) != 0; }
  void addProject(const std::string& project) { projects_.insert(project); }
  const std::set<std::string>& projects() const { return projects_; }
  CollectionState* findCollection(const std::string& project, const std::string& name);
  CollectionState* ensureCollection(const std::string& project, const std::string& name, bool pinned);
  std::vector<const CollectionState*> collectionsOf(const std::string& project) const;

  // Documents. put() stores a resident body (new or replacing) and evicts as needed;
  // addStub() records a document whose body stays in the store.
  Document* find(const std::string& project, const std::string& collection, const std::string& id);
  void put(CollectionState* collection, const std::string& id, std::string body, uint64_t sequence);
  void addStub(CollectionState* collection, const std::string& id, uint64_t sequence);
  // Marks a read: the document becomes the most recently used.
  void touch(Document* document);
  // Gives a stub its body back (a page-in) and evicts as needed.
  void pageIn(Document* document, std::string body);

  // Resident bytes that eviction never frees: a write that would take them
  // past the cap cannot be held.
  uint64_t heldBytes() const { return heldBytes_; }
  bool mayEvict(bool pinned) const { return mayEvict_(pinned); }
  // What a document's body takes while resident; 0 for a stub.
  static uint64_t residentBytesOf(const Document& d) { return d.resident ? entryBytes(d.keyBytes, d.body.size()) : 0; }
  static uint64_t entryBytes(size_t keyBytes, size_t bodyBytes) {
    return keyBytes + bodyBytes + kEntryOverheadBytes;
  }

  // The one key of a document across projects and collections.
  static std::string keyOf(const std::string& project, const std::string& collection, const std::string& id);

  ResidentTotals totals() const;
  uint64_t highWaterBytes() const { return capBytes_ / 10 * 9; }
  uint64_t lowWaterBytes() const { return capBytes_ / 4 * 3; }

 private:
  // The document's entry, created if new, with no body and counted nowhere yet.
  Document* bareSlot(CollectionState* collection, const std::string& id, uint64_t sequence);
  bool evictable(const Document& d) const { return mayEvict_(d.collection->pinned); }
  void makeResident(Document* document, std::string body);
  void dropBody(Document* document);
  void evictIfNeeded();

  const uint64_t capBytes_;
  const EvictionPredicate mayEvict_;
  uint64_t residentBytes_ = 0;
  uint64_t heldBytes_ = 0;
  std::set<std::string> projects_;
  std::map<std::pair<std::string, std::string>, std::unique_ptr<CollectionState>> collections_;
  std::unordered_map<std::string, Document> documents_;
  std::list<Document*> lru_;  // front: least recently used resident evictable document
};

}  // namespace refserver
