// The file system that loses what was not synced: a FUSE file system over a
// backing folder that holds exactly what was last synced. Every write since a
// file's last fsync/fdatasync stays in memory (UnsyncedData) and is written to
// the backing file only by the next sync; reads merge the two, so a reader sees
// every write. cut() is the power cut: everything unsynced is forgotten and the
// kernel's caches of the files it touched are invalidated.
//
// What is modelled (see docs/power-loss.md):
//   - file data and sizes (write, truncate, O_TRUNC) are lost unless synced by
//     fsync or fdatasync of that file; msync(MS_SYNC) reaches us as an fsync;
//   - sync_file_range, sync and syncfs are not seen by a FUSE file system: data
//     they alone would have made durable is lost at a cut (a server that relies
//     on them is judged stricter than a disk would be);
//   - names (create, mkdir, rename, unlink, link, symlink, rmdir) go to the
//     backing folder at once; by default they are durable at once, as if every
//     folder were synced at once. With strict names (NameJournal) they are
//     durable only once their folder is fsynced, and a cut undoes the rest;
//   - metadata (chmod, chown, utimens) is durable at once.
// The storage faults, armed on the control socket: a sync that fails with EIO
// and drops the unsynced writes it would have made durable (as Linux file
// systems do: a later sync that succeeds does not bring them back); a slow
// disk (each sync, and optionally each write, waits); a torn cut (each file
// keeps its unsynced changes but the last write, and a sector-aligned prefix of
// that one).
//
// Thread-safety: every operation may run on any FUSE worker thread. The file
// registry has one mutex; each file's unsynced data has a reader/writer lock.
// The backing folder is reached only through the root descriptor, so the layer
// may be mounted over its own backing folder.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "name_journal.h"
#include "unsynced_data.h"

struct fuse;
struct fuse_operations;
struct fuse_file_info;

namespace lossyfs {

// What a cut dropped, or what a cut would drop now.
struct Unsynced {
  uint64_t files = 0;
  uint64_t bytes = 0;   // bytes a sync would have written
  uint64_t writes = 0;  // writes and truncations since each file's last sync
  uint64_t names = 0;   // names not yet durable (strict names only): undone by a cut
  uint64_t torn = 0;    // a torn cut: files whose last write kept a prefix
  uint64_t tornBytes = 0;  // and the bytes of those prefixes
};

// Counted since the mount.
struct Counters {
  uint64_t syncs = 0;         // fsyncs and fdatasyncs that succeeded
  uint64_t failedSyncs = 0;   // answered EIO by an armed sync failure
  uint64_t failedFiles = 0;   // of those, the ones that dropped unsynced data
  uint64_t failedBytes = 0;   // the unsynced bytes they dropped
  uint64_t slowSyncs = 0;     // syncs (files and folders) that waited for a slow disk
  uint64_t slowWrites = 0;    // writes that waited
  uint64_t folderSyncs = 0;   // fsyncs of folders
};

// Which syncs fail: after `after` more syncs of a matching file succeed, the
// next `count` fail (0: every one until healed). `inode` 0 matches every file.
struct SyncFailure {
  uint64_t after = 0;
  uint64_t count = 1;
  ino_t inode = 0;
};

// One backing inode's state, shared by its open handles.
struct FileEntry {
  ~FileEntry();
  std::shared_mutex lock;  // guards data and fd
  std::unique_ptr<UnsyncedData> data;  // null until the first write or truncation
  int fd = -1;  // the backing file, with data: a torn cut writes through it after its handles closed
  // Guarded by the registry's mutex:
  int openHandles = 0;
  bool unlinked = false;  // its last name is gone: a cut does not count it
};

class LossyFs {
 public:
  // `backingRoot`: an open descriptor of the backing folder (owned from here on).
  explicit LossyFs(int backingRoot);
  ~LossyFs();

  static const fuse_operations& operations();
  void setFuse(struct fuse* fuse) { fuse_ = fuse; }
  void setMountPoint(std::string mountPoint) { mountPoint_ = std::move(mountPoint); }

  // The power cut: writes back the kernel's dirty pages of the mount (so that
  // no page from before the cut reaches the layer after it), forgets every
  // unsynced change and invalidates the kernel's caches of those files.
  // Call from a thread that is not a FUSE worker.
  // `torn`: each file keeps its unsynced changes but a torn last write.
  Unsynced cut(bool torn = false);
  Unsynced status();
  Counters counters() const;

  // The faults. Each stays armed until heal(), which also makes pending
  // names durable as they are: afterwards the layer is as mounted.
  void failSyncs(const SyncFailure& failure);
  void slowDisk(std::chrono::milliseconds perSync, std::chrono::milliseconds perWrite);
  void strictNames(bool strict) { names_.setStrict(strict); }
  void heal();
  // The armed faults, comma-separated ("" when none).
  std::string armed();
  NameJournal& names() { return names_; }

  // The operations, by FUSE's names (paths start with "/").
  int getattr(const char* path, struct stat* st, struct fuse_file_info* fi);
  int truncate(const char* path, off_t size, struct fuse_file_info* fi);
  int open(const char* path, struct fuse_file_info* fi, mode_t mode, bool create);
  int read(char* buffer, size_t size, off_t offset, struct fuse_file_info* fi);
  int write(const char* buffer, size_t size, off_t offset, struct fuse_file_info* fi);
  int fsync(int datasync, struct fuse_file_info* fi);
  int release(struct fuse_file_info* fi);
  int unlink(const char* path);
  int rename(const char* from, const char* to, unsigned int flags);
  int fsyncFolder(fuse_file_info* fi);
  int backing() const { return root_; }
  void openedFolder(struct fuse_file_info* fi, DIR* dir);
  void releaseFolder(struct fuse_file_info* fi);

  // An open file or folder (fuse_file_info::fh): its backing descriptor and,
  // for a file, its entry.
  struct Handle {
    int fd = -1;
    DIR* dir = nullptr;
    ino_t inode = 0;
    std::shared_ptr<FileEntry> entry;
  };

 private:
  std::shared_ptr<FileEntry> entryFor(ino_t inode, bool opening);
  void forgetIfUnused(ino_t inode, const std::shared_ptr<FileEntry>& entry);
  void markUnlinked(ino_t inode);
  nlink_t namesOf(const char* path, ino_t* inode);
  bool syncFails(ino_t inode);
  void waitFor(const std::atomic<int64_t>& delayMs, std::atomic<uint64_t>& counter);
  void invalidate(const std::vector<ino_t>& inodes);

  int root_;
  struct fuse* fuse_ = nullptr;
  std::string mountPoint_;
  std::mutex registryMutex_;
  std::unordered_map<ino_t, std::shared_ptr<FileEntry>> files_;  // guarded by registryMutex_
  // Open handles, guarded by registryMutex_: the kernel may unmount without
  // releasing them all, and the destructor closes what is left.
  std::unordered_set<Handle*> handles_;
  std::mutex cutMutex_;  // one cut at a time
  NameJournal names_;

  std::mutex faultMutex_;  // guards failure_ and failing_
  SyncFailure failure_;
  bool failing_ = false;
  std::atomic<int64_t> syncDelayMs_{0}, writeDelayMs_{0};
  std::atomic<uint64_t> syncs_{0}, failedSyncs_{0}, failedFiles_{0}, failedBytes_{0}, slowSyncs_{0}, slowWrites_{0},
      folderSyncs_{0};
};

}  // namespace lossyfs
