// The maker's-library build as the README gives it: the programs built
// against a copy of our client library and header installed in a folder of
// their own, compiled against that header, and run by that build's runner
// with that library loaded (as the ldd lines it records show), after the
// client contract's kit checked it. Configures and
// builds a second tree: plain only.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "process.h"
#include "target.h"

namespace {

std::string tail(const std::string& text) { return text.substr(text.size() > 6000 ? text.size() - 6000 : 0); }

TEST(MakerClient, ProgramsBuiltAgainstAnInstalledLibraryLoadIt) {
  suite::TempDir dir("tarnwick-maker");
  const std::string lib = dir.path() + "/lib", include = dir.path() + "/include", build = dir.path() + "/build";
  std::filesystem::create_directories(lib);
  std::filesystem::create_directories(include);
  for (const char* revision : {"1", "2"}) {
    std::filesystem::copy_file(suite::binDir() + "/../client/rev" + revision + "/libtarnwick-db-client.so." + revision,
                               lib + "/libtarnwick-db-client.so." + revision);
  }
  std::filesystem::copy_file(std::string(TARNWICK_SOURCE_DIR) + "/harness/client.h", include + "/client.h");
  // The flags of scripts/build.sh, so that the compiler cache serves what this build shares with it.
  const auto configure = suite::run({"cmake", "-S", std::string(TARNWICK_SOURCE_DIR), "-B", build, "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                                     "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG",
                                     "-DTARNWICK_CLIENT_LIBRARY_DIR=" + lib, "-DTARNWICK_CLIENT_INCLUDE_DIR=" + include},
                                    std::chrono::minutes(3));
  ASSERT_EQ(configure.status, 0) << tail(configure.out) << configure.err;
  const auto built = suite::run({"cmake", "--build", build, "-j2", "--target", "tarnwick_suite"}, std::chrono::minutes(25));
  ASSERT_EQ(built.status, 0) << tail(built.out) << built.err;

  // Compiled against the installed header, not the checkout's.
  const std::string depends =
      suite::readFileText(build + "/integrity/CMakeFiles/integrity_check.dir/integrity_check.cc.o.d");
  EXPECT_NE(depends.find(include + "/client.h"), std::string::npos) << depends.substr(0, 2000);
  EXPECT_EQ(depends.find(std::string(TARNWICK_SOURCE_DIR) + "/harness/client.h"), std::string::npos);

  // A maker's build brings no refserver: its target file starts this build's, and names no library
  // folder, so whatever the maker's build loads is its own library.
  nlohmann::json target = nlohmann::json::parse(suite::readFileText(std::string(TARNWICK_SOURCE_DIR) +
                                                                    "/targets/refserver.json"));
  target["clientLibraryDirs"] = nlohmann::json::array();
  target["server"]["start"][0] = suite::binDir() + "/refserver";
  std::ofstream(dir.path() + "/refserver.json") << target.dump(2);
  const auto r = suite::run({build + "/bin/tarnwick_suite", "--quick", "--only", "integrity_check,mixed_rw_check",
                             "--target", dir.path() + "/refserver.json", "--results", dir.path()},
                            std::chrono::minutes(3));
  EXPECT_EQ(r.status, 0) << tail(r.out) << r.err;
  // A library this project did not build: the contract kit checks it before the programs.
  EXPECT_NE(r.out.find("\nrev1 library " + lib + "/libtarnwick-db-client.so.1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nclient contract: holds in revisions 1 and 2\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  integrity_check: libtarnwick-db-client.so.1 => " + lib + "/libtarnwick-db-client.so.1\n"),
            std::string::npos) << tail(r.out);
  EXPECT_NE(r.out.find("  mixed_rw_check: libtarnwick-db-client.so.2 => " + lib + "/libtarnwick-db-client.so.2\n"),
            std::string::npos) << tail(r.out);
}

}  // namespace
