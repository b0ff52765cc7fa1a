// lossyfs mounted for real (through suite::LossyMount, the runner's seam): a
// cut drops exactly what was not synced, and never a synced byte; the kernel
// serves no dropped page afterwards; a crash of the layer leaves the backing
// folder as last synced; refserver --sync full keeps every acknowledged insert
// across a kill and a cut. Mounting needs root and /dev/fuse: the tests skip,
// saying which is missing, where they cannot mount.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common.h"
#include "own_namespaces.h"
#include "power_cut.h"
#include "process.h"

namespace {

// One file operation through the mount, each with a fresh descriptor, so
// that what is unsynced outlives close() as it does on a disk.
struct Step {
  enum Kind { kWrite, kTruncate, kSync, kDataSync, kOpenTruncate } kind;
  std::string file;
  off_t offset = 0;  // the size for kTruncate
  std::string bytes;
};
Step write(std::string file, off_t offset, std::string bytes) { return {Step::kWrite, std::move(file), offset, std::move(bytes)}; }
Step truncate(std::string file, off_t size) { return {Step::kTruncate, std::move(file), size, ""}; }
Step sync(std::string file) { return {Step::kSync, std::move(file), 0, ""}; }
Step dataSync(std::string file) { return {Step::kDataSync, std::move(file), 0, ""}; }
Step openTruncate(std::string file) { return {Step::kOpenTruncate, std::move(file), 0, ""}; }

class LossyFs : public testing::Test {
 protected:
  void SetUp() override {
    const std::string why = suite::LossyMount::whyUnavailable();
    if (!why.empty()) GTEST_SKIP() << "lossyfs cannot mount here: " << why;
    std::filesystem::create_directories(backing());
    std::filesystem::create_directories(data());
    mount_ = std::make_unique<suite::LossyMount>(data(), backing(), dir_.path());
  }

  std::string backing() const { return dir_.path() + "/backing"; }
  std::string data() const { return dir_.path() + "/data"; }
  std::string onMount(const std::string& file) const { return data() + "/" + file; }

  void apply(const Step& step) {
    const std::string path = onMount(step.file);
    if (step.kind == Step::kTruncate) {
      ASSERT_EQ(::truncate(path.c_str(), step.offset), 0) << std::strerror(errno);
      return;
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | (step.kind == Step::kOpenTruncate ? O_TRUNC : 0), 0644);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    if (step.kind == Step::kWrite) {
      ASSERT_EQ(::pwrite(fd, step.bytes.data(), step.bytes.size(), step.offset), static_cast<ssize_t>(step.bytes.size()));
    }
    if (step.kind == Step::kSync) {
      ASSERT_EQ(::fsync(fd), 0);
    }
    if (step.kind == Step::kDataSync) {
      ASSERT_EQ(::fdatasync(fd), 0);
    }
    ::close(fd);
  }

  static std::string contents(const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return "<absent>";
    EXPECT_EQ(std::filesystem::file_size(path), suite::readFileText(path).size()) << path << ": size and contents disagree";
    return suite::readFileText(path);
  }

