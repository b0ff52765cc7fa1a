// The extent map of one file's unsynced writes.
#include "unsynced_data.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

namespace lossyfs {

// Keeps the extents sorted, with no two overlapping or touching; truncate(), read() and the
// absorbing loop below rely on it. An empty write changes nothing, not even which write was last.
void UnsyncedData::write(off_t offset, const char* data, size_t length) {
  if (length == 0) return;
  const off_t end = offset + static_cast<off_t>(length);
  // Remembers the size and, below, the unsynced bytes this write covers, so that tearLastWrite()
  // can undo part of it. This must happen before the extents change.
  last_ = LastWrite{offset, end, size_, {}};
  // upper_bound() finds the first extent starting after `offset`; the one before it may reach into
  // the write, so the search starts there.
  auto first = extents_.upper_bound(offset);
  if (first != extents_.begin()) --first;
  for (auto it = first; it != extents_.end() && it->first < end; ++it) {
    const off_t from = std::max(it->first, offset);
    const off_t to = std::min(it->first + static_cast<off_t>(it->second.size()), end);
    if (from < to) last_->overwritten.emplace(from, it->second.substr(static_cast<size_t>(from - it->first), static_cast<size_t>(to - from)));
  }
  // Grow the extent that holds or ends at `offset` (appends stay one extent),
  // or start a new one.
  auto it = extents_.upper_bound(offset);
  // With an extent [0,100), a write of 50 bytes at 100 passes this test and grows it to [0,150).
  if (it != extents_.begin() && std::prev(it)->first + static_cast<off_t>(std::prev(it)->second.size()) >= offset) {
    --it;
  } else {
    it = extents_.emplace(offset, std::string()).first;
  }
  const off_t start = it->first;
  std::string& bytes = it->second;
  // The maximum keeps a write inside a longer extent from cutting off its tail.
  const size_t wanted = std::max(bytes.size(), static_cast<size_t>(end - start));
  heldBytes_ += wanted - bytes.size();
  bytes.resize(wanted);
  std::memcpy(bytes.data() + (offset - start), data, length);
  // Absorb the extents the grown one now overlaps or touches.
  for (auto next = std::next(it); next != extents_.end() && next->first <= start + static_cast<off_t>(bytes.size());) {
    const off_t currentEnd = start + static_cast<off_t>(bytes.size());
    const off_t nextEnd = next->first + static_cast<off_t>(next->second.size());
    if (nextEnd > currentEnd) {
      // Only the part past the current end is taken, because newer bytes win where both overlap.
      // With [0,150) grown and [120,200) next, the append starts at byte 30 of the latter. The
      // held count then loses 80 and gains 50.
      bytes.append(next->second, static_cast<size_t>(currentEnd - next->first), std::string::npos);
    }
    heldBytes_ -= next->second.size();
    heldBytes_ += std::max<off_t>(0, nextEnd - currentEnd);
    next = extents_.erase(next);
  }
  size_ = std::max(size_, end);
  ++writes_;
}

void UnsyncedData::truncate(off_t size) {
  // After a size change the remembered write no longer describes the file, so a torn cut finds no
  // write to split.
  last_.reset();
  for (auto it = extents_.lower_bound(size); it != extents_.end();) {
    heldBytes_ -= it->second.size();
    it = extents_.erase(it);
  }
  if (!extents_.empty()) {
    // Extents do not overlap, so only the last one left can cross the new size.
    auto& [start, bytes] = *extents_.rbegin();
    if (start + static_cast<off_t>(bytes.size()) > size) {
      heldBytes_ -= bytes.size() - static_cast<size_t>(size - start);
      bytes.resize(static_cast<size_t>(size - start));
    }
  }
  // Synced bytes past a cut must not come back when the file grows again: shrunk to 10 and grown
  // to 100, it reads zeros from 10 on, although the backing file still holds old data there.
  visibleSynced_ = std::min(visibleSynced_, size);
  size_ = size;
  ++writes_;
}

// Builds the result in layers: zeros for holes, then the backing bytes still visible, then the
// unsynced extents on top. A read reaching past size_ is shortened, one starting there returns 0.
ssize_t UnsyncedData::read(int backingFd, off_t offset, size_t length, char* buffer) const {
  if (offset >= size_) return 0;
  const size_t count = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(length), size_ - offset));
  std::memset(buffer, 0, count);
  const off_t backingEnd = std::min(std::min(syncedSize_, visibleSynced_), offset + static_cast<off_t>(count));
  for (off_t at = offset; at < backingEnd;) {
    const ssize_t got = ::pread(backingFd, buffer + (at - offset), static_cast<size_t>(backingEnd - at), at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -errno;
    if (got == 0) break;  // shorter than synced: only if someone else changed the backing folder
    at += got;
  }
  auto it = extents_.upper_bound(offset);
  if (it != extents_.begin()) --it;
  const off_t readEnd = offset + static_cast<off_t>(count);
  for (; it != extents_.end() && it->first < readEnd; ++it) {
    const off_t from = std::max(it->first, offset);
    const off_t to = std::min(it->first + static_cast<off_t>(it->second.size()), readEnd);
    if (from < to) std::memcpy(buffer + (from - offset), it->second.data() + (from - it->first), static_cast<size_t>(to - from));
  }
  return static_cast<ssize_t>(count);
}

