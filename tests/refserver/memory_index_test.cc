// Eviction policy of the memory index: order, water marks, pinned collections.
#include "memory_index.h"

#include <gtest/gtest.h>

namespace refserver {
namespace {

// The tests drive a small index directly and check its counters after each step. Entries go in
// through put or addStub, and each one is then either resident, with its body, or a stub without
// one. Eviction turns residents into stubs, and pageIn turns a stub back. The cap of 100000 bytes
// puts the high-water mark at 90000 and the low one at 75000, so entries of 1000 bytes make the
// expected counts easy to work out.
constexpr uint64_t kCap = 100000;

// A body that makes each entry exactly 1000 bytes with key "p\0c\0<id>".
std::string bodyFor(const std::string& id) {
  // The 4 stands for "p", "c" and a zero byte after each; longer collection names make an entry
  // slightly larger than 1000 bytes.
  return std::string(1000 - MemoryIndex::kEntryOverheadBytes - (4 + id.size()), 'x');
}

TEST(MemoryIndex, EvictsLeastRecentlyUsedBetweenWaterMarks) {
  MemoryIndex index(kCap);
  index.addProject("p");
  CollectionState* c = index.ensureCollection("p", "c", false);
  for (int i = 0; i < 90; ++i) index.put(c, std::to_string(100 + i), bodyFor(std::to_string(100 + i)), 1);
  EXPECT_EQ(index.totals().residentBytes, 90000u);  // at the high-water mark: nothing evicted yet
  EXPECT_EQ(c->stubCount, 0u);
  // Without this touch "100" would be the first to go. With it, eviction starts at "101".
  index.touch(index.find("p", "c", "100"));  // the oldest becomes the newest
  // The 91st entry brings the total to 91000 bytes, so 16 entries, "101" to "116", must go to
  // reach 75000.
  index.put(c, "999", bodyFor("999"), 2);    // passes 90 %: evict down to 75 %
  EXPECT_LE(index.totals().residentBytes, index.lowWaterBytes());
  EXPECT_EQ(c->residentCount, 75u);
  EXPECT_EQ(c->stubCount, 16u);
  EXPECT_TRUE(index.find("p", "c", "100")->resident);
  EXPECT_FALSE(index.find("p", "c", "101")->resident);
  EXPECT_TRUE(index.find("p", "c", "999")->resident);
}

TEST(MemoryIndex, PinnedCollectionsAreNeverEvicted) {
  MemoryIndex index(kCap);
  CollectionState* pinned = index.ensureCollection("p", "settings", true);
  CollectionState* bulk = index.ensureCollection("p", "bulk", false);
  // Only the length of the id given to bodyFor matters, so one placeholder serves every entry. The
  // pinned entries take about 50 KB, which leaves bulk room below the low-water mark.
  for (int i = 0; i < 50; ++i) index.put(pinned, std::to_string(100 + i), bodyFor("1xx"), 1);
  for (int i = 0; i < 500; ++i) index.put(bulk, std::to_string(1000 + i), bodyFor("1xxx"), 1);
  EXPECT_EQ(pinned->residentCount, 50u);
  EXPECT_EQ(pinned->stubCount, 0u);
  EXPECT_GT(bulk->stubCount, 0u);
  EXPECT_LE(index.totals().residentBytes, index.highWaterBytes());
  EXPECT_EQ(index.heldBytes(), pinned->residentBytes);
}

TEST(MemoryIndex, APredicateThatTakesPinnedEvictsThemToo) {
  // The predicate answers true whatever it is passed, so pinned entries become evictable and no
  // bytes count as held.
  MemoryIndex index(kCap, [](bool) { return true; });
  CollectionState* pinned = index.ensureCollection("p", "settings", true);
  for (int i = 0; i < 200; ++i) index.put(pinned, std::to_string(100 + i), bodyFor("1xx"), 1);
  EXPECT_GT(pinned->stubCount, 0u);
  EXPECT_EQ(index.heldBytes(), 0u);
}

TEST(MemoryIndex, PageInAndReplaceKeepCountsRight) {
  MemoryIndex index(kCap);
  CollectionState* c = index.ensureCollection("p", "c", false);
  index.addStub(c, "a", 1);
  EXPECT_EQ(c->stubCount, 1u);
  index.pageIn(index.find("p", "c", "a"), "{\"x\":1}");
  EXPECT_EQ(c->stubCount, 0u);
  EXPECT_EQ(c->residentCount, 1u);
  index.put(c, "a", "{\"x\":22}", 2);  // replacing keeps one document
  EXPECT_EQ(c->residentCount, 1u);
  EXPECT_EQ(index.find("p", "c", "a")->body, "{\"x\":22}");
  // The key "p\0c\0a" has 5 bytes and the new body 8. The total matches only if the 7 bytes of the
  // replaced body were subtracted.
  EXPECT_EQ(index.totals().residentBytes, MemoryIndex::entryBytes(5, 8));
}

TEST(MemoryIndex, ProjectsSeeOnlyTheirCollections) {
  MemoryIndex index(kCap);
  index.ensureCollection("alpha", "docs", false);
  index.ensureCollection("beta", "docs", false);
  index.ensureCollection("beta", "more", false);
  EXPECT_EQ(index.collectionsOf("alpha").size(), 1u);
  EXPECT_EQ(index.collectionsOf("beta").size(), 2u);
  EXPECT_EQ(index.find("alpha", "docs", "x"), nullptr);
}

TEST(MemoryIndex, PressureLevels) {
  EXPECT_EQ(pressureLevelFor(0), "normal");
  EXPECT_EQ(pressureLevelFor(60), "elevated");
  EXPECT_EQ(pressureLevelFor(80), "high");
  EXPECT_EQ(pressureLevelFor(95), "critical");
  // The longest level names, "elevated" and "critical", have 8 characters. A percentage above 100
  // must still give a short name.
  for (uint32_t p : {0u, 59u, 79u, 94u, 200u}) EXPECT_LE(pressureLevelFor(p).size(), 9u);
}

}  // namespace
}  // namespace refserver
