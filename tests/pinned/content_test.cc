// pinned_check's settings content generator.
#include "pinned/content.h"

#include <gtest/gtest.h>

namespace {

TEST(SettingsContent, WorkedExampleAndLengthRule) {
  const std::string seven = pinned::settingsContent(7);
  EXPECT_EQ(seven.size(), 1414u);
  EXPECT_EQ(seven.substr(0, 42), "setting-7-pin-000007-000000-000007-000001-");
  EXPECT_EQ(seven.substr(seven.size() - 14), "000007-000099-");
  for (int n : {0, 9, 10, 999, 123456, 999999}) {
    SCOPED_TRACE(n);
    // The prefix setting-7-pin- has 14 characters and 100 numbered groups of 14 make 1400, so 7
    // gives 1414 and each further digit of n adds one.
    EXPECT_EQ(pinned::settingsContent(n).size(), 1413u + std::to_string(n).size());
  }
}

}  // namespace
