// integrity_check's content generator against its worked examples.
#include "integrity/content.h"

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
  EXPECT_EQ(wrapped.size(), 18u + 100u * 12u);
  EXPECT_EQ(wrapped.substr(0, 42), "doc-2147484-check--2147483296--2147483295-");
  EXPECT_EQ(wrapped.substr(wrapped.size() - 12), "-2147483197-");
  // The ends of the int range: blocks -1000..-901 and 0..99, zero-padded to eight columns.
  const std::string top = integrity::makeContent(2147483647);
  EXPECT_EQ(top.size(), 921u);
  EXPECT_EQ(top.substr(0, 39), "doc-2147483647-check--0001000--0000999-");
  EXPECT_EQ(top.substr(top.size() - 9), "-0000901-");
  const std::string bottom = integrity::makeContent(-2147483647 - 1);
  EXPECT_EQ(bottom.size(), 922u);
  EXPECT_EQ(bottom.substr(0, 40), "doc--2147483648-check-00000000-00000001-");
  EXPECT_EQ(bottom.substr(bottom.size() - 9), "00000099-");
}

}  // namespace
