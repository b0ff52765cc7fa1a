// The FUSE operations of the lossy file system: a passthrough to the backing
// folder for names and metadata, the unsynced-data model for file contents.
#define FUSE_USE_VERSION 312
#include "lossy_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <unordered_set>

namespace lossyfs {

namespace {

// A FUSE path ("/a/b") as a path under the backing root ("a/b", or "." for the root).
const char* relative(const char* path) {
  while (*path == '/') ++path;
  return *path ? path : ".";
}

LossyFs& self() { return *static_cast<LossyFs*>(fuse_get_context()->private_data); }

int errnoResult(int result) { return result < 0 ? -errno : result; }

}  // namespace

namespace {
LossyFs::Handle* handleOf(const fuse_file_info* fi) { return reinterpret_cast<LossyFs::Handle*>(fi->fh); }

// The entry's data, made from the backing file on first use. Needs the entry's lock held exclusively.
int ensureData(FileEntry& entry, int fd) {
  if (entry.data) return 0;
  struct stat st;
  if (::fstat(fd, &st) != 0) return -errno;
  entry.fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (entry.fd < 0) return -errno;
  entry.data = std::make_unique<UnsyncedData>(st.st_size);
  return 0;
}
}  // namespace

FileEntry::~FileEntry() {
  if (fd >= 0) ::close(fd);
}

LossyFs::LossyFs(int backingRoot) : root_(backingRoot), names_(backingRoot) {}
LossyFs::~LossyFs() {
  names_.setStrict(false);  // unmounted: the names stay as they are, the kept links go
  for (Handle* handle : handles_) {
    if (handle->dir) ::closedir(handle->dir);
    if (handle->fd >= 0) ::close(handle->fd);
    delete handle;
  }
  ::close(root_);
}

void LossyFs::openedFolder(fuse_file_info* fi, DIR* dir) {
  auto* handle = new Handle{-1, dir, 0, nullptr};
  {
    std::lock_guard<std::mutex> guard(registryMutex_);
    handles_.insert(handle);
  }
  fi->fh = reinterpret_cast<uint64_t>(handle);
}

void LossyFs::releaseFolder(fuse_file_info* fi) {
  Handle* handle = handleOf(fi);
  {
    std::lock_guard<std::mutex> guard(registryMutex_);
    handles_.erase(handle);
  }
  ::closedir(handle->dir);
  delete handle;
}

std::shared_ptr<FileEntry> LossyFs::entryFor(ino_t inode, bool opening) {
  std::lock_guard<std::mutex> guard(registryMutex_);
  auto& entry = files_[inode];
  if (!entry) entry = std::make_shared<FileEntry>();
  if (opening) ++entry->openHandles;
  return entry;
}

void LossyFs::forgetIfUnused(ino_t inode, const std::shared_ptr<FileEntry>& entry) {
  std::lock_guard<std::mutex> guard(registryMutex_);
  if (entry->openHandles > 0) return;
  std::shared_lock<std::shared_mutex> dataGuard(entry->lock);
  if (entry->unlinked || !entry->data || entry->data->clean()) {
    auto it = files_.find(inode);
    if (it != files_.end() && it->second == entry) files_.erase(it);
  }
}

// The names a file has (0 when it has none), without the layer's own kept link.
nlink_t LossyFs::namesOf(const char* path, ino_t* inode) {
  struct stat st;
  if (::fstatat(root_, relative(path), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return 0;
  *inode = st.st_ino;
  return st.st_nlink - names_.hiddenLinks(st.st_ino);
}

void LossyFs::markUnlinked(ino_t inode) {
  std::lock_guard<std::mutex> guard(registryMutex_);
  auto it = files_.find(inode);
  if (it == files_.end()) return;
  it->second->unlinked = true;
  // With no handle open nothing can reach its data again, and the inode
  // number may be reused by a new file.
  if (it->second->openHandles == 0) files_.erase(it);
}

int LossyFs::getattr(const char* path, struct stat* st, fuse_file_info* fi) {
  if (!path && !(fi && handleOf(fi)->fd >= 0)) return -ESTALE;  // an unlinked folder, still open
  if (path && NameJournal::hidden(relative(path))) return -ENOENT;
  const int result = fi && handleOf(fi)->fd >= 0 ? ::fstat(handleOf(fi)->fd, st)
                                                 : ::fstatat(root_, relative(path), st, AT_SYMLINK_NOFOLLOW);
  if (result != 0) return -errno;
  if (!S_ISREG(st->st_mode)) return 0;
  st->st_nlink -= std::min(st->st_nlink, names_.hiddenLinks(st->st_ino));
  std::shared_ptr<FileEntry> entry;
  {
    std::lock_guard<std::mutex> guard(registryMutex_);
    auto it = files_.find(st->st_ino);
    if (it != files_.end()) entry = it->second;
  }
  if (entry) {
    std::shared_lock<std::shared_mutex> dataGuard(entry->lock);
    if (entry->data) {
      st->st_size = entry->data->size();
      st->st_blocks = std::max<blkcnt_t>(st->st_blocks, (st->st_size + 511) / 512);
    }
  }
  return 0;
}

int LossyFs::truncate(const char* path, off_t size, fuse_file_info* fi) {
  if (fi) {
    Handle& handle = *handleOf(fi);
    std::unique_lock<std::shared_mutex> dataGuard(handle.entry->lock);
    if (const int error = ensureData(*handle.entry, handle.fd)) return error;
    handle.entry->data->truncate(size);
    return 0;
  }
  // No handle: open one for the duration, so the entry is counted as in use.
  fuse_file_info temporary{};
  temporary.flags = O_WRONLY;
  if (const int error = open(path, &temporary, 0, false)) return error;
  const int result = truncate(path, size, &temporary);
  release(&temporary);
  return result;
}

namespace {

// Mounted by root for a server that runs as another user (allow_other): what
// that user creates must be its own, as on a plain file system, or a server
// that checks who owns its files (PostgreSQL) refuses them. Returns `result`.
int ownedByCaller(int result, int dirfd, const char* relativePath) {
  if (result == 0 && ::geteuid() == 0) {
    const fuse_context* caller = fuse_get_context();
    if (caller->uid != 0 || caller->gid != 0) {
      (void)!::fchownat(dirfd, relativePath, caller->uid, caller->gid, AT_SYMLINK_NOFOLLOW);
    }
  }
  return result;
}

}  // namespace

int LossyFs::open(const char* path, fuse_file_info* fi, mode_t mode, bool create) {
  // The layer writes at the offsets the kernel gives and truncates in memory:
  // the backing file is opened without O_TRUNC, O_APPEND or O_DIRECT, and
  // read-write where it can be, since a sync through any handle writes back
  // every handle's writes.
  if (NameJournal::hidden(relative(path))) return -EACCES;
  int flags = fi->flags & ~(O_TRUNC | O_APPEND | O_DIRECT | O_ACCMODE);
  if (create) flags |= O_CREAT;
  struct stat before;
  const bool created = create && ::fstatat(root_, relative(path), &before, AT_SYMLINK_NOFOLLOW) != 0;
  int fd = -1;
  auto openBacking = [&] {
    fd = ::openat(root_, relative(path), flags | O_RDWR | O_CLOEXEC, mode);
    if (fd < 0 && (errno == EACCES || errno == EROFS)) fd = ::openat(root_, relative(path), flags | (fi->flags & O_ACCMODE) | O_CLOEXEC, mode);
    return fd < 0 ? -errno : 0;
  };
  if (const int error = created ? names_.change({relative(path)}, {}, openBacking) : openBacking()) return error;
  if (created) ownedByCaller(0, root_, relative(path));  // an existing file keeps its owner
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int error = -errno;
    ::close(fd);
    return error;
  }
  auto* handle = new Handle{fd, nullptr, st.st_ino, entryFor(st.st_ino, true)};
  if (fi->flags & O_TRUNC) {
    std::unique_lock<std::shared_mutex> dataGuard(handle->entry->lock);
    const off_t size = handle->entry->data ? handle->entry->data->size() : st.st_size;
    if (size > 0) {
      ensureData(*handle->entry, fd);
      handle->entry->data->truncate(0);
    }
  }
  {
    std::lock_guard<std::mutex> guard(registryMutex_);
    handles_.insert(handle);
  }
  fi->fh = reinterpret_cast<uint64_t>(handle);
  fi->keep_cache = 0;  // each open starts from what the layer shows, never from older pages
  fi->direct_io = 0;   // the page cache path: shared writable mmap needs it
  return 0;
}

int LossyFs::read(char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  Handle& handle = *handleOf(fi);
  std::shared_lock<std::shared_mutex> dataGuard(handle.entry->lock);
  if (handle.entry->data) return static_cast<int>(handle.entry->data->read(handle.fd, offset, size, buffer));
  return errnoResult(static_cast<int>(::pread(handle.fd, buffer, size, offset)));
}

int LossyFs::write(const char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  waitFor(writeDelayMs_, slowWrites_);
  Handle& handle = *handleOf(fi);
  std::unique_lock<std::shared_mutex> dataGuard(handle.entry->lock);
  if (const int error = ensureData(*handle.entry, handle.fd)) return error;
  handle.entry->data->write(offset, buffer, size);
  return static_cast<int>(size);
}

// A slow disk: the operation waits first, holding no lock, as a request queued at the disk.
void LossyFs::waitFor(const std::atomic<int64_t>& delayMs, std::atomic<uint64_t>& counter) {
  const int64_t delay = delayMs.load(std::memory_order_relaxed);
  if (delay <= 0) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  counter.fetch_add(1, std::memory_order_relaxed);
}

bool LossyFs::syncFails(ino_t inode) {
  std::lock_guard<std::mutex> guard(faultMutex_);
  if (!failing_ || (failure_.inode != 0 && failure_.inode != inode)) return false;
  if (failure_.after > 0) {
    --failure_.after;
    return false;
  }
  if (failure_.count > 0 && --failure_.count == 0) failing_ = false;
  return true;
}

int LossyFs::fsync(int datasync, fuse_file_info* fi) {
  waitFor(syncDelayMs_, slowSyncs_);
  Handle& handle = *handleOf(fi);
  std::unique_lock<std::shared_mutex> dataGuard(handle.entry->lock);
  if (syncFails(handle.inode)) {
    // As a Linux file system after a failed write-back: the pages are no
    // longer dirty, so no later sync writes them; the kernel's cached copies
    // may still be read until they are evicted, and the next open reads the disk.
    if (handle.entry->data && !handle.entry->data->clean()) {
      failedFiles_.fetch_add(1, std::memory_order_relaxed);
      failedBytes_.fetch_add(handle.entry->data->heldBytes(), std::memory_order_relaxed);
      handle.entry->data->drop();
    }
    failedSyncs_.fetch_add(1, std::memory_order_relaxed);
    return -EIO;
  }
  if (handle.entry->data && !handle.entry->data->clean()) {
    if (const int error = handle.entry->data->applyTo(handle.fd)) return error;
  }
  if ((datasync ? ::fdatasync(handle.fd) : ::fsync(handle.fd)) != 0) return -errno;
  syncs_.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

int LossyFs::fsyncFolder(fuse_file_info* fi) {
  waitFor(syncDelayMs_, slowSyncs_);
  names_.folderSynced(::dirfd(handleOf(fi)->dir));
  folderSyncs_.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

int LossyFs::release(fuse_file_info* fi) {
  Handle* handle = handleOf(fi);
  ::close(handle->fd);
  {
    std::lock_guard<std::mutex> guard(registryMutex_);
    --handle->entry->openHandles;
    handles_.erase(handle);
  }
  forgetIfUnused(handle->inode, handle->entry);
  delete handle;
  return 0;
}

int LossyFs::unlink(const char* path) {
  ino_t inode = 0;
  const bool lastName = namesOf(path, &inode) == 1;
  return names_.change({relative(path)}, {relative(path)}, [&] {
    const int result = errnoResult(::unlinkat(root_, relative(path), 0));
    if (result == 0 && lastName) markUnlinked(inode);
    return result;
  });
}

int LossyFs::rename(const char* from, const char* to, unsigned int flags) {
  ino_t source = 0, target = 0;
  const bool replacesLastName =
      !(flags & RENAME_EXCHANGE) && namesOf(to, &target) == 1 && namesOf(from, &source) > 0 && source != target;
  return names_.change({relative(from), relative(to)}, {relative(to)}, [&] {
    const int result = errnoResult(::renameat2(root_, relative(from), root_, relative(to), flags));
    if (result == 0 && replacesLastName) markUnlinked(target);  // its data is unreachable once its handles close
    return result;
  });
}

Counters LossyFs::counters() const {
  Counters c;
  c.syncs = syncs_.load(std::memory_order_relaxed);
  c.failedSyncs = failedSyncs_.load(std::memory_order_relaxed);
  c.failedFiles = failedFiles_.load(std::memory_order_relaxed);
  c.failedBytes = failedBytes_.load(std::memory_order_relaxed);
  c.slowSyncs = slowSyncs_.load(std::memory_order_relaxed);
  c.slowWrites = slowWrites_.load(std::memory_order_relaxed);
  c.folderSyncs = folderSyncs_.load(std::memory_order_relaxed);
  return c;
}

void LossyFs::failSyncs(const SyncFailure& failure) {
  std::lock_guard<std::mutex> guard(faultMutex_);
  failure_ = failure;
  failing_ = true;
}

void LossyFs::slowDisk(std::chrono::milliseconds perSync, std::chrono::milliseconds perWrite) {
  syncDelayMs_.store(perSync.count(), std::memory_order_relaxed);
  writeDelayMs_.store(perWrite.count(), std::memory_order_relaxed);
}

void LossyFs::heal() {
  {
    std::lock_guard<std::mutex> guard(faultMutex_);
    failing_ = false;
  }
  slowDisk(std::chrono::milliseconds(0), std::chrono::milliseconds(0));
  names_.setStrict(false);
}

std::string LossyFs::armed() {
  std::string faults;
  auto add = [&](const char* fault) { faults += (faults.empty() ? "" : ",") + std::string(fault); };
  {
    std::lock_guard<std::mutex> guard(faultMutex_);
    if (failing_) add("fail-sync");
  }
  if (syncDelayMs_.load(std::memory_order_relaxed) > 0 || writeDelayMs_.load(std::memory_order_relaxed) > 0) add("slow-disk");
  if (names_.strict()) add("strict-names");
  return faults;
}

Unsynced LossyFs::status() {
  Unsynced unsynced;
  {
    std::lock_guard<std::mutex> guard(registryMutex_);
    for (auto& [inode, entry] : files_) {
      std::shared_lock<std::shared_mutex> dataGuard(entry->lock);
      if (entry->unlinked || !entry->data || entry->data->clean()) continue;
      ++unsynced.files;
      unsynced.bytes += entry->data->heldBytes();
      unsynced.writes += entry->data->writes();
    }
  }
  unsynced.names = names_.pending();
  return unsynced;
}

Unsynced LossyFs::cut(bool torn) {
  std::lock_guard<std::mutex> cutGuard(cutMutex_);
  // Pages a killed process left dirty in a shared mapping reach us now, as
  // unsynced writes, and are dropped with the rest, not after the cut.
  if (!mountPoint_.empty()) {
    const int mountFd = ::open(mountPoint_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (mountFd >= 0) {
      ::syncfs(mountFd);
      ::close(mountFd);
    }
  }
  Unsynced dropped;
  std::vector<ino_t> touched;
  {
    std::lock_guard<std::mutex> guard(registryMutex_);
    for (auto it = files_.begin(); it != files_.end();) {
      FileEntry& entry = *it->second;
      {
        std::unique_lock<std::shared_mutex> dataGuard(entry.lock);
        if (entry.data && !entry.data->clean()) {
          if (torn && !entry.unlinked) {
            // The disk wrote the file's changes in order and lost power
            // during its last write: everything before it reaches the backing file.
            const UnsyncedData::Tear tear = entry.data->tearLastWrite(entry.fd);
            if (tear.kept > 0) ++dropped.torn, dropped.tornBytes += static_cast<uint64_t>(tear.kept);
            if (tear.lost > 0) ++dropped.files, dropped.bytes += static_cast<uint64_t>(tear.lost), ++dropped.writes;
            if (tear.error != 0 || entry.data->applyTo(entry.fd) != 0) {
              std::fprintf(stderr, "lossyfs: a torn cut could not write inode %llu: its unsynced changes are dropped\n",
                           static_cast<unsigned long long>(it->first));
            }
          } else if (!entry.unlinked) {
            ++dropped.files;
            dropped.bytes += entry.data->heldBytes();
            dropped.writes += entry.data->writes();
          }
          entry.data->drop();
          touched.push_back(it->first);
        }
      }
      it = entry.openHandles == 0 ? files_.erase(it) : std::next(it);
    }
  }
  dropped.names = names_.revert();
  invalidate(touched);
  return dropped;
}

// Tells the kernel to forget the pages and attributes of the given backing
// inodes, found by walking the backing folder (names may have changed since
// the writes).
void LossyFs::invalidate(const std::vector<ino_t>& inodes) {
  if (!fuse_ || inodes.empty()) return;
  const std::unordered_set<ino_t> wanted(inodes.begin(), inodes.end());
  std::vector<std::string> folders = {""};
  while (!folders.empty()) {
    const std::string folder = folders.back();
    folders.pop_back();
    const int fd = ::openat(root_, folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      ::close(fd);
      continue;
    }
    while (const dirent* item = ::readdir(dir)) {
      const std::string name = item->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = folder.empty() ? name : folder + "/" + name;
      if (item->d_type == DT_DIR) {
        folders.push_back(path);
      } else if (wanted.count(item->d_ino)) {
        fuse_invalidate_path(fuse_, ("/" + path).c_str());  // -ENOENT when the kernel never looked it up
      }
    }
    ::closedir(dir);
  }
}

// The operations that need no model: straight to the backing folder.
namespace {

int opGetattr(const char* path, struct stat* st, fuse_file_info* fi) { return self().getattr(path, st, fi); }
int opReadlink(const char* path, char* buffer, size_t size) {
  const ssize_t length = ::readlinkat(self().backing(), relative(path), buffer, size - 1);
  if (length < 0) return -errno;
  buffer[length] = '\0';
  return 0;
}
// A new name, made durable as the name journal says.
int newName(const char* path, const std::function<int()>& make) {
  return self().names().change({relative(path)}, {}, [&] {
    return ownedByCaller(errnoResult(make()), self().backing(), relative(path));
  });
}
int opMknod(const char* path, mode_t mode, dev_t device) {
  return newName(path, [&] { return ::mknodat(self().backing(), relative(path), mode, device); });
}
int opMkdir(const char* path, mode_t mode) {
  return newName(path, [&] { return ::mkdirat(self().backing(), relative(path), mode); });
}
int opUnlink(const char* path) { return self().unlink(path); }
int opRmdir(const char* path) {
  return self().names().change({relative(path)}, {},
                               [&] { return errnoResult(::unlinkat(self().backing(), relative(path), AT_REMOVEDIR)); });
}
int opSymlink(const char* target, const char* path) {
  return newName(path, [&] { return ::symlinkat(target, self().backing(), relative(path)); });
}
int opRename(const char* from, const char* to, unsigned int flags) { return self().rename(from, to, flags); }
int opLink(const char* from, const char* to) {
  return self().names().change({relative(to)}, {}, [&] {
    return errnoResult(::linkat(self().backing(), relative(from), self().backing(), relative(to), 0));
  });
}
int opChmod(const char* path, mode_t mode, fuse_file_info* fi) {
  if (fi) return errnoResult(::fchmod(handleOf(fi)->fd, mode));
  return errnoResult(::fchmodat(self().backing(), relative(path), mode, 0));
}
int opChown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
  if (fi) return errnoResult(::fchown(handleOf(fi)->fd, uid, gid));
  return errnoResult(::fchownat(self().backing(), relative(path), uid, gid, AT_SYMLINK_NOFOLLOW));
}
int opTruncate(const char* path, off_t size, fuse_file_info* fi) { return self().truncate(path, size, fi); }
int opOpen(const char* path, fuse_file_info* fi) { return self().open(path, fi, 0, false); }
int opCreate(const char* path, mode_t mode, fuse_file_info* fi) { return self().open(path, fi, mode, true); }
int opRead(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  return self().read(buffer, size, offset, fi);
}
int opWrite(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  return self().write(buffer, size, offset, fi);
}
int opStatfs(const char*, struct statvfs* st) { return errnoResult(::fstatvfs(self().backing(), st)); }
int opFlush(const char*, fuse_file_info*) { return 0; }  // close() is no sync
int opRelease(const char*, fuse_file_info* fi) { return self().release(fi); }
int opFsync(const char*, int datasync, fuse_file_info* fi) { return self().fsync(datasync, fi); }
int opOpendir(const char* path, fuse_file_info* fi) {
  const int fd = ::openat(self().backing(), relative(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    const int error = -errno;
    ::close(fd);
    return error;
  }
  self().openedFolder(fi, dir);
  return 0;
}
int opReaddir(const char*, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info* fi, fuse_readdir_flags) {
  DIR* dir = handleOf(fi)->dir;
  ::rewinddir(dir);
  while (const dirent* item = ::readdir(dir)) {
    if (std::strcmp(item->d_name, NameJournal::kKeepFolder) == 0) continue;  // the layer's own
    struct stat st {};
    st.st_ino = item->d_ino;
    st.st_mode = static_cast<mode_t>(DTTOIF(item->d_type));
    if (fill(buffer, item->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0))) break;
  }
  return 0;
}
int opReleasedir(const char*, fuse_file_info* fi) {
  self().releaseFolder(fi);
  return 0;
}
// A folder's sync makes its names durable when names are strict (see the header).
int opFsyncdir(const char*, int, fuse_file_info* fi) { return self().fsyncFolder(fi); }
int opUtimens(const char* path, const struct timespec times[2], fuse_file_info* fi) {
  if (fi) return errnoResult(::futimens(handleOf(fi)->fd, times));
  return errnoResult(::utimensat(self().backing(), relative(path), times, AT_SYMLINK_NOFOLLOW));
}
// Space reservation is not modelled; glibc's posix_fallocate then writes zeros itself.
int opFallocate(const char*, int, off_t, off_t, fuse_file_info*) { return -EOPNOTSUPP; }

void* opInit(fuse_conn_info* connection, fuse_config* config) {
  // Write-through from the kernel: every write() reaches the layer as it happens.
  connection->want &= ~FUSE_CAP_WRITEBACK_CACHE;
  // Sizes and names are asked each time, so a cut is seen at once.
  config->attr_timeout = 0;
  config->entry_timeout = 0;
  config->negative_timeout = 0;
  config->kernel_cache = 0;
  config->direct_io = 0;
  config->use_ino = 1;
  // Unlink for real (no .fuse_hidden files): operations on an open, unlinked
  // file come without a path and use their handle.
  config->hard_remove = 1;
  config->nullpath_ok = 1;
  return fuse_get_context()->private_data;
}

fuse_operations makeOperations() {
  fuse_operations ops{};
  ops.getattr = opGetattr;
  ops.readlink = opReadlink;
  ops.mknod = opMknod;
  ops.mkdir = opMkdir;
  ops.unlink = opUnlink;
  ops.rmdir = opRmdir;
  ops.symlink = opSymlink;
  ops.rename = opRename;
  ops.link = opLink;
  ops.chmod = opChmod;
  ops.chown = opChown;
  ops.truncate = opTruncate;
  ops.open = opOpen;
  ops.read = opRead;
  ops.write = opWrite;
  ops.statfs = opStatfs;
  ops.flush = opFlush;
  ops.release = opRelease;
  ops.fsync = opFsync;
  ops.opendir = opOpendir;
  ops.readdir = opReaddir;
  ops.releasedir = opReleasedir;
  ops.fsyncdir = opFsyncdir;
  ops.init = opInit;
  ops.create = opCreate;
  ops.utimens = opUtimens;
  ops.fallocate = opFallocate;
  return ops;
}

}  // namespace

const fuse_operations& LossyFs::operations() {
  static const fuse_operations ops = makeOperations();
  return ops;
}

}  // namespace lossyfs
