// Servers made of several processes, and servers that do not come back: a
// server behind a wrapper script that stays its parent is paused, killed and
// stopped whole (the probe sees the pause, no orphan keeps a port); a server
// that refuses to start when a file it wrote unsynced comes back empty after a
// power cut is FAIL, did not recover, and the runner ends 1.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "crash_log_guard.h"
#include "nemesis.h"
#include "player.h"
#include "power_cut.h"
#include "process.h"
#include "scenarios.h"
#include "server.h"
#include "server_group.h"
#include "target.h"

namespace {

std::string tail(const std::string& text, size_t n = 6000) {
  return text.substr(text.size() > n ? text.size() - n : 0);
}

bool gone(pid_t pid) {
  const char state = suite::processState(pid);
  return state == 0 || state == 'Z';
}

// refserver's target with its start command behind `wrapper` (a /bin/sh -c
// script whose "$@" is refserver's command line), written into `dir`.
std::string wrappedRefserverTarget(const std::string& dir, const std::string& name, const std::string& wrapper) {
  nlohmann::json target = nlohmann::json::parse(suite::readFileText(suite::shareDir() + "/targets/refserver.json"));
  target["description"] = "refserver behind a wrapper script";
  nlohmann::json start = nlohmann::json::array({"/bin/sh", "-c", wrapper, "{dataDir}"});
  for (const auto& argument : target["server"]["start"]) start.push_back(argument);
  target["server"]["start"] = start;
  for (const char* key : {"healthy", "faultCases", "nemeses"}) target.erase(key);
  const std::string path = dir + "/" + name + ".json";
  std::ofstream(path) << target.dump(1);
  return path;
}

// A wrapper that does not exec: the shell stays the started process, refserver its child.
const char* const kStaysParent = "\"$@\"; echo \"wrapper: the server ended with status $?\" >&2";

const suite::NemesisCell& cellNamed(const std::string& program, const std::string& name) {
  for (const suite::NemesisCell& cell : suite::findScenario(program)->nemeses) {
    if (cell.name() == name) return cell;
  }
  throw std::logic_error(program + " has no cell " + name);
}

// Processes whose command line names `folder`: a server of a run that outlived it.
std::vector<pid_t> processesNaming(const std::string& folder) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string command = suite::readFileText(entry.path().string() + "/cmdline");
    for (char& c : command) c = c == '\0' ? ' ' : c;
    if (command.find(folder) != std::string::npos && !gone(std::stoi(name))) found.push_back(std::stoi(name));
  }
  return found;
}

