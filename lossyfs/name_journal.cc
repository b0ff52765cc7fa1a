// The record of each folder's synced names, and the revert at a cut.
#include "name_journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

namespace lossyfs {

namespace {

// list() skips this name, so a leftover from an interrupted revert is neither recorded as synced
// nor counted as pending.
constexpr const char* kRestoring = ".lossyfs-restoring";  // a name being put back, renamed over the old one

// std::filesystem has no calls relative to a descriptor; the /proc link leads it into the open
// folder, wherever that folder has been moved.
std::string underFd(int fd, const std::string& name) { return "/proc/self/fd/" + std::to_string(fd) + "/" + name; }

// Removes a name of the folder `folderFd`, a folder with all it holds.
void removeName(int folderFd, const std::string& name) {
  // On Linux, unlinkat() without AT_REMOVEDIR answers EISDIR for a folder, and only then is the
  // whole tree removed. Any other failure leaves the name in place.
  if (::unlinkat(folderFd, name.c_str(), 0) == 0 || errno != EISDIR) return;
  std::error_code ignored;
  std::filesystem::remove_all(underFd(folderFd, name), ignored);
}

// "a/b/c" gives "a/b". A name directly in the root gives ".", which openat() resolves to the root
// itself.
std::string parentOf(const char* relativePath) {
  const std::string path = relativePath;
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

NameJournal::NameJournal(int root) : root_(root) {
  // Links found here cannot be given back: which names they belonged to was known only in the
  // memory of the process that made them.
  std::error_code ignored;
  std::filesystem::remove_all(underFd(root_, kKeepFolder), ignored);
}

NameJournal::~NameJournal() {
  for (const auto& [inode, folder] : folders_) ::close(folder.fd);
}

// Matches a whole path component: ".lossyfs-kept/12" is hidden, ".lossyfs-kept2" is not. The path
// must have no leading slash.
bool NameJournal::hidden(const char* relativePath) {
  const size_t length = std::strlen(kKeepFolder);
  return std::strncmp(relativePath, kKeepFolder, length) == 0 && (relativePath[length] == '\0' || relativePath[length] == '/');
}

// Records are dropped before the flag falls, since the other methods return early once it is off.
// Turning strict on starts with no records, so the names a folder has at its first change count as
// synced.
void NameJournal::setStrict(bool strict) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!strict) forgetAll();
  strict_.store(strict, std::memory_order_relaxed);
}

NameJournal::Names NameJournal::list(int folderFd) {
  Names names;
  // closedir() closes the descriptor it was given, so it gets a duplicate and the folder's own
  // stays open.
  const int fd = ::dup(folderFd);
  DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (!dir) {
    if (fd >= 0) ::close(fd);
    return names;
  }
  ::rewinddir(dir);  // the duplicate shares its offset with the folder's descriptor
  while (const dirent* item = ::readdir(dir)) {
    const std::string name = item->d_name;
    if (name == "." || name == ".." || name == kKeepFolder || name == kRestoring) continue;
    struct stat st;
    // A name that vanishes between the two calls is left out. Symlinks are described themselves,
    // not their targets.
    if (::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      names.emplace(name, Name{st.st_ino, st.st_mode, st.st_uid, st.st_gid});
    }
  }
  ::closedir(dir);
  return names;
}

void NameJournal::record(const char* relativePath) {
  const int fd = ::openat(root_, parentOf(relativePath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;  // the operation fails the same way
  struct stat st;
  // A folder already recorded keeps its older record: that one holds the last synced names, and a
  // new listing would take unsynced changes for synced ones.
  if (::fstat(fd, &st) != 0 || folders_.count(st.st_ino)) {
    ::close(fd);
    return;
  }
  // The descriptor now belongs to folders_. Held open, it still reaches the folder after a rename
  // of it or of a parent.
  folders_.emplace(st.st_ino, Folder{fd, list(fd)});
}

void NameJournal::keep(const char* relativePath) {
  struct stat st;
  // Folders cannot be hard-linked; revert() moves them back or makes them again. One link per
  // inode is enough, however many names it loses.
  if (::fstatat(root_, relativePath, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode) || kept_.count(st.st_ino)) return;
  ::mkdirat(root_, kKeepFolder, 0700);
  const std::string link = std::string(kKeepFolder) + "/" + std::to_string(st.st_ino);
  // Only a link that was really made is noted, since locate() trusts kept_ without looking at the
  // disk.
  if (::linkat(root_, relativePath, root_, link.c_str(), 0) == 0) kept_.insert(st.st_ino);
}

// Record and keep must come before the operation: after an unlink or a replacing rename the path
// no longer leads to the old inode. If the operation fails, the record stays but shows no
// difference. When not strict, the operation runs without the mutex.
int NameJournal::change(std::vector<const char*> paths, std::vector<const char*> goes,
                        const std::function<int()>& operation) {
  if (!strict()) return operation();
  std::lock_guard<std::mutex> guard(mutex_);
  for (const char* path : paths) record(path);
  for (const char* path : goes) keep(path);
  return operation();
}

void NameJournal::folderSynced(int folderFd) {
  if (!strict()) return;
  struct stat st;
  if (::fstat(folderFd, &st) != 0) return;
  std::lock_guard<std::mutex> guard(mutex_);
  // The lookup is by inode, so any descriptor open on the folder will do. The next change there
  // records its names anew.
  auto it = folders_.find(st.st_ino);
  if (it == folders_.end()) return;
  ::close(it->second.fd);
  folders_.erase(it);
  dropUnneededKept();
}

// Kept links no recorded folder names any more: nothing will give them a name back.
void NameJournal::dropUnneededKept() {
  // One record may still need a link after another is gone. Say a/x was renamed over b/x: both
  // folders are recorded and the old b/x is kept. Syncing a leaves that link, as b's record still
  // names its inode; syncing b frees it.
  std::unordered_set<ino_t> needed;
  for (const auto& [inode, folder] : folders_) {
    for (const auto& [name, entry] : folder.synced) needed.insert(entry.inode);
  }
  for (auto it = kept_.begin(); it != kept_.end();) {
    if (needed.count(*it)) {
      ++it;
      continue;
    }
    ::unlinkat(root_, (std::string(kKeepFolder) + "/" + std::to_string(*it)).c_str(), 0);
    it = kept_.erase(it);
  }
}

// The caller holds mutex_. The links go before the keep folder, because only an empty folder can
// be removed.
void NameJournal::forgetAll() {
  for (const auto& [inode, folder] : folders_) ::close(folder.fd);
  folders_.clear();
  for (ino_t inode : kept_) ::unlinkat(root_, (std::string(kKeepFolder) + "/" + std::to_string(inode)).c_str(), 0);
  kept_.clear();
  ::unlinkat(root_, kKeepFolder, AT_REMOVEDIR);
}

// Where each inode of the backing tree has a name now (a kept link first).
std::unordered_map<ino_t, std::string> NameJournal::locate() {
  std::unordered_map<ino_t, std::string> where;
  // emplace() does not replace an entry, so the first path found for an inode wins. Kept links go
  // in first because reverting names elsewhere does not move them.
  for (ino_t inode : kept_) where.emplace(inode, std::string(kKeepFolder) + "/" + std::to_string(inode));
  std::vector<std::string> folders = {"."};
  while (!folders.empty()) {
    const std::string folder = folders.back();
    folders.pop_back();
    const int fd = ::openat(root_, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;
    for (const auto& [name, entry] : list(fd)) {
      const std::string path = folder == "." ? name : folder + "/" + name;
      where.emplace(entry.inode, path);
      if (S_ISDIR(entry.mode)) folders.push_back(path);
    }
    ::close(fd);
  }
  return where;
}

// Calls back with the synced entry for a name that is missing or leads to another inode, and with
// nullptr for a new name. Synced {a:1, b:2} against {a:1, b:3, c:4} reports b with its entry and c
// with nullptr, so 2. Each folder is listed before its callbacks, so they may change it. The
// caller holds mutex_.
template <typename Fn>
uint64_t NameJournal::diff(Fn&& onDifference) {
  uint64_t differences = 0;
  for (auto& [inode, folder] : folders_) {
    const Names now = list(folder.fd);
    for (const auto& [name, entry] : folder.synced) {
      auto it = now.find(name);
      if (it == now.end() || it->second.inode != entry.inode) ++differences, onDifference(folder, name, &entry);
    }
    for (const auto& [name, entry] : now) {
      if (!folder.synced.count(name)) ++differences, onDifference(folder, name, nullptr);
    }
  }
  return differences;
}

uint64_t NameJournal::pending() {
  if (!strict()) return 0;
  std::lock_guard<std::mutex> guard(mutex_);
  return diff([](const Folder&, const std::string&, const Name*) {});
}

uint64_t NameJournal::revert() {
  if (!strict()) return 0;
  std::lock_guard<std::mutex> guard(mutex_);
  std::unordered_map<ino_t, std::string> where = locate();
  std::vector<std::pair<int, std::string>> extra;
  // Synced names first, from wherever their inode is now; then the names
  // made since go, so that no inode loses its last name before it has its old one.
  const uint64_t reverted = diff([&](const Folder& folder, const std::string& name, const Name* synced) {
    if (!synced) {
      // The descriptor is borrowed from the record, so these names must be removed before
      // forgetAll() closes it.
      extra.emplace_back(folder.fd, name);
      return;
    }
    auto source = where.find(synced->inode);
    if (S_ISDIR(synced->mode)) {
      // Whatever has the name now must go first: a rename cannot put a folder over a file or over
      // a folder with contents.
      removeName(folder.fd, name);
      // A folder that still exists elsewhere moves back with its contents. Otherwise an empty one
      // is made with the recorded permissions and owner.
      if (source != where.end() && ::renameat(root_, source->second.c_str(), folder.fd, name.c_str()) == 0) {
        where = locate();  // the paths under the moved folder changed
      } else if (::mkdirat(folder.fd, name.c_str(), synced->mode & 07777) == 0) {
        (void)!::fchownat(folder.fd, name.c_str(), synced->uid, synced->gid, AT_SYMLINK_NOFOLLOW);
      }
      return;
    }
    if (source == where.end()) return;  // gone for good: nothing held it
    // linkat() refuses a name that exists, so the link is made under a temporary name and renamed
    // over the present one. That rename fails if a folder has taken the name, which is then
    // removed before a second try.
    if (::linkat(root_, source->second.c_str(), folder.fd, kRestoring, 0) != 0) return;
    if (::renameat(folder.fd, kRestoring, folder.fd, name.c_str()) != 0) {
      removeName(folder.fd, name);
      ::renameat(folder.fd, kRestoring, folder.fd, name.c_str());
    }
  });
  for (const auto& [fd, name] : extra) removeName(fd, name);
  forgetAll();
  return reverted;
}

nlink_t NameJournal::hiddenLinks(ino_t inode) {
  if (!strict()) return 0;
  std::lock_guard<std::mutex> guard(mutex_);
  // At most 1, as keep() makes one link per inode. A file with one visible name and a kept link
  // has a link count of 2 on disk.
  return kept_.count(inode) ? 1 : 0;
}

}  // namespace lossyfs