  suite::TempDir dir_{"lossyfs-test"};
  std::unique_ptr<suite::LossyMount> mount_;
};

void play(std::map<std::string, std::string>& files, const Step& step) {
  std::string& file = files[step.file];
  if (step.kind == Step::kWrite) {
    if (file.size() < step.offset + step.bytes.size()) file.resize(step.offset + step.bytes.size(), '\0');
    file.replace(static_cast<size_t>(step.offset), step.bytes.size(), step.bytes);
  } else if (step.kind == Step::kTruncate) {
    file.resize(static_cast<size_t>(step.offset), '\0');
  } else if (step.kind == Step::kOpenTruncate) {
    file.clear();
  }
}

TEST_F(LossyFs, ACutDropsExactlyWhatWasNotSynced) {
  struct Case {
    const char* label;
    std::vector<Step> steps;
    uint64_t droppedFiles;
  };
  const std::string big(300000, 'b');  // more than one FUSE write
  const Case cases[] = {
      {"write, sync, write", {write("a", 0, "synced"), sync("a"), write("a", 6, " and lost")}, 1},
      {"fdatasync counts as a sync", {write("a", 0, big), dataSync("a"), write("a", 1000, "over")}, 1},
      {"overwrite inside synced data restores the old bytes", {write("a", 0, "0123456789"), sync("a"), write("a", 3, "xyz")}, 1},
      {"extend, truncate, then cut: the synced size comes back",
       {write("a", 0, "0123456789"), sync("a"), write("a", 20, "far"), truncate("a", 4), truncate("a", 12)}, 1},
      {"truncate below synced data, sync, grow", {write("a", 0, big), sync("a"), truncate("a", 10), sync("a"), write("a", 50, "z")}, 1},
      {"O_TRUNC is a change like any other", {write("a", 0, "keep me"), sync("a"), openTruncate("a"), write("a", 0, "new")}, 1},
      {"several files, each its own sync",
       {write("a", 0, "a1"), write("b", 0, "b1"), sync("a"), write("a", 2, "a2"), write("c", 0, "c1"), sync("c")}, 2},
      {"a created file never synced stays, empty", {write("fresh", 0, "never synced")}, 1},
      {"everything synced: nothing to drop", {write("a", 0, big), write("b", 5, "x"), sync("a"), sync("b")}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::map<std::string, std::string> shown, synced;
    for (const Step& step : c.steps) {
      apply(step);
      play(shown, step);
      if (step.kind == Step::kSync || step.kind == Step::kDataSync) synced[step.file] = shown[step.file];
      if (step.kind == Step::kWrite || step.kind == Step::kOpenTruncate) synced.try_emplace(step.file, "");  // created
    }
    for (const auto& [file, text] : shown) {
      EXPECT_EQ(contents(onMount(file)), text) << file << ": reads before the cut see every write";
      EXPECT_EQ(contents(backing() + "/" + file), synced[file]) << file << ": the backing file holds only what was synced";
    }
    const suite::PowerCutReport report = mount_->cut();
    EXPECT_EQ(report.files, c.droppedFiles) << report.line;
    EXPECT_EQ(report.files == 0, report.writes == 0) << report.line;
    for (const auto& [file, text] : synced) {
      EXPECT_EQ(contents(onMount(file)), text) << file << ": after the cut";
    }
    EXPECT_EQ(mount_->status().files, 0u);
    for (const auto& [file, text] : shown) std::filesystem::remove(onMount(file));
  }
}

TEST_F(LossyFs, ReportCountsBytesAndWrites) {
  apply(write("a", 0, std::string(1000, 'x')));
  apply(sync("a"));
  apply(write("a", 100, std::string(50, 'y')));
  apply(write("a", 120, std::string(50, 'z')));  // overlaps: 70 bytes held
  apply(write("b", 0, "12345"));
  const suite::PowerCutReport report = mount_->cut();
  EXPECT_EQ(report.files, 2u) << report.line;
  EXPECT_EQ(report.bytes, 75u) << report.line;
  EXPECT_EQ(report.writes, 3u) << report.line;
  EXPECT_GE(report.syncs, 1u) << report.line;
}

// Names are durable at once; the data under a new name is still unsynced, and
// an unlinked file's data is not counted as lost.
TEST_F(LossyFs, RenameAndUnlinkKeepTheDataModel) {
  apply(write("wal", 0, "synced|"));
  apply(sync("wal"));
  apply(write("wal", 7, "unsynced"));
  std::filesystem::rename(onMount("wal"), onMount("wal.renamed"));
  apply(write("gone", 0, "written then unlinked"));
  std::filesystem::remove(onMount("gone"));
  EXPECT_EQ(contents(onMount("wal.renamed")), "synced|unsynced");
  const suite::PowerCutReport report = mount_->cut();
  EXPECT_EQ(report.files, 1u) << report.line;
  EXPECT_EQ(report.bytes, 8u) << report.line;
  EXPECT_EQ(contents(onMount("wal.renamed")), "synced|");
  EXPECT_EQ(contents(onMount("wal")), "<absent>");
  EXPECT_EQ(contents(onMount("gone")), "<absent>");
}

// A descriptor and a shared mapping held across the cut, and a page dirtied
// through the mapping that the kernel has not written back yet (as a killed
// server leaves its -shm file): after the cut the descriptor, the mapping and
// a fresh open all show the synced bytes, never a page from before the cut.
TEST_F(LossyFs, TheKernelServesNoDroppedPageAfterACut) {
  const std::string path = onMount("mapped");
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  const std::string synced(8192, 'A');
  ASSERT_EQ(::pwrite(fd, synced.data(), synced.size(), 0), 8192);
  ASSERT_EQ(::fsync(fd), 0);
  auto* map = static_cast<char*>(::mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  ASSERT_NE(map, MAP_FAILED);
  std::memcpy(map, "MMAP", 4);                // dirty in the page cache only
  ASSERT_EQ(::pwrite(fd, "PWRT", 4, 4100), 4);  // through the layer
  ASSERT_EQ(::pwrite(fd, "GROW", 4, 8192), 4);
  char seen[5] = {};
  ASSERT_EQ(::pread(fd, seen, 4, 4100), 4);
  EXPECT_STREQ(seen, "PWRT");
  EXPECT_EQ(std::string(map + 4100, 4), "PWRT");

  const suite::PowerCutReport report = mount_->cut();
  EXPECT_EQ(report.files, 1u) << report.line;
  EXPECT_EQ(report.writes, 3u) << report.line;  // the mapped page arrived, and was dropped, with the cut

  EXPECT_EQ(std::string(map, 4), "AAAA");
  EXPECT_EQ(std::string(map + 4100, 4), "AAAA");
  ASSERT_EQ(::pread(fd, seen, 4, 0), 4);
  EXPECT_STREQ(seen, "AAAA");
  struct stat st;
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 8192);
  ::munmap(map, 8192);
  ::close(fd);
  EXPECT_EQ(contents(path), synced);
  EXPECT_EQ(contents(backing() + "/mapped"), synced);
}

// Writers on their own records of one file and on files of their own, each
// syncing halfway. Every record written before its writer's sync returned
// survives whole; every record is whole or absent; nothing else appears.
TEST_F(LossyFs, ConcurrentWritersLoseNoSyncedRecord) {
  constexpr int kWriters = 4, kRecords = 120, kRecordBytes = 700, kSyncAfter = 60;
  auto record = [](int writer, int index) {
    std::string text(kRecordBytes, static_cast<char>('a' + writer));
    const std::string tag = std::to_string(index);
    text.replace(0, tag.size(), tag);
    return text;
  };
  const std::string shared = onMount("shared");
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      const int sharedFd = ::open(shared.c_str(), O_RDWR | O_CREAT, 0644);
      const int ownFd = ::open(onMount("own" + std::to_string(w)).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      for (int i = 0; i < kRecords; ++i) {
        const std::string text = record(w, i);
        const off_t at = static_cast<off_t>(i * kWriters + w) * kRecordBytes;
        EXPECT_EQ(::pwrite(sharedFd, text.data(), text.size(), at), kRecordBytes);
        EXPECT_EQ(::write(ownFd, text.data(), text.size()), kRecordBytes);
        if (i + 1 == kSyncAfter) {
          EXPECT_EQ(::fsync(sharedFd), 0);
          EXPECT_EQ(::fdatasync(ownFd), 0);
        }
      }
      ::close(sharedFd);
      ::close(ownFd);
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(std::filesystem::file_size(shared), static_cast<size_t>(kWriters * kRecords * kRecordBytes));
  mount_->cut();

  const std::string after = contents(shared);
  EXPECT_EQ(after.size() % kRecordBytes, 0u);
  for (int w = 0; w < kWriters; ++w) {
    SCOPED_TRACE("writer " + std::to_string(w));
    for (int i = 0; i < kRecords; ++i) {
      const size_t at = static_cast<size_t>(i * kWriters + w) * kRecordBytes;
      const std::string found = at < after.size() ? after.substr(at, kRecordBytes) : "";
      if (i < kSyncAfter) {
        ASSERT_EQ(found, record(w, i)) << "record " << i << " was synced";
      } else {
        ASSERT_TRUE(found.empty() || found == record(w, i) || found == std::string(kRecordBytes, '\0')) << "record " << i;
      }
    }
    std::string own;
    for (int i = 0; i < kSyncAfter; ++i) own += record(w, i);
    EXPECT_EQ(contents(onMount("own" + std::to_string(w))), own);  // appends after the sync are gone
  }
}

// A crash of the layer itself: the backing folder holds what was synced, and
// a new mount on it shows exactly that.
TEST_F(LossyFs, ACrashOfTheLayerLeavesTheBackingFolderAsLastSynced) {
  apply(write("a", 0, "synced"));
  apply(sync("a"));
  apply(write("a", 6, "-unsynced"));
  apply(write("b", 0, "never synced"));
  apply(truncate("a", 3));
  mount_->crash();
  EXPECT_EQ(contents(backing() + "/a"), "synced");
  EXPECT_EQ(contents(backing() + "/b"), "");
  mount_.reset();
  mount_ = std::make_unique<suite::LossyMount>(data(), backing(), dir_.path());
  EXPECT_EQ(contents(onMount("a")), "synced");
  EXPECT_EQ(contents(onMount("b")), "");
}

uint64_t counter(const suite::PowerCutReport& report, const char* name) {
  return nlohmann::json::parse(report.line).at(name).get<uint64_t>();
}
std::string armed(const suite::PowerCutReport& report) {
  return nlohmann::json::parse(report.line).at("armed").get<std::string>();
}

// 0 or the errno of an fsync of `path` (a file or a folder) through a fresh descriptor.
int syncPath(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int result = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return result;
}

std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& item : std::filesystem::directory_iterator(folder)) names.push_back(item.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A failed sync answers EIO and drops the writes it would have made durable:
// no later sync that succeeds brings them back, and after a cut the file holds
// exactly the rounds whose sync succeeded. Healed, every sync succeeds again
// and the failure counters stand still.
TEST_F(LossyFs, AFailedSyncDropsWhatItWouldHaveMadeDurable) {
  struct Case {
    const char* label;
    std::string arm;
    std::vector<bool> aFails;  // per round: a write to "a", then its sync
    bool bFails;               // then one write to "b" and its sync
  };
  const Case cases[] = {
      {"the next sync of any file", "fail-sync", {true, false, false}, false},
      {"after two, every sync until healed", "fail-sync after=2 count=every", {false, false, true, true}, true},
      {"two syncs of one file only", "fail-sync file=a count=2", {true, true, false}, false},
      {"two syncs, whichever file", "fail-sync count=2", {true}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    apply(sync("a"));
    apply(sync("b"));
    const suite::PowerCutReport before = mount_->command(c.arm);
    EXPECT_EQ(armed(before), "fail-sync");
    std::string durable;
    uint64_t fails = 0, droppedBytes = 0;
    for (size_t round = 0; round < c.aFails.size(); ++round) {
      const std::string bytes = "round " + std::to_string(round) + "|";
      apply(write("a", static_cast<off_t>(round * bytes.size()), bytes));
      EXPECT_EQ(syncPath(onMount("a")), c.aFails[round] ? EIO : 0) << "round " << round;
      if (c.aFails[round]) {
        ++fails;
        droppedBytes += bytes.size();
      } else {
        durable.resize(round * bytes.size(), '\0');  // the failed rounds before: never written
        durable += bytes;
      }
    }
    apply(write("b", 0, "b's bytes"));
    EXPECT_EQ(syncPath(onMount("b")), c.bFails ? EIO : 0);
    fails += c.bFails;
    droppedBytes += c.bFails ? std::string("b's bytes").size() : 0;
    const suite::PowerCutReport healed = mount_->command("heal");
    EXPECT_EQ(armed(healed), "");
    EXPECT_EQ(counter(healed, "failedSyncs") - counter(before, "failedSyncs"), fails) << healed.line;
    EXPECT_EQ(counter(healed, "failedFiles") - counter(before, "failedFiles"), fails) << healed.line;
    EXPECT_EQ(counter(healed, "failedBytes") - counter(before, "failedBytes"), droppedBytes) << healed.line;
    EXPECT_EQ(contents(backing() + "/a"), durable);

    mount_->cut();
    EXPECT_EQ(contents(onMount("a")), durable);
    EXPECT_EQ(contents(onMount("b")), c.bFails ? "" : "b's bytes");
    apply(write("a", 0, "after healing"));
    EXPECT_EQ(syncPath(onMount("a")), 0);
    const suite::PowerCutReport after = mount_->cut();
    EXPECT_EQ(after.files, 0u) << after.line;
    EXPECT_EQ(counter(after, "failedSyncs"), counter(healed, "failedSyncs")) << after.line;
    EXPECT_EQ(contents(onMount("a")).substr(0, 13), "after healing");
    std::filesystem::remove(onMount("a"));
    std::filesystem::remove(onMount("b"));
  }
}

// A slow disk delays every sync (files and folders), and with write=MS every
// write; what it syncs is as durable as ever. The counters prove the delays,
// not the clock.
TEST_F(LossyFs, ASlowDiskDelaysSyncsAndWritesUntilHealed) {
  const suite::PowerCutReport start = mount_->command("slow-disk sync=20");
  EXPECT_EQ(armed(start), "slow-disk");
  apply(write("a", 0, "slow"));
  apply(sync("a"));
  EXPECT_EQ(syncPath(data()), 0);
  const suite::PowerCutReport syncsOnly = mount_->command("slow-disk sync=20 write=5");
  EXPECT_EQ(counter(syncsOnly, "slowSyncs") - counter(start, "slowSyncs"), 2u) << syncsOnly.line;
  EXPECT_EQ(counter(syncsOnly, "slowWrites"), counter(start, "slowWrites")) << syncsOnly.line;
  apply(write("a", 4, " and"));
  apply(write("a", 8, " durable"));
  apply(sync("a"));
  const suite::PowerCutReport healed = mount_->command("heal");
  EXPECT_EQ(armed(healed), "");
  EXPECT_EQ(counter(healed, "slowSyncs") - counter(start, "slowSyncs"), 3u) << healed.line;
  EXPECT_EQ(counter(healed, "slowWrites") - counter(start, "slowWrites"), 2u) << healed.line;
  apply(write("a", 16, "!"));
  apply(sync("a"));
  const suite::PowerCutReport cut = mount_->cut();
  EXPECT_EQ(counter(cut, "slowSyncs"), counter(healed, "slowSyncs")) << cut.line;
  EXPECT_EQ(counter(cut, "slowWrites"), counter(healed, "slowWrites")) << cut.line;
  EXPECT_EQ(contents(onMount("a")), "slow and durable!");
}

// A torn cut: each file keeps its unsynced changes, in order, up to its last
// write, and of that one the bytes before the sector boundary nearest its
// middle. A file whose last change was not a write keeps everything. The
// next cut is a plain one again.
TEST_F(LossyFs, ATornCutKeepsASectorPrefixOfEachFilesLastWrite) {
  apply(write("log", 0, std::string(1000, 'S')));
  apply(sync("log"));
  apply(write("log", 1000, std::string(500, 'x')));
  apply(write("log", 4096, std::string(3000, 'L')));  // one page: one write of the layer
  apply(write("other", 0, "abc"));
  apply(sync("other"));
  apply(write("other", 3, "def"));
  apply(truncate("other", 5));
  const suite::PowerCutReport report = mount_->command("cut torn");
  EXPECT_EQ(report.files, 1u) << report.line;
  EXPECT_EQ(report.writes, 1u) << report.line;
  EXPECT_EQ(report.bytes, 7096u - 5632u) << report.line;
  EXPECT_EQ(counter(report, "torn"), 1u) << report.line;
  EXPECT_EQ(counter(report, "tornBytes"), 5632u - 4096u) << report.line;
  const std::string log = std::string(1000, 'S') + std::string(500, 'x') + std::string(4096 - 1500, '\0') + std::string(1536, 'L');
  EXPECT_EQ(contents(onMount("log")), log);
  EXPECT_EQ(contents(backing() + "/log"), log);
  EXPECT_EQ(contents(onMount("other")), "abcde");

  apply(write("log", 0, "unsynced"));
  const suite::PowerCutReport plain = mount_->cut();
  EXPECT_EQ(counter(plain, "torn"), 0u) << plain.line;
  EXPECT_EQ(contents(onMount("log")), log);
}

// Strict names: creating, renaming and unlinking are durable only once the
// folder is fsynced; a cut gives every folder its synced names back, each
// with the file it named and that file's synced data, and removes the rest.
// The layer's own links never show. Healed, names are durable at once again
// and nothing of the layer's is left in the backing folder.
TEST_F(LossyFs, StrictNamesNeedAFolderSync) {
  for (const char* file : {"a", "b", "c", "d0", "p"}) {
    apply(write(file, 0, std::string(file) + " synced"));
    apply(sync(file));
  }
  std::filesystem::create_hard_link(onMount("p"), onMount("p2"));
  EXPECT_EQ(armed(mount_->command("strict-names")), "strict-names");
  // Made durable by their folders' syncs.
  apply(write("f", 0, "f synced"));
  apply(sync("f"));
  std::filesystem::create_directory(onMount("kept"));
  EXPECT_EQ(syncPath(data()), 0);
  apply(write("kept/g", 0, "g synced"));
  apply(sync("kept/g"));
  EXPECT_EQ(syncPath(onMount("kept")), 0);
  EXPECT_EQ(counter(mount_->status(), "names"), 0u);
  // Not synced by their folder.
  apply(write("d", 0, "d synced, its name not"));
  apply(sync("d"));
  std::filesystem::rename(onMount("a"), onMount("e"));
  std::filesystem::remove(onMount("b"));
  std::filesystem::remove(onMount("p2"));
  struct stat st;
  ASSERT_EQ(::stat(onMount("p").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u) << "the layer's kept link shows";
  std::filesystem::rename(onMount("c"), onMount("d0"));
  std::filesystem::create_directory(onMount("sub"));
  apply(write("sub/h", 0, "h"));
  EXPECT_EQ(namesIn(data()), (std::vector<std::string>{"d", "d0", "e", "f", "kept", "p", "sub"}));
  // d, e, sub new; a, b, c, p2 gone; d0 another file; sub/h new.
  EXPECT_EQ(counter(mount_->status(), "names"), 9u);

  const suite::PowerCutReport report = mount_->cut();
  EXPECT_EQ(counter(report, "names"), 9u) << report.line;
  EXPECT_EQ(namesIn(data()), (std::vector<std::string>{"a", "b", "c", "d0", "f", "kept", "p", "p2"}));
  EXPECT_EQ(namesIn(onMount("kept")), std::vector<std::string>{"g"});
  for (const char* file : {"a", "b", "c", "d0"}) EXPECT_EQ(contents(onMount(file)), std::string(file) + " synced");
  EXPECT_EQ(contents(onMount("f")), "f synced");
  EXPECT_EQ(contents(onMount("kept/g")), "g synced");
  ASSERT_EQ(::stat(onMount("p").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 2u);

  std::filesystem::remove(onMount("a"));  // a kept link in the backing folder again
  EXPECT_EQ(armed(mount_->command("heal")), "");
  apply(write("new", 0, "x"));
  const suite::PowerCutReport healed = mount_->cut();
  EXPECT_EQ(counter(healed, "names"), 0u) << healed.line;
  EXPECT_EQ(namesIn(backing()), (std::vector<std::string>{"b", "c", "d0", "f", "kept", "new", "p", "p2"}));
}

// Commands the layer refuses, with the faults left as they were.
TEST_F(LossyFs, BadCommandsAreRefused) {
  apply(sync("a"));
  for (const char* command : {"slow-disk", "slow-disk sync=0", "slow-disk sync=x", "slow-disk sync=5 read=5",
                              "fail-sync count=0", "fail-sync file=missing", "fail-sync file=../a", "fail-sync when=3",
                              "fail-sync now", "cut sideways", "status torn", "heal now", "reboot", ""}) {
    SCOPED_TRACE(command);
    EXPECT_THROW(mount_->command(command), std::runtime_error);
  }
  EXPECT_EQ(armed(mount_->status()), "");
}

// The command line of lossyfs itself: a clear message and a non-zero status.
TEST(LossyFsCommandLine, BadInputIsRefused) {
  const std::string program = suite::binDir() + "/lossyfs";
  if (::access(program.c_str(), X_OK) != 0) GTEST_SKIP() << "lossyfs was not built (no libfuse3 here)";
  suite::TempDir dir("lossyfs-cli");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string errorStart;
  };
  const Case cases[] = {
      {{}, 2, "Usage: lossyfs"},
      {{"--control", dir.path() + "/s", "reboot"}, 2, "lossyfs: unknown command 'reboot'"},
      {{"--control", dir.path() + "/s"}, 2, "Usage: lossyfs"},
      {{"--control", dir.path() + "/none.sock", "cut"}, 1, "lossyfs: cannot reach the control socket " + dir.path() + "/none.sock"},
      {{"--backing", dir.path() + "/missing", "--control", dir.path() + "/s", dir.path()}, 1,
       "lossyfs: cannot open the backing folder " + dir.path() + "/missing"},
      {{"--bogus"}, 2, "lossyfs: unexpected argument '--bogus'"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const suite::RunResult r = suite::run(argv, std::chrono::seconds(20));
    SCOPED_TRACE(r.err);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err.rfind(c.errorStart, 0), 0u);
  }
}

// refserver on the mount, in namespaces of its own (it listens on 9005): each
// test body runs in the inner process only, after inner() made the mount.
class RefserverOnLossyFs : public testing::Test {
 protected:
  void SetUp() override {
    const std::string why = suite::LossyMount::whyUnavailable();
    if (!why.empty()) GTEST_SKIP() << "lossyfs cannot mount here: " << why;
    if (::access("/usr/bin/unshare", X_OK) != 0 || suite::programPath("ip").find('/') == std::string::npos) {
      GTEST_SKIP() << "needs unshare and ip for a network namespace of its own";
    }
  }
  // False in the outer process, which ran the test again inside; true inside, mounted.
  bool inner() {
    if (!testing_support::runInNamespacesOfItsOwn("LOSSYFS_TEST_INNER")) return false;
    std::filesystem::create_directories(backing());
    std::filesystem::create_directories(data());
    mount_ = std::make_unique<suite::LossyMount>(data(), backing(), dir_.path());
    return true;
  }
  std::string backing() const { return dir_.path() + "/backing"; }
  std::string data() const { return dir_.path() + "/data"; }

  suite::TempDir dir_{"lossyfs-refserver"};
  std::unique_ptr<suite::LossyMount> mount_;
};

// refserver --sync full on the mount: inserts are acknowledged; after a kill
// mid-run, a cut and a restart on the same folder, every logged insert is
// there (crash_inserter and crash_verifier, as the crash pair runs them).
TEST_F(RefserverOnLossyFs, SyncFullKeepsEveryAcknowledgedInsertAcrossKillAndCut) {
  if (!inner()) return;
  suite::ServerSettings settings;
  settings.dataDir = data();
  settings.sync = "full";
  settings.logDir = dir_.path();
  suite::RefServer server(settings);
  server.start();

  const std::string log = harness::crashLogPath();
  suite::Process inserter({suite::binDir() + "/crash_inserter", "3000", "2"},
                          {dir_.path() + "/inserter.out", dir_.path() + "/inserter.err", false, dir_.path()});
  auto logged = [&] {
    const std::string text = suite::readFileText(log);
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  };
  for (int i = 0; i < 6000 && logged() < 600 && inserter.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_GE(logged(), 600u) << suite::readFileText(dir_.path() + "/inserter.err");

  server.kill9();  // proven gone when it returns
  const suite::PowerCutReport report = mount_->cut();
  std::cout << "cut after " << logged() << " logged inserts: " << report.line << std::endl;
  EXPECT_GT(report.writes, 0u) << "a server killed mid-run had nothing unsynced: " << report.line;
  server.start();

  const std::optional<int> status = inserter.wait(std::chrono::seconds(200));
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(*status == 0 || *status == 2) << suite::readFileText(dir_.path() + "/inserter.err");
  const suite::RunResult verifier = suite::run({suite::binDir() + "/crash_verifier", log}, std::chrono::seconds(120));
  EXPECT_EQ(verifier.status, 0) << verifier.out << verifier.err;
  EXPECT_NE(verifier.out.find("\nVerdict: PASS — every logged insert recovered byte-exactly\n"), std::string::npos)
      << verifier.out;
  server.stop();
}

}  // namespace

// refserver making its own data folder (and a folder above it) on a mount
// with strict names: once it listens, every name it made is durable, so a
// cut right after a kill leaves its store where it was.
TEST_F(RefserverOnLossyFs, TheDataFolderItMakesSurvivesACut) {
  if (!inner()) return;
  mount_->command("strict-names");
  suite::ServerSettings settings;
  settings.dataDir = data() + "/fresh/store";
  settings.logDir = dir_.path();
  suite::RefServer server(settings);
  server.start();
  const suite::PowerCutReport ready = mount_->status();
  EXPECT_EQ(counter(ready, "names"), 0u) << ready.line;
  EXPECT_GT(counter(ready, "folderSyncs"), 0u) << ready.line;
  server.kill9();
  const suite::PowerCutReport cut = mount_->cut();
  EXPECT_EQ(counter(cut, "names"), 0u) << cut.line;
  EXPECT_TRUE(std::filesystem::exists(settings.dataDir + "/store.db")) << cut.line;
  server.start();
  server.stop();
}