// Cuts first, writes next, sets the size last. With 100 bytes synced, a truncate to 10 and 5 bytes
// written at 50, the first ftruncate() removes the old bytes, so 10 to 50 read as zeros, and the
// file ends at 55. It does not fsync the descriptor.
int UnsyncedData::applyTo(int backingFd) {
  off_t backingSize = syncedSize_;
  if (visibleSynced_ < syncedSize_) {
    if (::ftruncate(backingFd, visibleSynced_) != 0) return -errno;
    backingSize = visibleSynced_;
  }
  for (const auto& [start, bytes] : extents_) {
    for (size_t done = 0; done < bytes.size();) {
      const ssize_t put = ::pwrite(backingFd, bytes.data() + done, bytes.size() - done, start + static_cast<off_t>(done));
      if (put < 0 && errno == EINTR) continue;
      // The extents and sizes are cleared only at the end, so after an error all changes are still
      // held and can be applied again.
      if (put < 0) return -errno;
      done += static_cast<size_t>(put);
    }
    backingSize = std::max(backingSize, start + static_cast<off_t>(bytes.size()));
  }
  // Needed when a truncate grew the file beyond its last written byte.
  if (backingSize != size_ && ::ftruncate(backingFd, size_) != 0) return -errno;
  syncedSize_ = visibleSynced_ = size_;
  extents_.clear();
  last_.reset();
  writes_ = heldBytes_ = 0;
  return 0;
}

// Needs no I/O: applyTo() is the only method here that changes the backing file, so that still has
// the synced content.
void UnsyncedData::drop() {
  extents_.clear();
  last_.reset();
  size_ = visibleSynced_ = syncedSize_;
  writes_ = heldBytes_ = 0;
}

UnsyncedData::Tear UnsyncedData::tearLastWrite(int backingFd) {
  if (!last_) return {};
  const LastWrite write = std::move(*last_);
  last_.reset();
  // The boundary strictly inside the write nearest its middle; none: the write is undone whole.
  const off_t middle = write.offset + (write.end - write.offset) / 2;
  // Rounds the middle to the nearest multiple of kSector, then moves it inside the write. Were
  // kSector 512, a write [1000,3000) with middle 2000 would keep up to 2048. A write [0,100)
  // contains no boundary, so keepUntil falls back to its offset.
  off_t keepUntil = (middle + kSector / 2) / kSector * kSector;
  if (keepUntil <= write.offset) keepUntil += kSector;
  if (keepUntil >= write.end) keepUntil -= kSector;
  if (keepUntil <= write.offset || keepUntil >= write.end) keepUntil = write.offset;
  // What [keepUntil, end) showed before the write, within the size it had then.
  const off_t restoreEnd = std::min(write.end, write.sizeBefore);
  if (keepUntil < restoreEnd) {
    // Starts as zeros, so a range that neither the backing file nor an older extent covered is
    // restored as a hole reads.
    std::string before(static_cast<size_t>(restoreEnd - keepUntil), '\0');
    // Both sizes are still those of the time of the write, since truncate(), applyTo() and drop()
    // all forget the last write.
    const off_t backingEnd = std::min(std::min(syncedSize_, visibleSynced_), restoreEnd);
    for (off_t at = keepUntil; at < backingEnd;) {
      const ssize_t got = ::pread(backingFd, before.data() + (at - keepUntil), static_cast<size_t>(backingEnd - at), at);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return {-errno, 0, 0};
      if (got == 0) break;
      at += got;
    }
    for (const auto& [start, bytes] : write.overwritten) {
      const off_t from = std::max(start, keepUntil);
      const off_t to = std::min(start + static_cast<off_t>(bytes.size()), restoreEnd);
      if (from < to) std::memcpy(before.data() + (from - keepUntil), bytes.data() + (from - start), static_cast<size_t>(to - from));
    }
    // Goes through write() to keep the extents and held bytes right. That sets last_ again, hence
    // the reset before returning. The local named `write` makes the explicit this necessary.
    this->write(keepUntil, before.data(), before.size());
  }
  // The file keeps its earlier size unless the kept part reaches further. With a size of 1500
  // before the write [1000,3000) and 2048 as the boundary, it ends at 2048; with 5000 before, it
  // stays 5000.
  const off_t sizeAfter = keepUntil > write.offset ? std::max(write.sizeBefore, keepUntil) : write.sizeBefore;
  if (size_ > sizeAfter) truncate(sizeAfter);
  last_.reset();
  return {0, keepUntil - write.offset, write.end - keepUntil};
}

}  // namespace lossyfs
