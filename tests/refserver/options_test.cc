// Configuration files, migration files and fault switches.
#include "options.h"

#include <gtest/gtest.h>

namespace refserver {
namespace {

// The tests feed literal text to the parsers of config files, migration files and fault switches.
// Each parser returns an error message, or nothing on success, and fills the object passed to it.
// That is why EXPECT_FALSE means accepted here and EXPECT_TRUE means refused.
TEST(Options, ConfigFileRefusesUnknownKeysAndBadValues) {
  struct Case {
    const char* text;
    const char* errorPart;  // nullptr: accepted
  };
  const Case cases[] = {
      {R"({"memoryCapMb": 32, "migrationsDir": "migrations"})", nullptr},
      {R"({"memoryCapMb": 0})", "memoryCapMb must be"},
      {R"({"memoryCapMb": "32"})", "memoryCapMb must be"},
      {R"({"memoryCap": 32})", "unknown key 'memoryCap'"},
      {R"({"dataDir": ""})", "dataDir must be"},
      {R"([1])", "must be a JSON object"},
      {"{", "not valid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ConfigFile config;
    const auto error = parseConfigText(c.text, &config);
    if (!c.errorPart) {
      // The message is dereferenced only when the expectation fails, which is when there is one.
      EXPECT_FALSE(error) << *error;
    } else {
      // ASSERT leaves the test here, because the next line dereferences the error.
      ASSERT_TRUE(error);
      EXPECT_NE(error->find(c.errorPart), std::string::npos) << *error;
    }
  }
}

TEST(Options, MigrationNamesItsCollections) {
  std::vector<MigrationCollection> collections;
  ASSERT_FALSE(parseMigrationText(
      R"({"collections":[{"name":"settings","pinned":true},{"name":"x","project":"alpha"}]})", &collections));
  ASSERT_EQ(collections.size(), 2u);
  // The first entry names no project and the second no pinned flag, so these checks cover both
  // defaults.
  EXPECT_EQ(collections[0].project, "default");
  EXPECT_TRUE(collections[0].pinned);
  EXPECT_EQ(collections[1].project, "alpha");
  EXPECT_FALSE(collections[1].pinned);
  for (const char* bad : {R"({"collections":[{"name":"../x"}]})", R"({"collections":[{"name":"a","pinned":1}]})",
                          R"({"tables":[]})", "nope"}) {
    SCOPED_TRACE(bad);
    std::vector<MigrationCollection> ignored;
    EXPECT_TRUE(parseMigrationText(bad, &ignored));
  }
}

TEST(Options, FaultSwitches) {
  Faults faults;
  EXPECT_FALSE(faults.add("corrupt-page-in"));
  EXPECT_FALSE(faults.add("fail-reads=100"));
  EXPECT_TRUE(faults.corruptPageIn);
  // The value is in thousandths: 100 makes one read in ten fail, and 1001 below is just past the
  // whole.
  EXPECT_EQ(faults.failReadsPermille, 100);
  EXPECT_EQ(faults.describe().size(), 2u);
  for (const char* bad : {"no-such-fault", "fail-reads=1001", "fail-reads=", "slow-reads=abc", "lose-evicted=1"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(faults.add(bad));
  }
}

}  // namespace
}  // namespace refserver
