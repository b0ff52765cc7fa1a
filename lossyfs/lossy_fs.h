// The file system that loses what was not synced: a FUSE file system over a
// backing folder that holds exactly what was last synced. Every write since a
// file's last fsync/fdatasync stays in memory (UnsyncedData) and is written to
// the backing file only by the next sync; reads merge the two, so a reader sees
// every write. cut() is the power cut: everything unsynced is forgotten and the
// kernel's caches of the files it touched are invalidated.
//
// What is modelled (see the README section "A power cut"):
//   - file data and sizes (write, truncate, O_TRUNC) are lost unless synced by
//     fsync or fdatasync of that file; msync(MS_SYNC) reaches us as an fsync;
//   - sync_file_range, sync and syncfs are not seen by a FUSE file system: data
//     they alone would have made durable is lost at a cut (a server that relies
//     on them is judged stricter than a disk would be);
//   - names and metadata (create, mkdir, rename, unlink, link, symlink, chmod,
//     chown, utimens) go to the backing folder at once, as if every directory
//     were synced at once; fsync of a directory is therefore a no-op. A server
//     that relies on an unsynced rename is not caught.
//
// Thread-safety: every operation may run on any FUSE worker thread. The file
// registry has one mutex; each file's unsynced data has a reader/writer lock.
// The backing folder is reached only through the root descriptor, so the layer
// may be mounted over its own backing folder.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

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
};

// One backing inode's state, shared by its open handles.
struct FileEntry {
  std::shared_mutex lock;  // guards data
  std::unique_ptr<UnsyncedData> data;  // null until the first write or truncation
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
  Unsynced cut();
  Unsynced status();
  // fsyncs and fdatasyncs served since the mount.
  uint64_t syncs() const;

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
  void markUnlinked(const char* path);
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
};

}  // namespace lossyfs
