// What every process that speaks the wire protocol through gRPC sets up once.
#pragma once

#include <absl/synchronization/mutex.h>

namespace tarnwick::wire {

// The system's Abseil may be built with its debug checks on, which then
// record every lock of gRPC's mutexes in one global lock-order graph: a few
// per cent of each call's CPU, and a lock that every thread contends on.
// Idempotent and thread-safe (one atomic store).
inline void ignoreLockOrderChecks() { absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore); }

}  // namespace tarnwick::wire
