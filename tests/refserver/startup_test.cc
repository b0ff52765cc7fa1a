// refserver start-up and stop: bad settings are refused with a message
// naming them, migrations are applied once across restarts, and a stop ends
// the connections that are still open.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "process.h"

namespace {

// Launches the real refserver binary and judges it by its exit status, its output and its log.
// Launches that must fail go through start(), which hands back the status and both outputs of the
// process. Servers that must come up are suite::RefServer objects, mostly built from settingsIn()
// and driven by start() and stop(). The store folders and written files of a test lie under dir_,
// and gtest builds a new fixture for each test, so no test sees another's store.
class RefServerStartup : public testing::Test {
 protected:
  // `args` is taken by value, so putting the binary's path in front leaves the caller's list
  // alone. The limit matters because a server that did come up would not exit by itself.
  suite::RunResult start(std::vector<std::string> args) {
    args.insert(args.begin(), suite::binDir() + "/refserver");
    return suite::run(args, std::chrono::seconds(30));
  }
  // A server on a free port with its store in the folder `dataFolder` of the test's.
  suite::ServerSettings settingsIn(const std::string& dataFolder) {
    suite::ServerSettings settings;
    // With port 0 the kernel picks the port, so the real one is known only from address() after
    // start().
    settings.listen = "127.0.0.1:0";
    settings.dataDir = dir_.path() + "/" + dataFolder;
    return settings;
  }
  void write(const std::string& name, const std::string& text) {
    // ofstream creates no folders, so the parents come first: "badmig/m/001_broken.json" needs
    // badmig/m.
    std::filesystem::create_directories(std::filesystem::path(dir_.path() + "/" + name).parent_path());
    // The temporary stream closes at the end of the statement, so the text is on file before a
    // server is launched.
    std::ofstream(dir_.path() + "/" + name) << text;
  }
  suite::TempDir dir_{"tarnwick-startup"};
};

TEST_F(RefServerStartup, RefusesBadSettingsWithAMessage) {
  write("unknown.json", R"({"memoryCapMb": 32, "cap": 1})");
  // A relative migrationsDir is expected to resolve against the config file's folder: "missing"
  // here becomes dir_/missing, and "m" below becomes dir_/badmig/m.
  write("nomigrations.json", R"({"migrationsDir": "missing"})");
  write("badmig/config.json", R"({"migrationsDir": "m"})");
  write("badmig/m/001_broken.json", R"({"collections": [{"name": "a b"}]})");
  // A plain file, so that no directory can be created at afile/data.
  write("afile", "x");
  struct Case {
    const char* label;
    std::vector<std::string> args;
    std::string message;
  };
  const std::string d = dir_.path();
  const Case cases[] = {
      {"unknown flag", {"--colour", "red"}, "unknown option '--colour'"},
      {"bad cap", {"--memory-cap-mb", "0"}, "--memory-cap-mb needs a whole number"},
      {"bad sync", {"--sync", "sometimes"}, "--sync must be normal or full"},
      {"unknown fault", {"--fault", "melt"}, "unknown fault 'melt'"},
      {"unknown config key", {"--config", d + "/unknown.json"}, "unknown key 'cap'"},
      {"missing config", {"--config", d + "/none.json"}, "cannot open " + d + "/none.json"},
      {"missing migrations", {"--config", d + "/nomigrations.json", "--data-dir", d + "/x1"},
       "migrations directory " + d + "/missing does not exist"},
      {"bad migration", {"--config", d + "/badmig/config.json", "--data-dir", d + "/x2"},
       "migration " + d + "/badmig/m/001_broken.json: collection name 'a b'"},
      {"data dir under a file", {"--data-dir", d + "/afile/data"}, "cannot create data directory"},
      {"port not a number", {"--listen", "127.0.0.1:90x5"}, "cannot listen on 127.0.0.1:90x5 (the address is not host:port)"},
      {"leader's port not a number", {"--follow", "127.0.0.1:90x5"},
       "--follow needs the leader as HOST:PORT, got '127.0.0.1:90x5'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto args = c.args;
    if (std::find(args.begin(), args.end(), "--listen") == args.end()) {
      args.insert(args.end(), {"--listen", "127.0.0.1:0"});
    }
    if (std::find(args.begin(), args.end(), "--data-dir") == args.end()) {
      args.insert(args.end(), {"--data-dir", d + "/data"});
    }
    const auto r = start(args);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // The refusal must come before the server announces its port; a server that listened first and
    // failed later would pass the two checks above.
    EXPECT_EQ(r.out.find("listening on"), std::string::npos);
  }
}

TEST_F(RefServerStartup, MigrationsApplyOnceAcrossRestarts) {
  suite::ServerSettings settings = settingsIn("data");
  settings.config = std::string(TARNWICK_SOURCE_DIR) + "/configs/config_pinned.json";
  suite::RefServer server(settings);
  server.start();
  server.stop();
  EXPECT_NE(server.errorLog().find("applied migration 001_create_pinned_settings.json"), std::string::npos);
  // The same object starts again on the same data folder, so the second start finds the store the
  // first one left.
  server.start();
  server.stop();
  // This wording differs from the first start's "applied migration ...", so that earlier line
  // cannot satisfy the check.
  EXPECT_NE(server.errorLog().find("migration 001_create_pinned_settings.json already applied"), std::string::npos)
      << server.errorLog();
}

TEST_F(RefServerStartup, TwoServersNeverShareAPort) {
  suite::ServerSettings settings = settingsIn("one");
  suite::RefServer first(settings);
  first.start();
  // The second server gets the first one's real port but a data folder of its own, so the port is
  // all they can clash over.
  const auto second = start({"--listen", first.address(), "--data-dir", dir_.path() + "/two"});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("cannot listen on " + first.address()), std::string::npos) << second.err;
}

TEST_F(RefServerStartup, TwoServersNeverShareADataFolder) {
  suite::ServerSettings settings = settingsIn("one");
  suite::RefServer first(settings);
  first.start();
  // The reverse of the port test: a free port and the first server's folder, so only the store can
  // cause the refusal.
  const auto second = start({"--listen", "127.0.0.1:0", "--data-dir", settings.dataDir});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("store " + settings.dataDir + "/store.db is in use by another process"), std::string::npos)
      << second.err;
  // The refused second process must leave the first server able to stop normally.
  EXPECT_EQ(first.stop(), 0) << first.errorLog();
}

// A stop ends every connection's thread: one idle, one in the middle of a
// request (its length sent, its body not). Their clients never hang up, so a
// server that waited for them would be killed after the grace (status 137).
TEST_F(RefServerStartup, AStopEndsConnectionsTheirClientsKeepOpen) {
  suite::ServerSettings settings = settingsIn("data");
  suite::RefServer server(settings);
  server.start();
  const std::string address = server.address();
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int connections[2];
  for (int& fd : connections) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer), 0);
  }
  // The length is four bytes, highest first: 0, 0, 0, 100 announces a body of 100 bytes, none of
  // which is sent.
  const unsigned char frameOf100Bytes[] = {0, 0, 0, 100};
  ASSERT_EQ(send(connections[1], frameOf100Bytes, sizeof frameOf100Bytes, 0), 4);
  // The stop comes before the close() calls; closing first would end the connections from the
  // client's side and the test would prove nothing.
  EXPECT_EQ(server.stop(), 0) << server.errorLog();
  for (const int fd : connections) close(fd);
}

}  // namespace
