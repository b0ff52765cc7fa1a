// What the server refuses, and the corrupting helper of the faults.
#include "validation.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace refserver {
namespace {

// An object whose values nest `levels` containers deep, the object itself the first.
std::string nested(int levels) {
  // The object counts as one level and the arrays give the other levels - 1: nested(3) is
  // {"a":[[]]}. `levels` must be at least 1, since 0 would turn -1 into a huge size_t.
  return "{\"a\":" + std::string(static_cast<size_t>(levels - 1), '[') + std::string(static_cast<size_t>(levels - 1), ']') + "}";
}

// The checks run while the table is built; the loop then only compares each stored status with its
// expected message part.
TEST(Validation, RefusesBadInputWithAMessageNamingTheRule) {
  struct Case {
    const char* label;
    Status status;
    const char* messagePart;
  };
  // Inside the object of its case this makes 301 levels, far past the limit; nested(257) tests the
  // first depth refused, and nested(256) in the next test the last one accepted.
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  const Case cases[] = {
      {"empty name", checkName("collection", ""), "1 to 64 characters"},
      {"long name", checkName("collection", std::string(65, 'a')), "1 to 64 characters"},
      {"slash in name", checkName("project", "../etc"), "project name '../etc'"},
      {"control byte", checkName("collection", std::string("a\x01", 2)), "a\\x01"},
      {"empty id", checkId(""), "must not be empty"},
      {"long id", checkId(std::string(513, 'i')), "513 bytes"},
      {"id not UTF-8", checkId("a\xff\xfe"), "is not UTF-8"},
      {"id cut inside a character", checkId("caf\xc3"), "is not UTF-8"},
      {"array document", checkDocument("[1,2]"), "must be a JSON object"},
      {"number document", checkDocument("42"), "must be a JSON object"},
      {"broken JSON", checkDocument("{\"a\":"), "not valid JSON"},
      {"trailing text", checkDocument("{} x"), "not valid JSON"},
      {"too deep", checkDocument("{\"a\":" + deep + "}"), "deeper than 256"},
      {"one level too deep", checkDocument(nested(257)), "deeper than 256"},
      {"lone surrogate", checkDocument(R"({"a":"\ud800"})"), "not valid JSON"},
      {"byte that is not UTF-8", checkDocument("{\"a\":\"\xff\"}"), "not valid JSON"},
      {"number beyond a double", checkDocument(R"({"a":1e400})"), "not valid JSON"},
      {"leading zero", checkDocument(R"({"a":01})"), "not valid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The code is the same for every case, so the message part is what shows that the intended
    // rule refused the input.
    EXPECT_EQ(c.status.code(), StatusCode::INVALID_ARGUMENT);
    EXPECT_NE(c.status.message().find(c.messagePart), std::string::npos) << c.status.message();
  }
}

TEST(Validation, AcceptsGoodInput) {
  // One name with a letter, an underscore, a hyphen, a digit and a dot, all of which must be
  // allowed.
  EXPECT_TRUE(checkName("collection", "replica_evict-1.x").ok());
  EXPECT_TRUE(checkId("integ-0").ok());
  EXPECT_TRUE(checkId("caf\xc3\xa9-\xe2\x82\xac-\xf0\x9f\x93\x84").ok());  // 2, 3 and 4 byte characters
  EXPECT_TRUE(checkDocument("{\"i\":7,\"content\":\"doc-7\"}").ok());
  EXPECT_TRUE(checkDocument("{}").ok());
  // Valid JSON that a faster, stricter check may refuse must still pass, large or small.
  for (const std::string& text : {nested(256), std::string(R"({"big":123456789012345678901234567890})"),
                                  std::string(R"({"past64":18446744073709551616,"tiny":-1e-400})"),
                                  "{\"v\":\"" + std::string(64 * 1024, 'x') + "\",\"big\":18446744073709551616}",
                                  std::string(R"({"nul":"x\u0000y"})")}) {
    // Cut to 60 characters because one of the texts holds a 64 KiB string.
    SCOPED_TRACE(text.substr(0, 60));
    const Status status = checkDocument(text);
    EXPECT_TRUE(status.ok()) << status.message();
  }
}

TEST(Validation, CorruptionChangesOneByteAndKeepsValidJson) {
  for (const std::string text : {R"({"content":"doc-7-check"})", R"({"seq":90,"v":"a9"})",
                                 R"({"k":"z\u00e9Z"})", R"({"n":1})"}) {
    SCOPED_TRACE(text);
    const std::string corrupted = corruptOneByte(text);
    EXPECT_EQ(corrupted.size(), text.size());
    EXPECT_TRUE(nlohmann::json::accept(corrupted));
    int differing = 0;
    // Each comparison adds 1 where the bytes differ, so the sum is the number of changed
    // positions; equal sizes, checked above, make the positions line up.
    for (size_t i = 0; i < text.size(); ++i) differing += text[i] != corrupted[i];
    // {"n":1} has a key and a number but no string value, and is expected back unchanged, so its
    // count is 0; the other texts must differ in exactly one byte.
    EXPECT_EQ(differing, text == R"({"n":1})" ? 0 : 1);
  }
}

}  // namespace
}  // namespace refserver