TEST(ServerGroup, EveryProcessAWrapperStartsIsFrozenThawedAndKilledWithIt) {
  suite::TempDir dir("server-group");
  suite::ServerPlan plan;
  plan.name = "wrapped";
  plan.logDir = dir.path();
  // The wrapper stays the parent of a shell that forks a sleeper: three processes.
  plan.start = {"/bin/sh", "-c", "/bin/sh -c 'echo ready; sleep 600; true'; echo done"};
  plan.ready.outputLine = "ready";
  suite::Server server(plan);
  server.start();
  suite::ServerGroup* group = server.group();
  ASSERT_NE(group, nullptr);
  std::vector<pid_t> members;
  for (int i = 0; i < 1000 && members.size() < 3; ++i) {
    members = group->pids();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(members.size(), 3u) << group->description();
  std::string proof;
  EXPECT_TRUE(group->freeze(&proof)) << proof;
  EXPECT_NE(proof.find("3 processes"), std::string::npos) << proof;
  EXPECT_TRUE(group->thaw(&proof)) << proof;
  EXPECT_TRUE(server.kill9());
  for (pid_t pid : members) EXPECT_TRUE(gone(pid)) << "pid " << pid << " outlived the kill";

  // A stop ends what outlives the started process too: here the wrapper ends at
  // the stop signal and leaves its children behind.
  server.start();
  members = group->pids();
  server.stop();
  for (pid_t pid : members) EXPECT_TRUE(gone(pid)) << "pid " << pid << " outlived the stop";
}

// The pause and the kill of the nemesis matrix on refserver behind a wrapper
// that stays its parent: both reach the server, not only the wrapper.
TEST(ServerGroup, AServerBehindAWrapperIsPausedAndKilledWhole) {
  testing_support::CrashLogGuard usersLog;
  suite::TempDir dir("wrapped-target");
  ::chmod(dir.path().c_str(), 0755);
  const suite::Target target = suite::loadTarget(wrappedRefserverTarget(dir.path(), "wrapped", kStaysParent));
  suite::PlaySettings settings;
  settings.quick = true;
  settings.echo = false;

  const suite::Run pause{.table = suite::Table::kNemesis, .scenario = suite::findScenario("mixed_rw_check"),
                         .cell = &cellNamed("mixed_rw_check", "pause"), .resultsDir = dir.path() + "/pause"};
  const suite::Result paused = suite::playRun(pause, target, settings).at(0);
  EXPECT_TRUE(paused.asExpected()) << paused.judgedVerdict() << "\n" << paused.evidence << "\n" << paused.proof;
  EXPECT_TRUE(paused.suiteFoundStalls()) << "the probe saw no stall: only the wrapper was paused";
  EXPECT_NE(paused.proof.find(" and every process of its group stopped at "), std::string::npos) << paused.proof;
  EXPECT_NE(paused.proof.find("(2 processes: "), std::string::npos) << paused.proof;

  const suite::Run kill{.table = suite::Table::kNemesis, .scenario = suite::findScenario("replication_check"),
                        .cell = &cellNamed("replication_check", "kill-restart-follower"),
                        .resultsDir = dir.path() + "/kill"};
  const suite::Result killed = suite::playRun(kill, target, settings).at(0);
  EXPECT_TRUE(killed.asExpected()) << killed.judgedVerdict() << "\n" << killed.evidence << "\n" << killed.proof;
  EXPECT_NE(killed.proof.find(": process gone, its group ("), std::string::npos) << killed.proof;
  EXPECT_NE(killed.proof.find(", 2 processes: "), std::string::npos) << killed.proof;
  EXPECT_NE(killed.proof.find(") empty"), std::string::npos) << killed.proof;
  EXPECT_EQ(processesNaming(dir.path()), std::vector<pid_t>{}) << "a server of the run outlived it";
}

// A server that cannot start again after a power cut broke the promise in the
// worst way: FAIL, did not recover, with its last error line; the runner ends 1.
TEST(ServerGroup, AServerThatDoesNotComeBackAfterACutFailsDidNotRecover) {
  if (const std::string why = suite::LossyMount::whyUnavailable(); !why.empty()) GTEST_SKIP() << "lossyfs: " << why;
  testing_support::CrashLogGuard usersLog;
  suite::TempDir dir("not-recovering");
  // The marker is written and never synced: a power cut leaves it empty, and the start refuses.
  const std::string refusesAnEmptyMarker =
      "if [ -f \"$0/marker\" ] && [ ! -s \"$0/marker\" ]; then "
      "echo \"FATAL: marker file $0/marker is empty\" >&2; exit 1; fi; "
      "echo started > \"$0/marker\"; exec \"$@\"";
  const std::string target = wrappedRefserverTarget(dir.path(), "refuses", refusesAnEmptyMarker);
  const suite::RunResult r = suite::run({suite::binDir() + "/tarnwick_suite", "--target", target, "--quick", "--only",
                                         "crash_verifier", "--power-loss-matrix", "--results", dir.path()},
                                        std::chrono::minutes(4));
  EXPECT_EQ(r.status, 1) << tail(r.out) << r.err;
  EXPECT_NE(r.out.find(">>> suite: crash_verifier not run: server did not recover after power-loss: FATAL: marker "
                       "file "),
            std::string::npos)
      << tail(r.out);
  EXPECT_NE(r.out.find("power-loss: the restart on the same data failed at "), std::string::npos) << tail(r.out);
  const std::string matrix = r.out.substr(r.out.find("=== Power-loss matrix ==="));
  EXPECT_NE(matrix.find("(healthy)             PASS (expected PASS)          FAIL (expected PASS, NOT as expected)"),
            std::string::npos)
      << matrix;
  EXPECT_EQ(r.out.find("SKIPPED"), std::string::npos) << tail(r.out);
  EXPECT_EQ(processesNaming(dir.path()), std::vector<pid_t>{}) << "a server of the run outlived it";
}

}  // namespace
