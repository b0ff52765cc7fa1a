// The crash pair's shared content generator and log-line reading.
#include "../../crash/crash.h"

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
  EXPECT_EQ(crash::crashContent(2147484, 9), crash::crashContent(2147484, 9));  // wraps, deterministically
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
    EXPECT_EQ(crash::documentNumber(c.line), c.k);
  }
}

}  // namespace
