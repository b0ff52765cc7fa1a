// What one file has been given since its last sync: the writes, as a map of
// non-overlapping extents, the size the file shows, and how far truncation cut
// into the synced bytes. The backing file holds exactly what was last synced;
// a read merges the two, a sync writes the extents into the backing file, a
// power cut forgets them.
//
// Not thread-safe: the file system guards each instance with its file's lock.
// Owns no file descriptor: the backing file's is passed to each call.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace lossyfs {

class UnsyncedData {
 public:
  // `syncedSize`: the backing file's size, which only a sync changes.
  explicit UnsyncedData(off_t syncedSize) : syncedSize_(syncedSize), visibleSynced_(syncedSize), size_(syncedSize) {}

  // The size the file shows: the synced size changed by every write and
  // truncation since.
  off_t size() const { return size_; }
  // True when the file shows exactly its backing file.
  bool clean() const { return writes_ == 0; }
  // Writes and truncations since the last sync, and the bytes a sync would write.
  uint64_t writes() const { return writes_; }
  uint64_t heldBytes() const { return heldBytes_; }

  void write(off_t offset, const char* data, size_t length);
  void truncate(off_t size);

  // Reads up to `length` bytes at `offset` as a reader sees the file: the
  // backing file's bytes that no truncation hid, zeros in holes, the unsynced
  // writes on top. Returns the count read (0 at or past the end) or -errno.
  ssize_t read(int backingFd, off_t offset, size_t length, char* buffer) const;

  // Writes the unsynced changes into the backing file (the caller syncs it
  // afterwards) and starts afresh from it. Returns 0 or -errno; on failure
  // nothing is forgotten and the backing file may hold part of the changes,
  // as a disk may after a failed sync.
  int applyTo(int backingFd);

  // A power cut: back to the backing file's contents and size.
  void drop();

  // A torn write: the last change, when it was a write, keeps only its bytes
  // before the sector boundary (512 bytes) nearest its middle; the bytes after
  // it show what they showed before the write. A write inside one sector is
  // undone whole (a sector is written whole or not at all). Every earlier
  // change stays. Returns the bytes of the last write kept and lost (0 and 0
  // when there was no write to tear), or an error (-errno). Needs the backing
  // file to read the bytes the write covered.
  struct Tear {
    int error = 0;
    off_t kept = 0;
    off_t lost = 0;
  };
  Tear tearLastWrite(int backingFd);
  static constexpr off_t kSector = 512;

 private:
  off_t syncedSize_;     // the backing file's size
  off_t visibleSynced_;  // backing bytes at and past this were truncated away
  off_t size_;
  std::map<off_t, std::string> extents_;  // by offset; never overlapping
  // The last change while it is a write: where it went, the size before it,
  // and the unsynced bytes it overwrote (the rest of its range showed the
  // backing file or zeros), so that a torn write can give them back.
  struct LastWrite {
    off_t offset = 0;
    off_t end = 0;
    off_t sizeBefore = 0;
    std::map<off_t, std::string> overwritten;
  };
  std::optional<LastWrite> last_;
  uint64_t writes_ = 0;
  uint64_t heldBytes_ = 0;  // the extents' total length
};

}  // namespace lossyfs
