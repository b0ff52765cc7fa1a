// The PostgreSQL client library against real PostgreSQL servers that the test
// starts through pg-server.sh on free loopback ports in a temporary folder:
// the mapping's contract (writes, documents byte for byte, collections and
// residency, projects) and the status names of PostgreSQL's failures (a
// standby, a held lock, a stalled backend, nothing listening, a restart).
// Run as root, the script runs as the user "postgres" (PostgreSQL refuses root).
#include <arpa/inet.h>
#include <glob.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "client.h"
#include "client/error_text.h"
#include "process.h"

namespace {

using tarnwick::database::Client;
using testing_support::errorOf;

// Drives the client library from outside and checks its answers, in places against SQL run
// directly on the server. The fixture owns a temporary folder and the servers in it; startServer
// adds one and returns once it accepts connections, and config points a Client at it with short
// retries. Tests then call the Client and compare returned values or error texts. Servers are
// numbered by their place in the fixture's list, so the first one's data is in server0, which the
// restart test relies on.
const char* const kScript = TARNWICK_PG_SERVER_SCRIPT;

// True when pg-server.sh will find a postgres binary.
bool postgresInstalled() {
  glob_t found{};
  // glob returns 0 when something matched; no match is an error code, which counts as not
  // installed. The zeroed struct keeps globfree valid in both cases.
  const bool any = ::glob("/usr/lib/postgresql/*/bin/postgres", 0, nullptr, &found) == 0 && found.gl_pathc > 0;
  globfree(&found);
  return any;
}

// A port nobody listens on right now.
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // sin_port is still 0, so bind lets the kernel pick an unused port, and getsockname reads back
  // which one it was.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot find a free port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

// For the test's own libpq calls, PQping and admin; the Client under test is given just host:port
// through config().
std::string conninfo(int port) {
  return "host=127.0.0.1 port=" + std::to_string(port) + " dbname=postgres user=tarnwick connect_timeout=5";
}

// One PostgreSQL server run by pg-server.sh on DIR (its data stays there, so
// a second one on the same DIR and port is a restart), ready when
// constructed and stopped (fast shutdown, then SIGKILL) when destroyed.
// `admin` runs SQL behind the library's back.
class PgServer {
 public:
  PgServer(const std::string& dir, int port, std::vector<std::string> extra = {}) : port_(port) {
    std::vector<std::string> argv;
    if (::geteuid() == 0) {
      // Its own death signal: setpriv's change of user clears the one Process sets.
      argv = {"/usr/bin/setpriv", "--reuid=postgres", "--regid=postgres", "--init-groups", "--pdeathsig", "KILL"};
    }
    // As root the setpriv words already stand in front, so the script becomes the command setpriv
    // runs. Extra arguments, such as --follow with a host and port, go last.
    argv.insert(argv.end(), {"/bin/bash", kScript, dir, std::to_string(port_), "16"});
    argv.insert(argv.end(), extra.begin(), extra.end());
    // Beside the data folder, not in it; its text goes into the exception when the server does not
    // come up.
    const std::string log = dir + ".log";
    process_ = std::make_unique<suite::Process>(argv, suite::Process::Options{log, log, false, ""});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    // A server still starting up or recovering refuses sessions, and PQping reports that as
    // something other than PQPING_OK, so an open port alone does not end the wait.
    while (PQping(conninfo(port_).c_str()) != PQPING_OK) {
      // A process that has exited ends the wait at once instead of using up the 90 seconds.
      if (std::chrono::steady_clock::now() > deadline || !process_->running()) {
        throw std::runtime_error("PostgreSQL did not answer on port " + std::to_string(port_) + ": " +
                                 suite::readFileText(log));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~PgServer() {
    if (admin_) PQfinish(admin_);
    // SIGINT is PostgreSQL's fast shutdown, which disconnects open sessions. SIGTERM would wait
    // for them to leave, and a test's Client may still be connected here.
    process_->signal(SIGINT);
    if (!process_->wait(std::chrono::seconds(20), false)) process_->stop();
  }

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // The first value of the last row, "" without rows; throws on an error.
  std::string admin(const std::string& sql) {
    // Opened on first use and then kept, so separate calls share one session: BEGIN, LOCK TABLE
    // and COMMIT sent one by one form a single transaction. A failed connection shows up as an
    // error status below and throws.
    if (!admin_) admin_ = PQconnectdb(conninfo(port_).c_str());
    PGresult* result = PQexec(admin_, sql.c_str());
    const ExecStatusType status = PQresultStatus(result);
    std::string value;
    if (status == PGRES_TUPLES_OK && PQntuples(result) > 0) {
      const int row = PQntuples(result) - 1;
      value.assign(PQgetvalue(result, row, 0), static_cast<size_t>(PQgetlength(result, row, 0)));
    }
    // Copied, like the value above, before PQclear frees the memory both point into.
    const std::string error = PQresultErrorMessage(result);
    PQclear(result);
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) throw std::runtime_error(sql + ": " + error);
    return value;
  }

 private:
  int port_;
  std::unique_ptr<suite::Process> process_;
  PGconn* admin_ = nullptr;
};

class PostgresClientTest : public testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp returns from it and keeps the test body from running, so no test reaches
    // startServer without a PostgreSQL to start.
    if (!postgresInstalled()) GTEST_SKIP() << "PostgreSQL is not installed (/usr/lib/postgresql/*/bin/postgres)";
    if (::geteuid() == 0) {
      const passwd* user = ::getpwnam("postgres");
      if (!user) GTEST_SKIP() << "run as root, the test needs the user postgres to run the server";
      // mkdtemp made it 0700 and root's; the servers' data folders go inside.
      ASSERT_EQ(::chown(dir_.path().c_str(), user->pw_uid, user->pw_gid), 0);
    }
  }
  // Port 0 means a free one is picked. The returned reference survives later calls, because a
  // growing vector moves the unique_ptrs and not the servers; the standby test keeps using its
  // leader after starting a second server.
  PgServer& startServer(std::vector<std::string> extra = {}, int port = 0) {
    const std::string dir = dir_.path() + "/server" + std::to_string(servers_.size());
    servers_.push_back(std::make_unique<PgServer>(dir, port != 0 ? port : freePort(), std::move(extra)));
    return *servers_.back();
  }
  static Client::Config config(const PgServer& server, const std::string& project = "default") {
    Client::Config c;
    c.address = server.address();
    c.project = project;
    // Few and short retries, so the tests that expect UNAVAILABLE finish quickly; the restart test
    // raises these values.
    c.maxRetries = 2;
    c.retryBackoffMs = 10;
    return c;
  }

