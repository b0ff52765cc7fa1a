// A program and a client library of different interface revisions never run
// together: the loader refuses the pair at start-up and names the missing
// symbol. The matching pair, found the same way, starts.
#include <gtest/gtest.h>

#include <filesystem>

#include "process.h"

namespace {

TEST(ClientRevision, AProgramRefusesALibraryOfTheOtherRevision) {
  struct Case {
    const char* program;
    int programRevision;
    int libraryRevision;  // installed under the program's soname
  };
  for (const Case& c : {Case{"multi_project_stress", 2, 1}, Case{"integrity_check", 1, 2},
                        Case{"multi_project_stress", 2, 2}}) {
    SCOPED_TRACE(std::string(c.program) + " with a revision " + std::to_string(c.libraryRevision) + " library");
    suite::TempDir dir("tarnwick-revision");
    const std::string library = std::string(TARNWICK_CLIENT_DIR) + "/rev" + std::to_string(c.libraryRevision) +
                                "/libtarnwick-db-client.so." + std::to_string(c.libraryRevision);
    std::filesystem::copy_file(library, dir.path() + "/libtarnwick-db-client.so." + std::to_string(c.programRevision));
    // A bad argument: a program that starts at all ends at once, before any connection.
    const suite::RunResult r = suite::run(
        {"/usr/bin/env", "LD_LIBRARY_PATH=" + dir.path(), suite::binDir() + "/" + c.program, "abc"},
        std::chrono::seconds(30));
    EXPECT_EQ(r.out, "");
    if (c.programRevision != c.libraryRevision) {
      EXPECT_EQ(r.status, 127);
      EXPECT_NE(r.err.find("undefined symbol: _ZN8tarnwick8database4rev" + std::to_string(c.programRevision)),
                std::string::npos)
          << r.err;
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find("must be a whole number"), std::string::npos) << r.err;
    }
  }
}

}  // namespace
