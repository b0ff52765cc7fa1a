// A power cut for a server's data folder: LossyMount runs lossyfs (the file
// system that keeps writes unsynced in memory until fsync) as a child process
// on a data folder over a backing folder, and cuts power on demand: every
// write not synced is dropped and the count of what was dropped comes back.
//
// The caller stops the server before cut() (SIGKILL, proven gone): a server
// still writing would put new unsynced data on the far side of the cut.
//
// Ownership: a LossyMount owns its layer process and its mount; the destructor
// unmounts (also on the way out of an interrupted run), and a stale mount left
// on the same folder by a killed run is detached before mounting again.
// Not thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "process.h"

namespace suite {

// What a power cut dropped (or what one would drop now): files with unsynced
// data, the bytes a sync would have written, and the writes and truncations
// since each file's last sync. `line` is the layer's own JSON answer.
struct PowerCutReport {
  uint64_t files = 0;
  uint64_t bytes = 0;
  uint64_t writes = 0;
  uint64_t syncs = 0;  // fsyncs the layer served since it was mounted
  std::string line;
  // Any other counter of the answer by its name in `line` ("failedSyncs",
  // "tornBytes", ...; 0 where the answer lacks it), and the faults armed.
  uint64_t counter(const std::string& name) const;
  std::string armed() const;
};

class LossyMount {
 public:
  // "" when a LossyMount can be made here, or the reason it cannot (for a
  // SKIPPED cell): not root, no /dev/fuse, no fusermount3, lossyfs not built.
  static std::string whyUnavailable();

  // Mounts `mountPoint` (an existing folder) over `backing` (an existing
  // folder: what was last synced lives there) and waits until the layer
  // answers. Its control socket and its output go to `workDir`. Throws
  // std::runtime_error with the layer's own error output when it fails.
  LossyMount(std::string mountPoint, std::string backing, std::string workDir,
             std::chrono::milliseconds timeout = std::chrono::seconds(20));
  ~LossyMount();
  LossyMount(const LossyMount&) = delete;
  LossyMount& operator=(const LossyMount&) = delete;

  // The power cut. Throws std::runtime_error when the layer does not answer.
  PowerCutReport cut();
  // What a cut would drop now.
  PowerCutReport status();
  // Any command of the layer's control socket ("cut torn", "fail-sync
  // count=every", "heal", ...; see lossyfs --help): its answer, every counter
  // in `line`. Throws std::runtime_error when the layer refuses it or does not answer.
  PowerCutReport command(const std::string& line);
  // A crash of the layer itself: SIGKILL, then the dead mount is detached.
  // The backing folder then holds what was synced; the mount is gone.
  void crash();

  pid_t pid() const;
  const std::string& mountPoint() const { return mountPoint_; }
  const std::string& backing() const { return backing_; }
  std::string errorLog() const;

 private:
  void waitUntilMounted(std::chrono::milliseconds timeout);
  void detach();

  std::string mountPoint_;  // absolute, resolved before mounting
  std::string backing_;
  std::string socketPath_;
  std::string errorPath_;
  std::unique_ptr<Process> layer_;
};

}  // namespace suite
