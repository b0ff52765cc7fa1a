// The fault switches at their seams: each --fault breaks one promise of the
// server through an interface the real code already goes through, so the
// real paths hold no fault checks.
//
//   corrupt-page-in, lose-evicted    a Store decorator (page-ins)
//   ack-before-durable               the writer's CommitPolicy
//   evict-pinned                     the memory index's EvictionPredicate
//   slow-reads, fail-reads,          a DocumentApi decorator between the RPC
//   slow-writes, leak-projects       service and the engine
//   replication-skip,                a ChangeFilter on the follower's incoming
//   replication-corrupt              changes
//
// Each maker returns the plain part when no fault of its seam is on. The
// decorators are thread-safe; the filter runs on the follower's thread only.
#pragma once

#include <memory>

#include "engine.h"
#include "options.h"
#include "service.h"

namespace refserver {

// The engine's parts for these settings: the SQLite store in the data folder
// with the store faults around it, the commit policy, the eviction predicate.
// Throws StoreError.
EngineSeams engineSeamsFor(const Options& options);

// Wraps `api` in the API faults that are on; nothing when none is.
std::unique_ptr<DocumentApi> apiFaultsAround(DocumentApi& api, const Faults& faults);

// The replication faults that are on; nothing when none is.
std::unique_ptr<ChangeFilter> changeFaultsFor(const Faults& faults);

}  // namespace refserver
