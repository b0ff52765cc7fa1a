// tarnwick_latency_probe end to end against a refserver on a free port: a
// healthy run stopped with SIGTERM finds no stall on the server; a run in
// which the server is stopped (SIGSTOP) for 1.5 s finds one stall of about
// that length; bad arguments are refused with status 2.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <thread>

#include "process.h"

namespace {

using namespace std::chrono_literals;

std::string probePath() { return suite::binDir() + "/tarnwick_latency_probe"; }

// The value of the line "key: value", or "(missing)".
std::string valueOf(const std::string& report, const std::string& key) {
  std::istringstream lines(report);
  // The colon and space belong to the match, so a key that is only the beginning of another key
  // does not match it. For "callsFailed: 0" the key has 11 characters and the value starts at
  // offset 13. The first matching line wins.
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(key + ": ", 0) == 0) return line.substr(key.size() + 2);
  return "(missing)";
}

struct StallLine {
  int startMs, lengthMs;
};

// The stalls the report puts on the server.
std::vector<StallLine> serverStalls(const std::string& report) {
  std::vector<StallLine> stalls;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    StallLine stall{};
    // Room for the 15 characters that %15s may store and the terminating zero; change the two
    // numbers together.
    char where[16] = {};
    // All three conversions must succeed, so other report lines drop out here. %15s stops at white
    // space, so only the first word after the length is compared: "stall: start 1510 ms, length
    // 1490 ms, on" followed by more words gives {1510, 1490}, while any other first word leaves
    // the stall out.
    if (std::sscanf(line.c_str(), "stall: start %d ms, length %d ms, %15s", &stall.startMs, &stall.lengthMs, where) == 3 &&
        std::string(where) == "on")
      stalls.push_back(stall);
  }
  return stalls;
}

class LatencyProbe : public testing::Test {
 protected:
  void SetUp() override {
    suite::ServerSettings settings;
    // Port 0 lets the system choose a free port, so the tests ask server_->address() after start()
    // instead of assuming a number.
    settings.listen = "127.0.0.1:0";
    settings.dataDir = dir_.path() + "/data";
    server_ = std::make_unique<suite::RefServer>(settings);
    server_->start();
  }

  suite::TempDir dir_{"tarnwick-latency-probe"};
  // Declared after dir_ and so destroyed before it: the server object goes first, then the owner
  // of the folder that holds its data.
  std::unique_ptr<suite::RefServer> server_;
};

TEST_F(LatencyProbe, HealthyServerStoppedWithSigtermShowsNoStall) {
  const std::string out = dir_.path() + "/probe.out";
  suite::Process::Options options;
  options.stdoutPath = out;
  options.stderrPath = dir_.path() + "/probe.err";
  // No --duration is given; the test itself ends the probe with stop() after two seconds of calls.
  suite::Process probe({probePath(), server_->address()}, options);
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(probe.stop(), 0);
  // Read only after stop() has returned the exit status, when the probe has finished writing its
  // report.
  const std::string report = suite::readFileText(out);
  EXPECT_EQ(valueOf(report, "reads"), "tarnwick_probe/latency-probe") << report;
  // If the line is absent, std::stoi throws on "(missing)" and the test fails that way.
  EXPECT_GT(std::stoi(valueOf(report, "callsAnswered")), 0) << report;
  EXPECT_EQ(valueOf(report, "callsFailed"), "0") << report;
  EXPECT_TRUE(serverStalls(report).empty()) << report;
  // Only the verdict against the server is ruled out, since a busy machine may make the probe
  // report that it was late itself.
  EXPECT_NE(valueOf(report, "judgement"), "serverTooSlow") << report;
  EXPECT_NE(valueOf(report, "timelineMaxIntendedMs"), "(missing)") << report;
}

TEST_F(LatencyProbe, ServerStoppedForOneAndAHalfSecondsIsOneStall) {
  const pid_t server = server_->pid();
  // The server is stopped about 1.5 s after this thread starts and continued at about 3 s, which
  // leaves roughly 2 s of the 5 s run for recovery. The probe's clock starts separately, hence the
  // wide bounds on the stall's start below.
  std::thread pauser([server] {
    std::this_thread::sleep_for(1500ms);
    ::kill(server, SIGSTOP);
    std::this_thread::sleep_for(1500ms);
    ::kill(server, SIGCONT);
  });
  const suite::RunResult r = suite::run({probePath(), server_->address(), "--duration", "5"}, 60s);
  // Joined before the first ASSERT, which returns from the test on failure: destroying a thread
  // that is still joinable would terminate the whole test program. It also makes sure SIGCONT has
  // been sent before the fixture is torn down.
  pauser.join();
  EXPECT_EQ(r.status, 0) << r.err;
  const auto stalls = serverStalls(r.out);
  // ASSERT rather than EXPECT, because the checks below index stalls[0].
  ASSERT_EQ(stalls.size(), 1u) << r.out;
  EXPECT_GE(stalls[0].startMs, 500) << r.out;
  EXPECT_LE(stalls[0].startMs, 3000) << r.out;
  EXPECT_GE(stalls[0].lengthMs, 1300) << r.out;
  EXPECT_LE(stalls[0].lengthMs, 3000) << r.out;
  // A probe that could not keep its schedule (a very busy machine) says so
  // instead of blaming the server.
  const std::string expected = valueOf(r.out, "scheduleKept") == "yes" ? "serverTooSlow" : "probeLate";
  EXPECT_EQ(valueOf(r.out, "judgement"), expected) << r.out;
  if (expected == "serverTooSlow") {
    EXPECT_EQ(valueOf(r.out, "finding").rfind("server stalled 1 time, longest ", 0), 0u) << r.out;
  }
}

TEST(LatencyProbeArguments, BadArgumentsAreRefusedWithStatusTwo) {
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{}, "the server address is missing"},
      {{"localhost"}, "the server address must be HOST:PORT, got 'localhost'"},
      {{"127.0.0.1:9005", "--rate", "0"}, "--rate must be a whole number from 1 to 5000, got '0'"},
      {{"127.0.0.1:9005", "--duration", "5s"}, "--duration must be a whole number from 0 to 604800, got '5s'"},
      {{"127.0.0.1:9005", "--senders"}, "--senders needs a value"},
      {{"127.0.0.1:9005", "--fast", "1"}, "unknown option '--fast'"},
      {{"127.0.0.1:9005", "127.0.0.1:9006"}, "unexpected argument '127.0.0.1:9006'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> argv = {probePath()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const suite::RunResult r = suite::run(argv, 30s);
    EXPECT_EQ(r.status, 2);
    // The whole of stderr is compared, so each refusal gives one message and the hint, with
    // nothing before or after.
    EXPECT_EQ(r.err, std::string("tarnwick_latency_probe: ") + c.message +
                         "\n(tarnwick_latency_probe --help for the options)\n");
    EXPECT_EQ(r.out, "");
  }
  const suite::RunResult help = suite::run({probePath(), "--help"}, 30s);
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: tarnwick_latency_probe HOST:PORT [options]\n", 0), 0u);
  // The arguments are valid here and port 1 is expected to have no listener, so the failure comes
  // from connecting: status 1, kept apart from the 2 for bad arguments, and no hint about the
  // options.
  const suite::RunResult nobody = suite::run({probePath(), "127.0.0.1:1", "--duration", "1"}, 60s);
  EXPECT_EQ(nobody.status, 1);
  EXPECT_EQ(nobody.err, "tarnwick_latency_probe: cannot connect to 127.0.0.1:1\n");
}

}  // namespace
