// What every process that speaks the wire protocol through gRPC sets up once.
#pragma once

#include <absl/synchronization/mutex.h>

#include <cstdlib>

namespace tarnwick::wire {

// The system's Abseil may be built with its debug checks on, which then
// record every lock of gRPC's mutexes in one global lock-order graph: a few
// per cent of each call's CPU, and a lock that every thread contends on.
// Idempotent and thread-safe (one atomic store).
inline void ignoreLockOrderChecks() { absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore); }

// For a process whose threads each make blocking calls on channels of their
// own (the programs' workers): gRPC's default poller (epoll1) has one thread
// at a time wait for every socket of the process, and wakes the thread whose
// call completed, a thread hand-off on nearly every call; with "poll" a
// blocking call waits on its own channel's socket itself. Measured on the
// programs' workloads: about 1.5 times the reads a second at a lower CPU
// cost per call. gRPC reads the setting once, when it starts: call this
// before any other use of gRPC in the process, while it has one thread
// (setenv is not thread-safe). A setting already in the environment wins.
inline void pollOnCallersThread() { setenv("GRPC_POLL_STRATEGY", "poll", /*overwrite=*/0); }

// For a server, whose few gRPC threads serve every connection: the default
// poller, measured cheaper per call there than "poll", also when the server
// was started by a process that chose "poll" for itself (the environment is
// inherited). The same rules as above for when to call it.
inline void pollForServing() { setenv("GRPC_POLL_STRATEGY", "epoll1", /*overwrite=*/1); }

}  // namespace tarnwick::wire