  suite::TempDir dir_{"tarnwick-postgres-client"};
  // Declared after dir_ and so destroyed before it: the servers stop while their data folders
  // still exist.
  std::vector<std::unique_ptr<PgServer>> servers_;
};

TEST_F(PostgresClientTest, WritesFollowInsertAndUpsertRules) {
  PgServer& server = startServer();
  Client client(config(server));
  ASSERT_TRUE(client.connect());
  // The last number is 2^64-1, which fits neither a signed 64-bit integer nor, exactly, a double,
  // so a detour through either type would change the document.
  const nlohmann::json doc = {{"i", -7}, {"content", "caf\xc3\xa9 \"q\" \\ tab\t"}, {"big", 18446744073709551615ull}};
  const std::string revision = client.insert("things", doc, "id-1", 0, "");
  std::string upserted;
  struct Case {
    const char* label;
    std::function<std::string()> call;
    std::string expected;  // the returned revision or the error text
  };
  // The cases run in this order and build on each other through id-1. Expected strings are fixed
  // when the table is built, before any call has run, so the upsert's revision cannot stand there;
  // the case that needs it compares inside its lambda and returns "same" or "other".
  const Case cases[] = {
      {"identical re-insert returns the stored revision", [&] { return client.insert("things", doc, "id-1", 0, ""); },
       revision},
      {"different re-insert", [&] { return errorOf([&] { client.insert("things", {{"i", 1}}, "id-1", 0, ""); }); },
       "ALREADY_EXISTS: document 'id-1' already exists in collection 'things' with a different body"},
      {"upsert replaces with a later revision",
       [&] {
         // Compared as numbers, since as text "10" would sort before "9". to_string of the bool
         // gives "1" for true.
         upserted = client.upsert("things", {{"v", 2}}, "id-1", 0, "");
         return std::to_string(std::stoull(upserted) > std::stoull(revision));
       },
       "1"},
      {"identical re-insert after the upsert returns the upsert's revision",
       [&] { return client.insert("things", {{"v", 2}}, "id-1", 0, "") == upserted ? "same" : "other"; }, "same"},
      {"array document", [&] { return errorOf([&] { client.insert("things", {1, 2}, "id-3", 0, ""); }); },
       "INVALID_ARGUMENT: document must be a JSON object, got '[1,2]'"},
      {"separator in a collection name", [&] { return errorOf([&] { client.get("a'b", "x"); }); },
       "INVALID_ARGUMENT: collection name 'a'b' must be 1 to 64 characters of [A-Za-z0-9_.-]"},
      {"empty id", [&] { return errorOf([&] { client.insert("things", doc, "", 0, ""); }); },
       "INVALID_ARGUMENT: document id must not be empty"},
      {"document expiry", [&] { return errorOf([&] { client.insert("things", doc, "id-4", 9, ""); }); },
       "UNIMPLEMENTED: document expiry (ttlSeconds 9) is not supported; pass 0"},
      {"collection expiry", [&] { return errorOf([&] { client.createCollection("c", 0, false, 5, 0); }); },
       "UNIMPLEMENTED: collection expiry (ttlSeconds 5) is not supported; pass 0"},
      {"collection flags", [&] { return errorOf([&] { client.createCollection("c", 0, false, 0, 1); }); },
       "INVALID_ARGUMENT: collection flags must be 0, got 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.call(), c.expected);
  }
  EXPECT_EQ(client.get("things", "id-1")->dump(), R"({"v":2})");
  EXPECT_FALSE(client.get("things", "missing"));
  // A collection that does not exist reads as a missing document, not as an error.
  EXPECT_FALSE(client.get("no_such_collection", "id-1"));
  EXPECT_FALSE(client.get("things", "id-3"));  // nothing refused was stored
  EXPECT_FALSE(client.get("things", "id-4"));

  // Odd documents come back whole, and the server holds exactly the serialised text.
  nlohmann::json deep = {{"leaf", true}};
  // Wraps the value 200 times, so the leaf ends up 200 objects below the outermost one.
  for (int i = 0; i < 200; ++i) deep = {{"d", deep}, {"n", i}};
  const nlohmann::json odd[] = {
      {{"unicode", "\xe2\x82\xac \xf0\x9f\x98\x80 \xe4\xb8\xad"}, {"escapes", "nul \x01 \x1f \\u0000"}},
      {{"max", 18446744073709551615ull}, {"min", INT64_MIN}, {"float", 0.1}, {"tiny", 5e-324}, {"neg0", -0.0}},
      {{"nested", deep}, {"array", {1, {{"a", nullptr}}, "x", {{}}}}, {"empty", nlohmann::json::object()}},
      {{"quote'and\"", "'); DROP TABLE tw_documents; --"}},
  };
  // Ids are opaque bytes: quotes, backslashes, a NUL, bytes that are not UTF-8.
  const std::string ids[] = {"odd-0", std::string("x:y\x01\0z", 6), "it's \\x00", std::string("\xff\xfe", 2)};
  // Document i is stored under ids[i], so the two arrays must stay equally long. The second id is
  // built with an explicit length of 6, as the string would otherwise end at its NUL.
  for (size_t i = 0; i < std::size(odd); ++i) {
    SCOPED_TRACE(odd[i].dump());
    const std::string stored = client.insert("odd", odd[i], ids[i], 0, "");
    const std::optional<nlohmann::json> back = client.get("odd", ids[i]);
    ASSERT_TRUE(back);
    // The text comparison is the stricter one: as JSON values 1 equals 1.0 and 0.0 equals -0.0, so
    // a changed number type or a lost sign shows up only here.
    EXPECT_EQ(back->dump(), odd[i].dump());
    EXPECT_EQ(*back, odd[i]);
    EXPECT_EQ(client.insert("odd", odd[i], ids[i], 0, ""), stored);  // the same bytes: identical, not a conflict
  }
  EXPECT_EQ(server.admin("SELECT convert_from(body, 'UTF8') FROM tw_documents WHERE id = 'odd-0'"), odd[0].dump());
  // Four documents were each inserted twice; four rows show that the repeats added none.
  EXPECT_EQ(server.admin("SELECT count(*) FROM tw_documents WHERE collection = 'odd'"), "4");
}

TEST_F(PostgresClientTest, CollectionsCarryResidencyAndTheirCounts) {
  PgServer& server = startServer();
  Client client(config(server));
  ASSERT_TRUE(client.connect());
  // Pinned behind the library's back before its first write, as the target's set-up does.
  server.admin("INSERT INTO tw_collections VALUES ('default', 'settings', 'pinned')");
  EXPECT_TRUE(client.createCollection("archive", 0, true, 0, 0));
  // False reports that the collection was already there. The flag differs from the first call, yet
  // the table below still expects "pinned".
  EXPECT_FALSE(client.createCollection("archive", 0, false, 0, 0));  // stays pinned
  EXPECT_FALSE(client.createCollection("settings", 0, false, 0, 0));
  uint64_t settingsBytes = 0, bulkBytes = 0;
  for (int i = 0; i < 3; ++i) {
    // The bodies are 14, 114 and 214 bytes long, 342 in all; the empty string in the first covers
    // the smallest case.
    const nlohmann::json d = {{"i", i}, {"s", std::string(100 * i, 's')}};
    client.insert("settings", d, "s" + std::to_string(i), 0, "");
    settingsBytes += d.dump().size();
  }
  for (int i = 0; i < 5; ++i) {
    const nlohmann::json d = {{"i", i}, {"pad", std::string(5000, 'x')}};  // big enough for TOAST
    client.insert("bulk", d, "b" + std::to_string(i), 0, "");
    bulkBytes += d.dump().size();
  }
  // In name order, not in order of creation. "bulk" was never created explicitly: its first insert
  // made it.
  EXPECT_EQ(client.listCollections(), (std::vector<std::string>{"archive", "bulk", "settings"}));

  const Client::MemoryStats stats = client.getMemoryStats();
  // Fatal on a mismatch, because the loop below indexes three entries.
  ASSERT_EQ(stats.collections.size(), 3u);
  struct Expected {
    const char* name;
    uint64_t live;
    uint64_t bytes;
    const char* residency;
  };
  const Expected expected[] = {
      {"archive", 0, 0, "pinned"}, {"bulk", 5, bulkBytes, "evictable"}, {"settings", 3, settingsBytes, "pinned"}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(stats.collections[i].name, expected[i].name);
    EXPECT_EQ(stats.collections[i].documentCount, expected[i].live);
    // Per collection the figure is the length of the serialised text, before any compression: 5
    // times 5016, or 25080 bytes, for "bulk".
    EXPECT_EQ(stats.collections[i].residentBytes, expected[i].bytes);
    EXPECT_EQ(stats.collections[i].evictedStubCount, 0u);
    EXPECT_EQ(stats.collections[i].residency, expected[i].residency);
  }
  EXPECT_EQ(stats.capBytes, 0u);
  EXPECT_EQ(stats.pressurePercent, 0u);
  EXPECT_EQ(stats.pressureLevel, "unlimited");
  // The total reflects what is stored, which may be far smaller than the text, so the test asks
  // for just a hundredth: 250 of 25080 bytes.
  EXPECT_GE(stats.residentBytes, bulkBytes / 100);  // TOAST compresses the padding
  EXPECT_GT(stats.residentBytes, 0u);
}

TEST_F(PostgresClientTest, ProjectsAreNamespacesThatMustExist) {
  PgServer& server = startServer();
  Client alpha(config(server, "alpha"));
  // Connecting succeeds although the project does not exist; the calls after it report that.
  ASSERT_TRUE(alpha.connect());
  const std::string missing = "NOT_FOUND: project 'alpha' does not exist";
  EXPECT_EQ(errorOf([&] { alpha.insert("c", {{"a", 1}}, "x", 0, ""); }), missing);
  EXPECT_EQ(errorOf([&] { alpha.upsert("c", {{"a", 1}}, "x", 0, ""); }), missing);
  EXPECT_EQ(errorOf([&] { alpha.createCollection("c", 0, false, 0, 0); }), missing);
  EXPECT_EQ(errorOf([&] { alpha.listCollections(); }), missing);
  EXPECT_EQ(errorOf([&] { alpha.getMemoryStats(); }), missing);
  // Reading is the exception: a missing project gives no document rather than NOT_FOUND.
  EXPECT_FALSE(alpha.get("c", "x"));
  EXPECT_EQ(errorOf([&] { alpha.createProject("al/pha"); }),
            "INVALID_ARGUMENT: project name 'al/pha' must be 1 to 64 characters of [A-Za-z0-9_.-]");
  EXPECT_EQ(server.admin("SELECT count(*) FROM tw_collections"), "0");  // nothing written on the way

  alpha.createProject("alpha");
  alpha.createProject("alpha");  // idempotent
  alpha.insert("c", {{"a", 1}}, "x", 0, "");
  Client home(config(server));
  // The same collection and id as alpha's document, looked up from the default project. This
  // client never called connect(); its first call opens the connection.
  EXPECT_FALSE(home.get("c", "x"));
  EXPECT_EQ(home.listCollections(), std::vector<std::string>{});
  EXPECT_EQ(home.getMemoryStats().collections.size(), 0u);
  EXPECT_EQ(alpha.listCollections(), std::vector<std::string>{"c"});
  EXPECT_EQ(alpha.getMemoryStats().collections.at(0).documentCount, 1u);
}

TEST_F(PostgresClientTest, PostgresFailuresGetTheirStatusNames) {
  PgServer& leader = startServer();
  Client client(config(leader));
  ASSERT_TRUE(client.connect());
  client.insert("c", {{"a", 1}}, "x", 0, "");

  PgServer& standby = startServer({"--follow", "127.0.0.1", std::to_string(leader.port())});
  Client follower(config(standby));
  ASSERT_TRUE(follower.connect());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Replication is asynchronous, so the standby may answer before the row has arrived. The loop
  // gives up after 20 seconds and leaves the failure to the check after it.
  while (!follower.get("c", "x") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(follower.get("c", "x"));
  const std::string readOnly = "FAILED_PRECONDITION: ";
  // rfind with position 0 can match only at the start, so 0 means the text begins with the prefix.
  // The rest of the message is left open.
  EXPECT_EQ(errorOf([&] { follower.insert("c", {{"a", 2}}, "y", 0, ""); }).rfind(readOnly, 0), 0u);
  // On the leader this same call would return the stored revision.
  EXPECT_EQ(errorOf([&] { follower.insert("c", {{"a", 1}}, "x", 0, ""); }).rfind(readOnly, 0), 0u);  // even identical
  EXPECT_EQ(errorOf([&] { follower.createCollection("d", 0, false, 0, 0); }).rfind(readOnly, 0), 0u);
  EXPECT_EQ(errorOf([&] { follower.createProject("beta"); }).rfind(readOnly, 0), 0u);
  EXPECT_EQ(follower.getMemoryStats().collections.at(0).documentCount, 1u);

  // A statement that waits on a lock past the deadline.
  Client::Config quick = config(leader);
  quick.timeoutMs = 300;
  Client waiting(quick);
  // Opens the connection before the table is locked, so the 300 ms below are spent waiting for the
  // lock and not on connecting.
  ASSERT_TRUE(waiting.get("c", "x"));
  leader.admin("BEGIN");
  // The one lock mode that blocks even a plain SELECT. It is held until the transaction ends,
  // hence the BEGIN before it.
  leader.admin("LOCK TABLE tw_documents IN ACCESS EXCLUSIVE MODE");
  const std::string locked = errorOf([&] { waiting.get("c", "x"); });
  // Released before the result is checked, so the read after the check can succeed.
  leader.admin("COMMIT");
  EXPECT_EQ(locked.rfind("DEADLINE_EXCEEDED: ", 0), 0u) << locked;
  EXPECT_TRUE(waiting.get("c", "x"));

  // A backend that stops answering: only the client's own deadline ends the call.
  const pid_t backend = std::stoi(leader.admin(
      "SELECT pid FROM pg_stat_activity WHERE application_name = 'tarnwick' AND pid <> pg_backend_pid() "
      "ORDER BY backend_start DESC LIMIT 1"));
  // The query picked the newest session of the library, which belongs to `waiting`, as `client`
  // connected earlier. Once stopped, the process goes silent while the kernel keeps its socket
  // open, so the client sees neither an error nor a close.
  ASSERT_EQ(::kill(backend, SIGSTOP), 0);
  // The error is kept for later so that the backend is resumed before the check; a stopped process
  // could not react to the server's shutdown either.
  const std::string stalled = errorOf([&] { waiting.get("c", "x"); });
  ::kill(backend, SIGCONT);
  EXPECT_EQ(stalled, "DEADLINE_EXCEEDED: no reply from " + leader.address() + " within 300 ms");
  EXPECT_TRUE(waiting.get("c", "x"));  // a fresh connection after the timeout

  Client::Config nowhere = config(leader);
  nowhere.address = "127.0.0.1:" + std::to_string(freePort());
  Client refused(nowhere);
  // connect() reports failure by returning false, while an ordinary call reports it as an
  // UNAVAILABLE error.
  EXPECT_FALSE(refused.connect());
  EXPECT_EQ(errorOf([&] { refused.get("c", "x"); }).rfind("UNAVAILABLE: cannot connect to " + nowhere.address, 0), 0u);
}

TEST_F(PostgresClientTest, UnavailableCallsAreRetriedUntilTheServerIsBack) {
  // Keeps the number alone, as the server itself is destroyed below and a reference to it would
  // dangle.
  const int port = startServer().port();
  Client::Config c = config(*servers_.back());
  // Forty retries with pauses of up to 500 ms leave time for a server to start, where the two
  // short ones from config() would give up much sooner.
  c.maxRetries = 40;
  c.retryBackoffMs = 50;
  c.retryBackoffMaxMs = 500;
  Client client(c);
  ASSERT_TRUE(client.connect());
  const std::string first = client.insert("c", {{"a", 1}}, "x", 0, "");
  servers_.clear();  // stopped: the next call meets a refused connection
  std::string second;
  // The insert blocks until a server answers, so it needs its own thread while this one brings the
  // server back. `second` is read after join(), which makes the unlocked write visible.
  std::thread writer([&] { second = client.insert("c", {{"a", 2}}, "y", 0, ""); });
  // Gives the writer time to meet refused connections before the port is open again.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The same folder and port: a restart on the data of the first server.
  servers_.push_back(std::make_unique<PgServer>(dir_.path() + "/server0", port));
  writer.join();
  // Revisions keep growing across the restart, and the document written before it is still
  // readable.
  EXPECT_GT(std::stoull(second), std::stoull(first));
  EXPECT_TRUE(client.get("c", "x"));
}

}  // namespace
