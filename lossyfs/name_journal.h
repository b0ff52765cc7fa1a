// Names that are durable only once their folder is synced. While strict, the
// first change of a name in a folder (create, mkdir, link, symlink, rename,
// unlink, rmdir) records the folder's names as they were (its last synced
// state); an fsync of the folder forgets that record, making its names as
// they are now durable; revert() (the cut) puts every recorded folder back.
//
// A file whose last name goes (unlink, or replaced by a rename) is kept
// reachable by a hidden hard link in kKeepFolder of the backing root, so that
// a revert can give it its name back with its synced data; the layer hides
// that folder and subtracts its links from a file's link count.
//
// Thread-safety: one mutex; change() holds it across the record and the
// operation, so a folder's record always precedes its first unsynced change.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace lossyfs {

class NameJournal {
 public:
  static constexpr const char* kKeepFolder = ".lossyfs-kept";

  // `root`: the backing root's descriptor (not owned). Removes a keep folder
  // a crashed layer left behind.
  explicit NameJournal(int root);
  // Changes nothing on disk (the root may be closed by then): setStrict(false) first.
  ~NameJournal();

  // Off (the default): names are durable at once. Turning it off makes every
  // pending change durable as it is now.
  void setStrict(bool strict);
  bool strict() const { return strict_.load(std::memory_order_relaxed); }

  // Runs `operation` (a name change; returns 0 or -errno) after recording the
  // folders of `paths` (relative to the backing root) and keeping reachable
  // the files whose last name `goes` lists.
  int change(std::vector<const char*> paths, std::vector<const char*> goes, const std::function<int()>& operation);

  // An fsync of the folder open as `folderFd`.
  void folderSynced(int folderFd);

  // Names that differ from their folder's synced state: what a revert would undo.
  uint64_t pending();
  // The cut: every recorded folder gets its synced names back. Returns the names undone.
  uint64_t revert();

  // Links of the keep folder to `inode`, to subtract from its link count.
  nlink_t hiddenLinks(ino_t inode);
  // Whether a path relative to the root is the keep folder or inside it.
  static bool hidden(const char* relativePath);

 private:
  struct Name {
    ino_t inode;
    mode_t mode;
    uid_t uid;  // a folder made again keeps its owner
    gid_t gid;
  };
  using Names = std::map<std::string, Name>;
  struct Folder {
    int fd;
    Names synced;
  };

  static Names list(int folderFd);
  void record(const char* relativePath);
  void keep(const char* relativePath);
  std::unordered_map<ino_t, std::string> locate();
  void forgetAll();
  void dropUnneededKept();
  template <typename Fn>
  uint64_t diff(Fn&& onDifference);

  const int root_;
  std::atomic<bool> strict_{false};
  std::mutex mutex_;
  std::unordered_map<ino_t, Folder> folders_;  // by the folder's inode; guarded by mutex_
  std::unordered_set<ino_t> kept_;             // inodes linked in the keep folder; guarded by mutex_
};

}  // namespace lossyfs
