// The crash pair's shared content generator and log-line reading.
#include "common.h"
#include "crash/crash.h"

#include <gtest/gtest.h>

namespace {

TEST(CrashContent, WorkedExamples) {
  const std::string seven = crash::crashContent(7, 1500);
  EXPECT_EQ(seven.size(), 1506u);
  EXPECT_EQ(seven.substr(0, 30), "doc-7-crash-00007000-00007001-");
  EXPECT_EQ(seven.substr(seven.size() - 9), "00007165-");
  for (int small : {8, 0, -20, 17}) {
    SCOPED_TRACE(small);
    EXPECT_EQ(crash::crashContent(3, small), "doc-3-crash-00003000-");
  }
  EXPECT_EQ(crash::crashContent(3, 18).size(), 21u + 9u);
  // Nine-digit block values make every block one byte longer.
  EXPECT_EQ(crash::crashContent(100000, 1500).size(), 11u + 6u + 166u * 10u);
  // 2147484 * 1000 leaves the int range: the block wraps to a negative value.
  EXPECT_EQ(crash::crashContent(2147484, 9), "doc-2147484-crash--2147483296-");
  EXPECT_EQ(crash::crashContent(2147484, 18), "doc-2147484-crash--2147483296--2147483295-");
}

TEST(CrashLog, ReadsDocumentNumbersFromLines) {
  struct Case {
    const char* line;
    std::optional<int> k;
  };
  const Case cases[] = {{"crash-0", 0},         {"crash-42", 42},        {"crash-12x", 12},
                        {"crash- 7", 7},        {"crash-", std::nullopt}, {"crash--5", std::nullopt},
                        {"crash", std::nullopt}, {"foo", std::nullopt},  {"crash-abc", std::nullopt},
                        {"crash-99999999999", std::nullopt}, {"Crash-1", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(harness::loggedDocumentNumber(c.line), c.k);
  }
}

}  // namespace
