// Memory accounting and LRU eviction of the reference server.
#include "memory_index.h"

#include <algorithm>

namespace refserver {

// Joins the three parts with NUL bytes, so ("a", "bc") and ("ab", "c") give different keys. The id
// comes last and needs no terminator.
std::string MemoryIndex::keyOf(const std::string& project, const std::string& collection,
                               const std::string& id) {
  // Project and collection names cannot hold a NUL byte, so the key is unambiguous.
  std::string key;
  key.reserve(project.size() + collection.size() + id.size() + 2);
  key.append(project).push_back('\0');
  key.append(collection).push_back('\0');
  key.append(id);
  return key;
}

CollectionState* MemoryIndex::findCollection(const std::string& project, const std::string& name) {
  auto it = collections_.find({project, name});
  return it == collections_.end() ? nullptr : it->second.get();
}

CollectionState* MemoryIndex::ensureCollection(const std::string& project, const std::string& name,
                                               bool pinned) {
  auto& slot = collections_[{project, name}];
  // A null slot means operator[] has just created it. The state sits behind a unique_ptr, so its
  // address stays fixed while documents point to it.
  if (!slot) {
    slot = std::make_unique<CollectionState>();
    slot->project = project;
    slot->name = name;
    slot->pinned = pinned;
  }
  return slot.get();
}

std::vector<const CollectionState*> MemoryIndex::collectionsOf(const std::string& project) const {
  std::vector<const CollectionState*> result;
  // The empty string sorts before any other name, so the search lands on the project's first
  // collection. The map sorts by project first, so the walk can end at the first different one.
  for (auto it = collections_.lower_bound({project, std::string()});
       it != collections_.end() && it->first.first == project; ++it) {
    result.push_back(it->second.get());
  }
  return result;
}

Document* MemoryIndex::find(const std::string& project, const std::string& collection,
                            const std::string& id) {
  auto it = documents_.find(keyOf(project, collection, id));
  return it == documents_.end() ? nullptr : &it->second;
}

// Expects a document that is neither resident nor counted as a stub. Its bytes go to the total and
// then to just one of two groups, the eviction order or heldBytes_, and dropBody must take them
// from the same one. An 11-byte key with a 100-byte body counts as 11 + 100 + 64 = 175.
void MemoryIndex::makeResident(Document* d, std::string body) {
  const uint64_t bytes = entryBytes(d->keyBytes, body.size());
  d->body = std::move(body);
  d->resident = true;
  residentBytes_ += bytes;
  d->collection->residentCount++;
  d->collection->residentBytes += bytes;
  if (evictable(*d)) {
    d->lruPosition = lru_.insert(lru_.end(), d);
    d->inLru = true;
  } else {
    heldBytes_ += bytes;
  }
}

void MemoryIndex::dropBody(Document* d) {
  if (!d->resident) return;
  // Must be worked out before the body is released, or the counters would go down by less than
  // makeResident added.
  const uint64_t bytes = entryBytes(d->keyBytes, d->body.size());
  residentBytes_ -= bytes;
  d->collection->residentCount--;
  d->collection->residentBytes -= bytes;
  if (d->inLru) {
    lru_.erase(d->lruPosition);
    d->inLru = false;
  } else {
    heldBytes_ -= bytes;
  }
  // Swapping with an empty string gives the memory back; clear() may keep the capacity allocated.
  std::string().swap(d->body);
  d->resident = false;
}

// Takes an existing entry out of the counters, whether resident or stub, so the caller can count
// it afresh. The caller must do so before anything else uses the entry. Pointers to map elements
// survive rehashing.
Document* MemoryIndex::bareSlot(CollectionState* collection, const std::string& id, uint64_t sequence) {
  auto [it, created] = documents_.try_emplace(keyOf(collection->project, collection->name, id));
  Document* d = &it->second;
  if (created) {
    d->collection = collection;
    d->keyBytes = it->first.size();
  } else if (d->resident) {
    dropBody(d);
  } else {
    collection->stubCount--;
  }
  d->sequence = sequence;
  return d;
}

void MemoryIndex::put(CollectionState* collection, const std::string& id, std::string body,
                      uint64_t sequence) {
  makeResident(bareSlot(collection, id, sequence), std::move(body));
  // May evict the document just stored if it alone exceeds the low-water mark, so the caller must
  // not assume that the body is still resident.
  evictIfNeeded();
}

void MemoryIndex::addStub(CollectionState* collection, const std::string& id, uint64_t sequence) {
  bareSlot(collection, id, sequence);
  collection->stubCount++;
}

void MemoryIndex::touch(Document* d) {
  // Moves the list node itself, so lruPosition stays valid. Held documents have no position and
  // are left alone.
  if (d->inLru) lru_.splice(lru_.end(), lru_, d->lruPosition);
}

void MemoryIndex::pageIn(Document* d, std::string body) {
  if (d->resident) return;
  d->collection->stubCount--;
  makeResident(d, std::move(body));
  evictIfNeeded();
}

void MemoryIndex::evictIfNeeded() {
  // With a cap of 1000 bytes nothing happens up to 900; at 901 documents are dropped until at most
  // 750 remain. The gap keeps each small write from causing an eviction.
  if (residentBytes_ <= highWaterBytes()) return;
  // An empty order ends the loop even above the mark, since held bytes cannot be freed.
  while (residentBytes_ > lowWaterBytes() && !lru_.empty()) {
    Document* victim = lru_.front();
    dropBody(victim);
    // dropBody does not count stubs, because bareSlot also uses it for documents being replaced,
    // so the eviction adds the stub here.
    victim->collection->stubCount++;
  }
}

ResidentTotals MemoryIndex::totals() const {
  ResidentTotals t;
  t.residentBytes = residentBytes_;
  t.capBytes = capBytes_;
  // A zero cap reports 100 and avoids the division. Held bytes can push the result above 100.
  const uint64_t percent = capBytes_ == 0 ? 100 : residentBytes_ * 100 / capBytes_;
  t.pressurePercent = static_cast<uint32_t>(std::min<uint64_t>(percent, UINT32_MAX));
  t.pressureLevel = pressureLevelFor(t.pressurePercent);
  return t;
}

}  // namespace refserver
