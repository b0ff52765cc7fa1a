// The unsynced-data model on its own, over a real backing file: what a reader
// sees, what a sync writes, what a cut restores. Each case is a script of
// operations checked against a plain string that plays the file.
#include "unsynced_data.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "process.h"

namespace {

struct Step {
  enum Kind { kWrite, kTruncate, kSync } kind;
  off_t offset = 0;  // the size for kTruncate
  std::string bytes;
};

Step write(off_t offset, std::string bytes) { return {Step::kWrite, offset, std::move(bytes)}; }
Step truncate(off_t size) { return {Step::kTruncate, size, ""}; }
Step sync() { return {Step::kSync, 0, ""}; }

// The file as a kernel would show it after the same operations.
void play(std::string& file, const Step& step) {
  if (step.kind == Step::kWrite) {
    if (file.size() < step.offset + step.bytes.size()) file.resize(step.offset + step.bytes.size(), '\0');
    file.replace(static_cast<size_t>(step.offset), step.bytes.size(), step.bytes);
  } else if (step.kind == Step::kTruncate) {
    file.resize(static_cast<size_t>(step.offset), '\0');
  }
}

std::string readAll(const lossyfs::UnsyncedData& data, int fd) {
  std::string text(static_cast<size_t>(data.size()) + 10, '?');
  const ssize_t got = data.read(fd, 0, text.size(), text.data());
  EXPECT_GE(got, 0);
  text.resize(static_cast<size_t>(std::max<ssize_t>(got, 0)));
  return text;
}

std::string backingText(int fd) {
  std::string text(1 << 16, '\0');
  const ssize_t got = ::pread(fd, text.data(), text.size(), 0);
  text.resize(static_cast<size_t>(std::max<ssize_t>(got, 0)));
  return text;
}

TEST(UnsyncedData, ReadsSyncsAndCutsFollowTheFile) {
  struct Case {
    const char* label;
    std::string initial;  // the backing file before the first step
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"write, sync, write", "", {write(0, "synced"), sync(), write(6, " lost")}},
      {"overwrite inside synced data", "0123456789", {write(2, "ab"), write(7, "xyz")}},
      {"appends grow one extent", "", {write(0, "a"), write(1, "b"), write(2, "c"), sync(), write(3, "d"), write(4, "e")}},
      {"writes that overlap and bridge", "..........", {write(1, "aa"), write(6, "bb"), write(2, "cccccc"), write(0, "d")}},
      {"a hole past the end reads zeros", "abc", {write(8, "z")}},
      {"truncate down then extend: old bytes stay hidden", "abcdefgh", {truncate(2), write(5, "X"), truncate(7)}},
      {"truncate through an extent", "", {write(0, "0123456789"), sync(), write(4, "abcd"), truncate(6)}},
      {"truncate to zero, write, sync, truncate again", "synced", {truncate(0), write(2, "n"), sync(), truncate(1)}},
      {"extend by truncation only", "ab", {truncate(5), sync(), truncate(9)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    suite::TempDir dir("unsynced-data");
    const std::string path = dir.path() + "/file";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, c.initial.data(), c.initial.size(), 0), static_cast<ssize_t>(c.initial.size()));
    lossyfs::UnsyncedData data(static_cast<off_t>(c.initial.size()));
    std::string shown = c.initial, synced = c.initial;
    for (const Step& step : c.steps) {
      if (step.kind == Step::kWrite) data.write(step.offset, step.bytes.data(), step.bytes.size());
      if (step.kind == Step::kTruncate) data.truncate(step.offset);
      if (step.kind == Step::kSync) {
        ASSERT_EQ(data.applyTo(fd), 0);
        synced = shown;
        EXPECT_TRUE(data.clean());
        EXPECT_EQ(backingText(fd), synced);  // the backing file holds exactly what was synced
      }
      play(shown, step);
      EXPECT_EQ(data.size(), static_cast<off_t>(shown.size()));
      EXPECT_EQ(readAll(data, fd), shown);
    }
    EXPECT_EQ(backingText(fd), synced);  // unsynced writes never reach the backing file
    data.drop();
    EXPECT_TRUE(data.clean());
    EXPECT_EQ(data.heldBytes(), 0u);
    EXPECT_EQ(readAll(data, fd), synced);
    ::close(fd);
  }
}

