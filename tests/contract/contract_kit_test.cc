// The client contract's kit (tarnwick_client_check) end to end against
// servers on free loopback ports: every rule holds for our own library on
// refserver, the Redis library on redis-server and the PostgreSQL library on
// a leader and its standby, each with its follower;
// the fixture library (broken_client.cc), broken one way at a time, is
// caught by the rule it breaks and by no other; and the kit says when it
// could not check at all. Output lines are compared exactly, with the kit's
// random collection names and the loopback ports written as fixed text.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "loopback.h"
#include "process.h"
#include "topology.h"

namespace {

using namespace std::chrono_literals;

// The build must define this macro as a folder that holds `rev1` and `rev2`, because runKit
// appends those two names to whatever it is given.
const std::string kBroken = TARNWICK_BROKEN_CLIENT_DIR;

// Makes two runs comparable as text. Only the random eight hex digits and the port go, and
// whatever follows them stays: `contract_0a1b2c3d.implicit` becomes `contract_X.implicit`. Every
// loopback port turns into the same word, so expected lines cannot tell a leader's address from a
// follower's.
std::string normalized(const std::string& text) {
  return std::regex_replace(std::regex_replace(text, std::regex("contract_[0-9a-f]{8}"), "contract_X"),
                            std::regex("127\\.0\\.0\\.1:[0-9]+"), "127.0.0.1:PORT");
}

// The lines that judge: FAIL, SKIP, the summaries and the last line (PASS
// lines are implied by the summaries' counts).
std::vector<std::string> verdictLines(const std::string& out) {
  std::vector<std::string> lines;
  // The whole output is normalized before it is split, so callers of verdictLines and failLines
  // get fixed text and need no replacement of their own for names and ports.
  std::istringstream text(normalized(out));
  for (std::string line; std::getline(text, line);) {
    // The spaces around FAIL and SKIP tie the match to the separate word after the revision, as in
    // `rev1 FAIL ...`. `rfind(prefix, 0) == 0` is a starts-with test, so the final verdict counts
    // only at the start of a line.
    if (line.find(" FAIL ") != std::string::npos || line.find(" SKIP ") != std::string::npos ||
        line.find(" summary: ") != std::string::npos || line.rfind("client contract:", 0) == 0) {
      lines.push_back(line);
    }
  }
  return lines;
}

// Narrows verdictLines to the FAIL lines and the final verdict, in output order. Tests that use it
// don't depend on which rules were skipped or on the summaries' counts. When no rule failed, the
// result is the verdict line alone.
std::vector<std::string> failLines(const std::string& out) {
  std::vector<std::string> lines;
  for (const auto& line : verdictLines(out)) {
    if (line.find(" FAIL ") != std::string::npos || line.rfind("client contract:", 0) == 0) lines.push_back(line);
  }
  return lines;
}

// Runs the kit on both revisions of one library, so `libraryDir` must be the parent of `rev1` and
// `rev2`. An empty `follower` leaves the option out altogether instead of passing an empty
// address.
suite::RunResult runKit(const std::string& libraryDir, const std::string& address, const std::string& follower = "",
                        const std::string& breakage = "") {
  std::vector<std::string> argv = {suite::binDir() + "/tarnwick_client_check", "--library-dir", libraryDir + "/rev1",
                                   "--library-dir", libraryDir + "/rev2", "--address", address};
  if (!follower.empty()) argv.insert(argv.end(), {"--follower", follower});
  // The variable is set even for an unbroken run. An empty value is harmless to the fixture
  // library: brokenBy compares it with the full breakage names, and the empty string equals none
  // of them.
  return suite::run(argv, 300s, "", false, {"TARNWICK_BROKEN_CLIENT=" + breakage});
}

// One level above the folder of the programs; the client and backend libraries are looked up from
// there. The path must come without a trailing slash: parent_path() of `/b/bin` is `/b`, but of
// `/b/bin/` it is `/b/bin`.
std::string buildDir() { return std::filesystem::path(suite::binDir()).parent_path().string(); }

// A redis-server on a free loopback port without persistence, a replica of
// `leader` when given; stopped when destroyed.
class RedisServer {
 public:
  // The port is fixed in the initializer list because the argument list, the wait below and
  // address() all read it. The constructor returns after the wait, so a replica can be built right
  // after its leader.
  RedisServer(const std::string& dir, const std::string& leader = "") : port_(contract::closedPort()) {
    // redis-server changes into its `--dir` at start and exits if the folder is missing. The two
    // output files of the process go there as well.
    std::filesystem::create_directories(dir);
    // The empty string after `--save` is an argument of its own and must stay: it is what switches
    // the snapshots off. Without it `--save` would take the next word as its value.
    std::vector<std::string> argv = {suite::programPath("redis-server"), "--port", std::to_string(port_), "--bind",
                                     "127.0.0.1", "--dir", dir, "--save", "", "--appendonly", "no"};
    if (!leader.empty()) {
      argv.insert(argv.end(), {"--replicaof", "127.0.0.1", leader.substr(leader.rfind(':') + 1)});
    }
    process_ = std::make_unique<suite::Process>(argv, suite::Process::Options{dir + "/redis.out", dir + "/redis.err", false, ""});
    // Polls up to 100 times with 100 ms between tries, about 10 s when connections are refused at
    // once, and stops at the first one accepted. Running out of tries raises nothing here; the
    // kit's exit status then shows it in the test.
    for (int i = 0; i < 100 && !contract::acceptsConnections(address(), 1s); ++i) std::this_thread::sleep_for(100ms);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int port_;
  // Held by pointer because the process can start only after the constructor body has put the
  // arguments together.
  std::unique_ptr<suite::Process> process_;
};

// Every rule holds, with a follower, on a server that reports no memory cap:
// only the project rule, which revision 1 cannot have, is skipped.
const std::vector<std::string> kHoldsOnAServerWithoutACap = {
    "rev1 SKIP unknown-project-not-found: revision 1 always works in project \"default\"",
    "rev1 summary: 22 hold, 0 do not, 1 skipped", "rev2 summary: 23 hold, 0 do not, 0 skipped",
    "client contract: holds in revisions 1 and 2"};

// False both for a missing file and for one that may not be executed; the Redis tests then skip
// rather than fail.
bool redisInstalled() { return ::access(suite::programPath("redis-server").c_str(), X_OK) == 0; }

// Both revisions are judged on the same pair of servers. The expected counts add up to 23 rules
// each: 21 + 2 skipped for revision 1, 22 + 1 for revision 2, where the project rule can be
// checked.
TEST(ClientContractKit, HoldsForOurLibraryOnRefserverWithAFollower) {
  suite::TempDir dir("tarnwick-contract-kit");
  suite::ServerSettings leaderSettings;
  // Port 0 lets the system pick a free port, so the leader's real address is known only once it
  // has started. That is why start() comes before address() is handed to the follower.
  leaderSettings.listen = "127.0.0.1:0";
  leaderSettings.dataDir = dir.path() + "/leader";
  suite::RefServer leader(leaderSettings);
  leader.start();
  suite::ServerSettings followerSettings = leaderSettings;
  followerSettings.dataDir = dir.path() + "/follower";
  followerSettings.follow = leader.address();
  followerSettings.name = "follower";
  suite::RefServer follower(followerSettings);
  follower.start();

  const suite::RunResult r = runKit(buildDir() + "/client", leader.address(), follower.address());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const std::vector<std::string> expected = {
      "rev1 SKIP never-evicting-server-reports: the server reports a memory cap (capBytes 33554432): it may evict",
      "rev1 SKIP unknown-project-not-found: revision 1 always works in project \"default\"",
      "rev1 summary: 21 hold, 0 do not, 2 skipped",
      "rev2 SKIP never-evicting-server-reports: the server reports a memory cap (capBytes 33554432): it may evict",
      "rev2 summary: 22 hold, 0 do not, 1 skipped",
      "client contract: holds in revisions 1 and 2"};
  EXPECT_EQ(verdictLines(r.out), expected) << r.out << r.err;
}

TEST(ClientContractKit, HoldsForTheRedisLibraryWithAReplica) {
  if (!redisInstalled()) GTEST_SKIP() << "redis-server is not installed";
  suite::TempDir dir("tarnwick-contract-kit");
  RedisServer leader(dir.path() + "/leader");
  // Declaration order matters at both ends: the leader must be up for its address to be used, and
  // destruction runs backwards, so the replica stops first, then the leader, and the folder goes
  // last.
  RedisServer replica(dir.path() + "/replica", leader.address());

  const suite::RunResult r = runKit(buildDir() + "/backends/redis", leader.address(), replica.address());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(verdictLines(r.out), kHoldsOnAServerWithoutACap) << r.out << r.err;
}

// The PostgreSQL library on a leader and its streaming standby, started as the
// runner starts them (pg-server.sh, as the user postgres under root), on free ports.
TEST(ClientContractKit, HoldsForThePostgresLibraryWithAStandby) {
  const suite::Target target = suite::findTarget("postgres");
  // An empty reason means the target can run; otherwise the reason itself becomes the skip
  // message.
  if (const std::string why = suite::whyTargetCannotRun(target); !why.empty()) GTEST_SKIP() << why;
  suite::TempDir dir("tarnwick-contract-kit");
  ::chmod(dir.path().c_str(), 0755);  // the servers' user must reach their folders
  suite::ServerOptions leaderOptions;
  leaderOptions.name = "leader";
  leaderOptions.folder = dir.path();
  leaderOptions.port = contract::closedPort();
  suite::Server leader(suite::planServer(target, suite::Role::kSingle, leaderOptions));
  leader.start();
  // The standby shares the leader's folder setting, so its own name and port are what set it
  // apart. `leaderPort` ties it to the leader, which is already running at this point because the
  // standby streams from it.
  suite::ServerOptions standbyOptions = leaderOptions;
  standbyOptions.name = "standby";
  standbyOptions.port = contract::closedPort();
  standbyOptions.leaderPort = leaderOptions.port;
  suite::Server standby(suite::planServer(target, suite::Role::kFollower, standbyOptions));
  standby.start();

  const suite::RunResult r = runKit(buildDir() + "/backends/postgres", "127.0.0.1:" + std::to_string(leaderOptions.port),
                                    "127.0.0.1:" + std::to_string(standbyOptions.port));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(verdictLines(r.out), kHoldsOnAServerWithoutACap) << r.out << r.err;
}

// One row of the table below. An empty `name` stands for the unbroken library. `caught` is
// compared whole and in order, so a FAIL line from any further rule fails the test just as a
// missing one does.
struct Breakage {
  std::string name;                 // TARNWICK_BROKEN_CLIENT
  std::vector<std::string> caught;  // the FAIL lines of both revisions and the last line
};

// All rows share one Redis server, and its keys stay from run to run. The kit's random collection
// names keep the runs apart, while `fx:revision` goes on counting, which is why revisions are
// replaced before comparing.
TEST(ClientContractKit, EachBrokenLibraryIsCaughtByTheRuleItBreaks) {
  if (!redisInstalled()) GTEST_SKIP() << "redis-server is not installed";
  suite::TempDir dir("tarnwick-contract-kit");
  RedisServer server(dir.path() + "/redis");
  // Revision 1 has no project to get wrong.
  const std::string anotherBody =
      "insert(\"contract_X\", document \"second\", \"stored-1\")";
  // The first row is the baseline: the unbroken fixture passes, so later failures come from the
  // breakage. `connect-throws` fails two rules because a refused connection and a silent server
  // both end in the same catch block of connect(). `blocks-past-deadline` fails just one, since
  // connect() sets `connecting` and so keeps its deadline. In `never-retries` the first dropped
  // connection is reported at once: with 0 retries, attempt 0 already reaches the limit.
  const std::vector<Breakage> table = {
      {"", {"client contract: holds in revisions 1 and 2"}},
      {"insert-overwrites",
       {"rev1 FAIL insert-other-body-already-exists: " + anotherBody +
            " returned \"REV\"; expected ClientError ALREADY_EXISTS: the id holds another document",
        "rev2 FAIL insert-other-body-already-exists: " + anotherBody +
            " returned \"REV\"; expected ClientError ALREADY_EXISTS: the id holds another document",
        "client contract: does not hold: insert-other-body-already-exists"}},
      {"get-throws-on-missing",
       {"rev1 FAIL get-missing-is-empty: get(\"contract_X\", \"never-written\") threw ClientError "
        "\"NOT_FOUND: no document 'never-written'\"; expected empty: no such document",
        "rev2 FAIL get-missing-is-empty: get(\"contract_X\", \"never-written\") threw ClientError "
        "\"NOT_FOUND: no document 'never-written'\"; expected empty: no such document",
        "client contract: does not hold: get-missing-is-empty"}},
      {"connect-throws",
       {"rev1 FAIL connect-false-when-nothing-listens: connect() (nothing listens on 127.0.0.1:PORT) threw "
        "ClientError \"UNAVAILABLE: cannot connect to 127.0.0.1:PORT\"; expected false",
        "rev1 FAIL connect-bounded-by-deadline: connect() (a server that never answers) threw ClientError "
        "\"DEADLINE_EXCEEDED: no reply from 127.0.0.1:PORT within 500 ms\"; expected false within 2500 ms "
        "(timeoutMs 500, maxRetries 0)",
        "rev2 FAIL connect-false-when-nothing-listens: connect() (nothing listens on 127.0.0.1:PORT) threw "
        "ClientError \"UNAVAILABLE: cannot connect to 127.0.0.1:PORT\"; expected false",
        "rev2 FAIL connect-bounded-by-deadline: connect() (a server that never answers) threw ClientError "
        "\"DEADLINE_EXCEEDED: no reply from 127.0.0.1:PORT within 500 ms\"; expected false within 2500 ms "
        "(timeoutMs 500, maxRetries 0)",
        "client contract: does not hold: connect-false-when-nothing-listens, connect-bounded-by-deadline"}},
      {"stats-without-collections",
       {"rev1 FAIL memory-stats-collections-listed: getMemoryStats() returned statistics with capBytes 0 and 0 "
        "collections, without the collection \"contract_X\"; expected an entry for every collection of the project",
        "rev2 FAIL memory-stats-collections-listed: getMemoryStats() returned statistics with capBytes 0 and 0 "
        "collections, without the collection \"contract_X\"; expected an entry for every collection of the project",
        "client contract: does not hold: memory-stats-collections-listed"}},
      {"errors-not-client-errors",
       {"rev1 FAIL errors-are-client-errors: " + anotherBody +
            " threw std::runtime_error \"ALREADY_EXISTS: document 'stored-1' already exists in collection "
            "'contract_X' with a different body\"; expected a tarnwick::database::ClientError",
        "rev2 FAIL errors-are-client-errors: " + anotherBody +
            " threw std::runtime_error \"ALREADY_EXISTS: document 'stored-1' already exists in collection "
            "'contract_X' with a different body\"; expected a tarnwick::database::ClientError",
        "client contract: does not hold: errors-are-client-errors"}},
      {"blocks-past-deadline",
       {"rev1 FAIL call-bounded-by-deadline: get(\"contract_X\", \"stored-1\") had not ended after 2500 ms (a "
        "server that never answers); expected a ClientError within 2500 ms (timeoutMs 500, maxRetries 0)",
        "rev2 FAIL call-bounded-by-deadline: get(\"contract_X\", \"stored-1\") had not ended after 2500 ms (a "
        "server that never answers); expected a ClientError within 2500 ms (timeoutMs 500, maxRetries 0)",
        "client contract: does not hold: call-bounded-by-deadline"}},
      {"ignores-project",
       {"rev2 FAIL unknown-project-not-found: insert(\"contract_X\", document \"first\", \"project-1\") returned "
        "\"REV\"; expected ClientError NOT_FOUND: project \"contract_X.missing\" does not exist",
        "client contract: does not hold: unknown-project-not-found"}},
      {"insert-needs-collection",
       {"rev1 FAIL insert-creates-collection: insert(\"contract_X.implicit\", document \"first\", \"implicit-1\") "
        "threw ClientError \"NOT_FOUND: collection 'contract_X.implicit' does not exist\"; expected the revision: "
        "a collection nobody created is created",
        "rev2 FAIL insert-creates-collection: insert(\"contract_X.implicit\", document \"first\", \"implicit-1\") "
        "threw ClientError \"NOT_FOUND: collection 'contract_X.implicit' does not exist\"; expected the revision: "
        "a collection nobody created is created",
        "client contract: does not hold: insert-creates-collection"}},
      {"never-retries",
       {"rev1 FAIL unavailable-retried: get(\"contract_X\", \"stored-1\") threw ClientError \"UNAVAILABLE: "
        "connection to 127.0.0.1:PORT closed\" after its connection was dropped and the next one refused; "
        "expected what the server holds: a call that met UNAVAILABLE is tried again (maxRetries 3)",
        "rev2 FAIL unavailable-retried: get(\"contract_X\", \"stored-1\") threw ClientError \"UNAVAILABLE: "
        "connection to 127.0.0.1:PORT closed\" after its connection was dropped and the next one refused; "
        "expected what the server holds: a call that met UNAVAILABLE is tried again (maxRetries 3)",
        "client contract: does not hold: unavailable-retried"}},
  };
  for (const Breakage& breakage : table) {
    // Names the row in each failure message. The checks in the loop are EXPECTs, so one bad row
    // doesn't keep the others from running.
    SCOPED_TRACE("TARNWICK_BROKEN_CLIENT=" + breakage.name);
    const suite::RunResult r = runKit(kBroken, server.address(), "", breakage.name);
    // The kit's exit status is 0 when the contract holds and 1 when a rule is broken; 2, in the
    // last test, means it could not check.
    EXPECT_EQ(r.status, breakage.name.empty() ? 0 : 1) << r.out << r.err;
    // Revisions are numbers the server counts: the same text whatever they are.
    std::vector<std::string> caught = failLines(r.out);
    // Only a quoted number right after `returned` is replaced: `returned "17"` becomes `returned
    // "REV"`, while `returned statistics with capBytes 0` keeps its numbers.
    for (auto& line : caught) line = std::regex_replace(line, std::regex("returned \"[0-9]+\""), "returned \"REV\"");
    EXPECT_EQ(caught, breakage.caught) << r.out << r.err;
  }
}

// Three obstacles in turn: no server, no libraries, and a library that cannot be loaded. Each must
// end in status 2 and a reason in the last line, never in a FAIL for a rule.
TEST(ClientContractKit, SaysWhenItCannotCheck) {
  suite::TempDir dir("tarnwick-contract-kit");
  const std::string nowhere = "127.0.0.1:" + std::to_string(contract::closedPort());
  const suite::RunResult noServer = runKit(buildDir() + "/client", nowhere);
  EXPECT_EQ(noServer.status, 2) << noServer.out << noServer.err;
  // A list of exactly one line also proves that no rule was reported as failed.
  EXPECT_EQ(failLines(noServer.out),
            std::vector<std::string>{"client contract: not checked: revision 1 could not be checked (status 2: rev1: "
                                     "cannot check: nothing accepts connections on 127.0.0.1:PORT); revision 2 could "
                                     "not be checked (status 2: rev2: cannot check: nothing accepts connections on "
                                     "127.0.0.1:PORT)"})
      << noServer.out << noServer.err;

  // A folder without the libraries, and one whose .so.1 is a revision 2 library the loader refuses.
  suite::ServerSettings settings;
  settings.listen = "127.0.0.1:0";
  settings.dataDir = dir.path() + "/data";
  suite::RefServer server(settings);
  // A live server from here on, so that the libraries are the only thing left to stop the kit.
  server.start();
  std::filesystem::create_directories(dir.path() + "/empty/rev1");
  std::filesystem::create_directories(dir.path() + "/empty/rev2");
  const suite::RunResult noLibrary = runKit(dir.path() + "/empty", server.address());
  EXPECT_EQ(noLibrary.status, 2) << noLibrary.out << noLibrary.err;
  // Both folders appear for each library because the kit looks for either file in every
  // `--library-dir`. The temporary path passes through normalized() unchanged:
  // `tarnwick-contract-kit` has no `contract_` with an underscore.
  EXPECT_EQ(failLines(noLibrary.out),
            std::vector<std::string>{"client contract: not checked: no libtarnwick-db-client.so.1 in " + dir.path() +
                                     "/empty/rev1, " + dir.path() + "/empty/rev2; no libtarnwick-db-client.so.2 in " +
                                     dir.path() + "/empty/rev1, " + dir.path() + "/empty/rev2"});

  std::filesystem::create_directories(dir.path() + "/swapped/rev1");
  std::filesystem::create_directories(dir.path() + "/swapped/rev2");
  // The file name promises revision 1 but the content is revision 2, so the file is found and the
  // failure comes only at loading. The copy below keeps its right name, which leaves revision 2
  // checkable.
  std::filesystem::copy_file(buildDir() + "/client/rev2/libtarnwick-db-client.so.2",
                             dir.path() + "/swapped/rev1/libtarnwick-db-client.so.1");
  std::filesystem::copy_file(buildDir() + "/client/rev2/libtarnwick-db-client.so.2",
                             dir.path() + "/swapped/rev2/libtarnwick-db-client.so.2");
  const suite::RunResult swapped = runKit(dir.path() + "/swapped", server.address());
  // One revision that could not be checked is enough for status 2, even though the other ran
  // through its rules.
  EXPECT_EQ(swapped.status, 2) << swapped.out << swapped.err;
  const std::vector<std::string> last = failLines(swapped.out);
  // An ASSERT, because the lines below read `last[0]`, which must exist.
  ASSERT_EQ(last.size(), 1u) << swapped.out;
  // Only the start is compared, as the rest is the loader's own wording. 127 is the status the
  // dynamic loader exits with when it cannot resolve a symbol.
  EXPECT_EQ(last[0].rfind("client contract: not checked: revision 1 could not be checked (status 127: ", 0), 0u)
      << last[0];
  // The start of the mangled name of a member of `tarnwick::database::rev1::Client`, each part
  // preceded by its length. It stops after the class, so it doesn't matter which member the loader
  // misses first.
  EXPECT_NE(last[0].find("undefined symbol: _ZN8tarnwick8database4rev16Client"), std::string::npos) << last[0];
  // Searched in the full output because failLines drops summaries. This run has no follower,
  // unlike the first test, and 3 of the 23 rules are skipped instead of 1.
  EXPECT_NE(swapped.out.find("rev2 summary: 20 hold, 0 do not, 3 skipped"), std::string::npos) << swapped.out;
}

}  // namespace
