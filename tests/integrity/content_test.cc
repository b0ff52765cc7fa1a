// integrity_check's content generator against its worked examples.
#include "../../integrity/content.h"

#include <gtest/gtest.h>

namespace {

TEST(IntegrityContent, WorkedExamples) {
  const std::string seven = integrity::makeContent(7);
  EXPECT_EQ(seven.size(), 912u);
  EXPECT_EQ(seven.substr(0, 30), "doc-7-check-00007000-00007001-");
  EXPECT_EQ(seven.substr(seven.size() - 18), "00007098-00007099-");
  struct Case {
    int n;
    size_t length;
  };
  for (const Case& c : {Case{0, 912}, Case{9999, 915}, Case{10000, 916}, Case{99999, 916}, Case{100000, 1017}}) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(integrity::makeContent(c.n).size(), c.length);
  }
  EXPECT_EQ(integrity::makeContent(-1).substr(0, 22), "doc--1-check--0001000-");
}

TEST(IntegrityContent, WrapsPastTheThirtyTwoBitRangeDeterministically) {
  // 2147484 * 1000 leaves the int range; the block wraps to a negative value.
  const std::string wrapped = integrity::makeContent(2147484);
  EXPECT_EQ(wrapped, integrity::makeContent(2147484));
  EXPECT_NE(wrapped.find("--2147483296-"), std::string::npos);
  EXPECT_FALSE(integrity::makeContent(2147483647).empty());
  EXPECT_FALSE(integrity::makeContent(-2147483647 - 1).empty());
}

}  // namespace