// A torn last write: the changes before it stay whole, it keeps the bytes
// before the sector boundary nearest its middle, and the bytes after show what
// they showed before it (synced, unsynced, or nothing past the old end).
TEST(UnsyncedData, ATornWriteKeepsASectorAlignedPrefixOfTheLastWrite) {
  struct Case {
    const char* label;
    std::string initial;
    std::vector<Step> steps;  // played, then the last write torn
    std::string expected;     // what the file shows after the tear
    off_t kept, lost;
  };
  const std::string s(1000, 's'), a(600, 'a'), L(3000, 'L');
  const Case cases[] = {
      {"an append past the end: the tail goes, the size with it", s, {write(1000, a), write(1600, L)},
       s + a + L.substr(0, 3072 - 1600), 3072 - 1600, 4600 - 3072},
      {"an overwrite of unsynced bytes gives them back", s, {write(0, std::string(2000, 'u')), write(0, std::string(1500, 'o'))},
       std::string(512, 'o') + std::string(1488, 'u'), 512, 988},
      {"an overwrite of synced bytes gives them back", s, {write(100, std::string(800, 'o'))}, s.substr(0, 100) + std::string(412, 'o') + s.substr(512), 412, 388},
      {"a write inside one sector is undone whole", s, {write(1000, a), write(1700, "tiny")}, s + a, 0, 4},
      {"a write that only starts a sector is undone whole", "", {write(0, std::string(600, 'p')), write(1024, std::string(512, 'q'))},
       std::string(600, 'p'), 0, 512},
      {"the last change a truncation: nothing to tear", s, {write(1000, a), truncate(1200)}, s + a.substr(0, 200), 0, 0},
      {"a sync before: only the write after it", s, {write(1000, a), sync(), write(2048, std::string(1024, 'n'))},
       s + a + std::string(448, '\0') + std::string(512, 'n'), 512, 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    suite::TempDir dir("unsynced-data");
    const int fd = ::open((dir.path() + "/file").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, c.initial.data(), c.initial.size(), 0), static_cast<ssize_t>(c.initial.size()));
    lossyfs::UnsyncedData data(static_cast<off_t>(c.initial.size()));
    for (const Step& step : c.steps) {
      if (step.kind == Step::kWrite) data.write(step.offset, step.bytes.data(), step.bytes.size());
      if (step.kind == Step::kTruncate) data.truncate(step.offset);
      if (step.kind == Step::kSync) {
        ASSERT_EQ(data.applyTo(fd), 0);
      }
    }
    const lossyfs::UnsyncedData::Tear tear = data.tearLastWrite(fd);
    EXPECT_EQ(tear.error, 0);
    EXPECT_EQ(tear.kept, c.kept);
    EXPECT_EQ(tear.lost, c.lost);
    EXPECT_EQ(readAll(data, fd), c.expected);
    ASSERT_EQ(data.applyTo(fd), 0);  // what the cut makes durable
    EXPECT_EQ(backingText(fd), c.expected);
    const lossyfs::UnsyncedData::Tear again = data.tearLastWrite(fd);
    EXPECT_EQ(again.kept + again.lost, 0) << "one tear per write";
    ::close(fd);
  }
}

TEST(UnsyncedData, CountsWritesAndHeldBytes) {
  lossyfs::UnsyncedData data(100);
  data.write(0, "aaaa", 4);
  data.write(2, "bbbb", 4);   // overlaps: 6 bytes held
  data.write(50, "cc", 2);    // apart: 8
  data.truncate(51);          // cuts "cc" to "c": 7
  EXPECT_EQ(data.writes(), 4u);
  EXPECT_EQ(data.heldBytes(), 7u);
  // Partial reads at an offset inside an extent and past the end.
  suite::TempDir dir("unsynced-data");
  const int fd = ::open((dir.path() + "/f").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(::ftruncate(fd, 100), 0);
  char buffer[8];
  EXPECT_EQ(data.read(fd, 3, 4, buffer), 4);
  EXPECT_EQ(std::string(buffer, 4), std::string("bbb\0", 4));
  EXPECT_EQ(data.read(fd, 51, 4, buffer), 0);
  ::close(fd);
}

}  // namespace
