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
