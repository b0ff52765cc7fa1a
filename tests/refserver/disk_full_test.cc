// A refserver whose disk fills: its data folder is a small tmpfs in a mount
// namespace of its own. While the disk is full every write is refused with
// the cause and none is acknowledged, reads (page-ins too) go on, and once
// space returns writes succeed again and integrity_check passes against it.
// Needs root and unshare; skips otherwise.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "client.h"
#include "e2e/e2e.h"

namespace {

using tarnwick::database::Client;
using tarnwick::database::ClientError;

std::string unshareProgram() {
  for (const char* path : {"/usr/bin/unshare", "/bin/unshare"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return "";
}

class DiskFull : public e2e::EndToEnd {
 protected:
  // Writes zeros to `path` until the file system refuses; returns the errno it refused with.
  static int fillUntilRefused(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return errno;
    const std::string chunk(64 * 1024, '\0');
    int error = 0;
    for (int i = 0; i < 100000 && error == 0; ++i) {
      if (write(fd, chunk.data(), chunk.size()) < 0) error = errno;
    }
    close(fd);
    return error;
  }
};

TEST_F(DiskFull, WritesAreRefusedWhileFullAndResumeWhenSpaceReturns) {
  const std::string unshare = unshareProgram();
  if (geteuid() != 0 || unshare.empty() || suite::run({unshare, "-m", "/bin/true"}, std::chrono::seconds(10)).status != 0) {
    GTEST_SKIP() << "needs root and unshare -m to give the server a small tmpfs of its own";
  }
  const std::string dataDir = dir_.path() + "/small-disk";
  std::filesystem::create_directories(dataDir);
  suite::Process::Options logs;
  logs.stdoutPath = dir_.path() + "/refserver.out";
  logs.stderrPath = dir_.path() + "/refserver.err";
  // sh becomes refserver (exec), so the process we hold is the server itself.
  suite::Process server({unshare, "-m", "--propagation", "private", "/bin/sh", "-c",
                         "mount -t tmpfs -o size=32m tmpfs \"$0\" && exec \"$1\" --listen 127.0.0.1:9005 "
                         "--data-dir \"$0\" --memory-cap-mb 1",
                         dataDir, suite::binDir() + "/refserver"},
                        logs);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (suite::readFileText(logs.stdoutPath).find("listening on") == std::string::npos) {
    ASSERT_TRUE(server.running()) << suite::readFileText(logs.stderrPath);
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "server did not start";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The server's view of its folder, from outside its mount namespace.
  const std::string filler = "/proc/" + std::to_string(server.pid()) + "/root" + dataDir + "/filler";

  Client::Config config;
  config.address = "127.0.0.1:9005";
  config.maxRetries = 0;
  Client client(config);
  ASSERT_TRUE(client.connect());
  // 2 MB of documents under a 1 MB cap: most become stubs, so reads below page in from the disk.
  const std::string padding(50 * 1024, 'p');
  constexpr int kBefore = 40;
  for (int i = 0; i < kBefore; ++i) client.upsert("c", {{"i", i}, {"p", padding}}, "before-" + std::to_string(i), 0, "");

  ASSERT_EQ(fillUntilRefused(filler), ENOSPC);
  int refused = 0;
  for (int i = 0; i < 8; ++i) {
    const std::string id = "full-" + std::to_string(i);
    SCOPED_TRACE(id);
    try {
      client.upsert("c", {{"i", i}, {"p", std::string(256 * 1024, 'f')}}, id, 0, "");
      EXPECT_TRUE(client.get("c", id).has_value()) << "acknowledged but not kept";
    } catch (const ClientError& e) {
      ++refused;
      const std::string message = e.what();
      EXPECT_EQ(message.rfind("INTERNAL: store write failed: ", 0), 0u) << message;
      EXPECT_NE(message.find("database or disk is full"), std::string::npos) << message;
      EXPECT_FALSE(client.get("c", id).has_value()) << "refused but kept";
    }
  }
  EXPECT_GT(refused, 0);
  for (int i = 0; i < kBefore; ++i) {
    const auto document = client.get("c", "before-" + std::to_string(i));
    ASSERT_TRUE(document.has_value()) << i;
    EXPECT_EQ((*document)["i"], i);
  }

  ASSERT_EQ(unlink(filler.c_str()), 0) << std::strerror(errno);
  EXPECT_NO_THROW(client.upsert("c", {{"after", 1}}, "after", 0, ""));
  EXPECT_EQ(client.get("c", "after"), std::optional<nlohmann::json>(nlohmann::json{{"after", 1}}));
  const auto r = runProgram("integrity_check", {"1000", "0"});
  EXPECT_EQ(r.status, 0);
  EXPECT_OUTPUT(r, hasLine(r.out, "Verdict: PASS — every doc retrieved with byte-exact content"));
  EXPECT_EQ(server.stop(), 0) << suite::readFileText(logs.stderrPath);
}

}  // namespace
