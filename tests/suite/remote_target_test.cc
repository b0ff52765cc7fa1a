// A server on a second host, simulated on this machine: refserver in PID and
// mount namespaces of its own (the runner cannot see it as its child),
// started, stopped and put under nemeses only through the commands of a target
// file, over ssh to an sshd of the test's own on 127.0.0.3 (a host key and a
// client key made for the test; the host key checked against a known_hosts
// made for it). The programs reach it on 127.0.0.1:9005 and :9006, where it
// listens in the test's network namespace. The nemesis matrix's pause,
// kill-restart and cut cells end as expected, each proven by what the status
// commands printed (a status command that never shows the pause leaves it
// unproven: no verdict); the nemeses its commands cannot prove are SKIPPED
// with the reason; and nothing is left on either side after the run.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>

#include "crash_log_guard.h"
#include "player.h"
#include "process.h"
#include "scenarios.h"
#include "target.h"

namespace {

const char* const kSshd = "/usr/sbin/sshd";
const char* const kHost = "127.0.0.3";
const char* const kSshPort = "2222";

// Processes whose command line names `folder`, with their command lines.
std::string processesNaming(const std::string& folder) {
  std::string found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos || pid == std::to_string(getpid())) continue;
    std::string line = suite::readFileText(entry.path().string() + "/cmdline");
    for (char& c : line) c = c == '\0' ? ' ' : c;
    if (line.find(folder) != std::string::npos) found += pid + ": " + line + "\n";
  }
  return found;
}

// The second host: sshd as the child of a shell that is PID 1 of a PID
// namespace of its own, with a mount namespace of its own (its own /proc, and
// a /run where sshd's privilege separation folder is made); what the control
// commands start there lives in those namespaces, and ends with them.
class SecondHost {
 public:
  explicit SecondHost(const std::string& dir) : dir_(dir) {
    for (const char* key : {"host_key", "client_key"}) {
      const suite::RunResult r = suite::run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", key, "-f",
                                             dir + "/" + key}, std::chrono::seconds(30));
      if (r.status != 0) throw std::runtime_error(std::string("ssh-keygen ") + key + ": " + r.err);
    }
    // No forwarding, no terminal: the client key only runs commands.
    std::ofstream(dir + "/authorized_keys") << "restrict " << suite::readFileText(dir + "/client_key.pub");
    std::ofstream(dir + "/known_hosts") << "[" << kHost << "]:" << kSshPort << " "
                                        << suite::readFileText(dir + "/host_key.pub");
    // StrictModes off: the test's folder is under /tmp, which sshd's check of
    // every folder above the keys refuses (world-writable); the folder itself is 0700.
    // The host's own accounts: root's shell a plain sh, which reads no start-up
    // files of this machine's root (a slow ~/.bashrc would slow every command).
    std::ofstream(dir + "/passwd") << std::regex_replace(suite::readFileText("/etc/passwd"),
                                                        std::regex("^(root(:[^:\n]*){5}):[^:\n]*$",
                                                                   std::regex::multiline),
                                                        "$1:/bin/sh");
    std::ofstream(dir + "/sshd_config") << "ListenAddress " << kHost << ":" << kSshPort << "\n"
                                        << "HostKey " << dir << "/host_key\n"
                                        << "AuthorizedKeysFile " << dir << "/authorized_keys\n"
                                        << "PidFile none\nUsePAM no\nStrictModes no\n"
                                        << "PermitRootLogin prohibit-password\nPasswordAuthentication no\n"
                                        << "KbdInteractiveAuthentication no\nAllowTcpForwarding no\n"
                                        << "X11Forwarding no\nLogLevel VERBOSE\n";
    host_ = std::make_unique<suite::Process>(
        std::vector<std::string>{"/usr/bin/unshare", "--pid", "--fork", "--kill-child", "--mount", "--propagation",
                                 "private", "--mount-proc", "/bin/sh", "-c",
                                 "mount -t tmpfs tmpfs /run && mkdir -m 0755 /run/sshd && "
                                 "mount --bind \"$0/passwd\" /etc/passwd && /usr/sbin/sshd -D -e -f \"$0/sshd_config\"",
                                 dir},
        suite::Process::Options{dir + "/sshd.out", dir + "/sshd.err", false, ""});
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      std::vector<std::string> probe = ssh(kHost, false);
      probe.push_back("true");
      const suite::RunResult r = suite::run(probe, std::chrono::seconds(10));
      if (r.status == 0) break;
      if (!host_->running() || std::chrono::steady_clock::now() > until) {
        throw std::runtime_error("sshd on " + std::string(kHost) + " does not answer: " + r.err +
                                 suite::readFileText(dir + "/sshd.err"));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // One connection that every command shares (ControlPath): a command then
    // costs a session on it, not a key exchange. Held by the test, ended with the host.
    std::vector<std::string> master = ssh(kHost, false);
    master.erase(master.end() - 1);  // no remote command
    master.insert(master.begin() + 1, {"-M", "-N"});
    master_ = std::make_unique<suite::Process>(
        master, suite::Process::Options{dir + "/master.out", dir + "/master.err", false, ""});
  }

  ~SecondHost() { stop(); }

  // Ends the host: its PID 1 and, with it, everything in its PID namespace.
  void stop() {
    master_.reset();
    if (host_) host_->signal(SIGKILL);  // unshare passes it on to PID 1 (--kill-child), the kernel to the rest
    host_.reset();
  }

  // ssh to `host` as the target's commands call it, up to the remote command;
  // through the shared connection where there is one (else a connection of its own).
  std::vector<std::string> ssh(const std::string& host = "{host}", bool shared = true) const {
    std::vector<std::string> argv = {"ssh", "-F", "/dev/null", "-i", dir_ + "/client_key", "-o",
                                     "IdentitiesOnly=yes", "-o", "UserKnownHostsFile=" + dir_ + "/known_hosts", "-o",
                                     "GlobalKnownHostsFile=/dev/null", "-o", "StrictHostKeyChecking=yes", "-o",
                                     "BatchMode=yes", "-o", "ConnectTimeout=5", "-o",
                                     "ControlPath=" + dir_ + "/master", "-p", kSshPort, "root@" + host, "--"};
    if (shared) argv.insert(argv.begin() + 1, {"-o", "ControlMaster=no"});
    return argv;
  }

 private:
  std::string dir_;
  std::unique_ptr<suite::Process> host_;
  std::unique_ptr<suite::Process> master_;
};

// refserver's target with its servers on the second host: every command an
// ssh call of second_host.sh there, each value a shell reads quoted ({sh:...}).
std::string secondHostTarget(const std::string& dir, const SecondHost& host) {
  nlohmann::json target = nlohmann::json::parse(suite::readFileText(suite::shareDir() + "/targets/refserver.json"));
  target["description"] = "refserver on a second host, controlled over ssh";
  target["server"] = {{"ready", {{"tcp", true}, {"timeoutSeconds", 20}}}};
  target["follower"] = {{"extraArgs", {"--follow", "{sh:leaderHost}:{sh:leaderPort}"}}};
  target["pinned"] = {{"extraArgs", {"--config", "{sh:shareDir}/configs/config_pinned.json"}}};
  for (const char* key : {"healthy", "faultCases", "nemeses"}) target.erase(key);
  const std::string script = std::string(TARNWICK_SOURCE_DIR) + "/tests/suite/second_host.sh";
  auto command = [&](const std::string& action, std::vector<std::string> args) {
    nlohmann::json argv = host.ssh();
    for (const std::string& word : {suite::shellQuoted(script), suite::shellQuoted(dir), action, std::string("{sh:name}")}) {
      argv.push_back(word);
    }
    for (const auto& arg : args) argv.push_back(arg);
    return argv;
  };
  nlohmann::json control = {
      {"servers", {{{"host", kHost}, {"name", "db-a"}}, {{"host", kHost}, {"name", "db-b"}}}},
      {"timeoutSeconds", 20}};
  control["start"] = command("start", {"{port}", "{capMb}", "{sh:bin}"});
  control["restart"] = command("restart", {"{port}", "{capMb}", "{sh:bin}"});
  for (const char* action : {"stop", "status", "pause", "resume", "kill", "heal", "linkStatus"}) {
    control[action] = command(action, {});
  }
  control["cut"] = command("cut", {"{port}"});
  target["control"] = control;
  const std::string path = dir + "/second-host.json";
  std::ofstream(path) << target.dump(1);
  return path;
}

const suite::NemesisCell& cellNamed(const std::string& program, const std::string& name) {
  for (const suite::NemesisCell& cell : suite::findScenario(program)->nemeses) {
    if (cell.name() == name) return cell;
  }
  throw std::logic_error(program + " has no cell " + name);
}

// The second host's status of the server `name`, asked over ssh.
std::string statusOn(const SecondHost& host, const std::string& hostDir, const std::string& name) {
  std::vector<std::string> argv = host.ssh(kHost);
  argv.insert(argv.end(), {suite::shellQuoted(std::string(TARNWICK_SOURCE_DIR) + "/tests/suite/second_host.sh"),
                           suite::shellQuoted(hostDir), "status", name});
  return suite::run(argv, std::chrono::seconds(20)).out;
}

TEST(SecondHost, PauseKillRestartAndCutCellsThroughTheTargetsCommandsEndAsExpectedWithProof) {
  if (access(kSshd, X_OK) != 0) GTEST_SKIP() << kSshd << " not found: install openssh-server (scripts/install-deps.sh)";
  testing_support::CrashLogGuard usersLog;
  suite::TempDir hostDir("tarnwick-second-host");
  suite::TempDir results("tarnwick-second-host-results");
  std::filesystem::permissions(hostDir.path(), std::filesystem::perms::owner_all);
  SecondHost host(hostDir.path());
  const std::string file = secondHostTarget(hostDir.path(), host);
  const suite::RunResult listed =
      suite::run({suite::binDir() + "/tarnwick_suite", "--list", "--target", file}, std::chrono::seconds(30));
  EXPECT_EQ(listed.status, 0) << listed.out << listed.err;
  EXPECT_NE(listed.out.find(" healed 2000 ms later\n    not through the target's commands: cut-replication aims at "
                            "the replication link between the target's hosts"),
            std::string::npos)
      << listed.out;
  const suite::Target target = suite::loadTarget(file);
  suite::PlaySettings settings;
  settings.quick = true;
  settings.echo = false;

  // Each cell played through the commands: as expected, and proven by what the status commands printed.
  struct Played {
    std::string program, cell, verdict;
    std::string proof;  // a regular expression the proof must match
    std::vector<std::string> marks;
  };
  const Played played[] = {
      {"mixed_rw_check", "pause", "FAIL + stall finding",
       "^pause: the server paused by the target's command at \\d+ ms, seen stopped at \\d+ ms \\(status \"stopped "
       "(\\d+)\"\\); resumed at \\d+ ms, seen running at \\d+ ms \\(status \"running \\1\"\\): stopped for \\d+ ms\n$",
       {"pause", "continue"}},
      {"mixed_rw_check", "cut-clients", "FAIL + stall finding",
       "^cut-clients: applied by the target's cut command at \\d+ ms, healed at \\d+ ms: link status \"dropped "
       "[1-9]\\d*\" before the heal, \"up\" after\n$",
       {"cut", "healed"}},
      // The follower: a leader restarted through commands may be down longer than
      // the inserts' retries span (about 0.7 s) on a busy machine.
      {"replication_check", "kill-restart-follower", "PASS",
       "^kill-restart: the target's kill command at \\d+ ms: status \"running (\\d+)\" before, \"gone\" after: "
       "process gone\nkill-restart: restarted on the same data as process (?!\\1\\b)\\d+, ready at \\d+ ms, "
       "answering on 127.0.0.1:9006\n$",
       {"kill -9", "restart"}},
  };
  for (const Played& cell : played) {
    SCOPED_TRACE(cell.program + "/" + cell.cell);
    const suite::Run run{.table = suite::Table::kNemesis, .scenario = suite::findScenario(cell.program),
                         .cell = &cellNamed(cell.program, cell.cell), .resultsDir = results.path() + "/" + cell.cell};
    const suite::Result result = suite::playRun(run, target, settings).at(0);
    EXPECT_EQ(result.judgedVerdict(), cell.verdict) << result.evidence << "\n" << result.proof << result.notes;
    EXPECT_TRUE(result.asExpected()) << result.whyNot;
    EXPECT_TRUE(std::regex_search(result.proof, std::regex(cell.proof))) << result.proof;
    std::vector<std::string> labels;
    for (const auto& mark : result.marks) labels.push_back(mark.label);
    EXPECT_EQ(labels, cell.marks);
  }
  // The commands and what they printed are kept with the run, as its evidence.
  const std::string log = suite::readFileText(results.path() + "/kill-restart-follower/" +
                                              "replication_check--nemesis-kill-restart-follower/follower.commands.log");
  EXPECT_TRUE(std::regex_search(log, std::regex("\\] kill: ssh .*\n\\[[0-9:.]+\\] status 0\n"))) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex("\\] status: ssh .*\ngone\n\\[[0-9:.]+\\] status 0\n"))) << log;

  // What the commands cannot prove, or the target gives no command for: SKIPPED, with the reason.
  const std::pair<std::pair<const char*, const char*>, std::string> skipped[] = {
      {{"mixed_rw_check", "slow-disk"},
       "slow-disk needs the server's data folder on lossyfs under the runner, on this machine: a server on another "
       "host, controlled through its target's commands, cannot be cut off from power (nor its syncs failed or "
       "slowed) with proof"},
      {{"mixed_rw_check", "packet-loss-clients-to-end=30"},
       "packet-loss-clients-to-end=30 is not played through a target's control commands: of the network faults only "
       "a cut is (cut, heal and linkStatus), proven by the link status its commands print"},
      {{"replication_check", "disk-full-follower"},
       "disk-full-follower needs the target's control commands fillDisk freeDisk diskStatus; it gives none for "
       "fillDisk, freeDisk, diskStatus"},
      {{"replication_check", "cut-replication"},
       "cut-replication aims at the replication link between the target's hosts, which its cut command does not "
       "single out from the clients' link"},
  };
  for (const auto& [cell, why] : skipped) {
    const suite::Run run{.table = suite::Table::kNemesis, .scenario = suite::findScenario(cell.first),
                         .cell = &cellNamed(cell.first, cell.second), .resultsDir = results.path() + "/skipped"};
    EXPECT_EQ(suite::playRun(run, target, settings).at(0).whySkipped(), why);
  }

  // A status command that never shows the server stopped: the pause is not proven, and no verdict counts.
  suite::Target blind = target;
  blind.control->actions["status"] = {"/bin/echo", "running", "1"};
  const suite::Run pause{.table = suite::Table::kNemesis, .scenario = suite::findScenario("mixed_rw_check"),
                         .cell = &cellNamed("mixed_rw_check", "pause"), .resultsDir = results.path() + "/blind"};
  const suite::Result unproven = suite::playRun(pause, blind, settings).at(0);
  EXPECT_TRUE(unproven.notExercised()) << unproven.judgedVerdict();
  EXPECT_EQ(unproven.whyNotExercised(),
            "the status command did not show the server stopped after the pause: \"running 1\"");

  // Nothing left on the second host: no server, no rule; then, the host ended, no sshd either.
  for (const char* name : {"db-a", "db-b"}) EXPECT_EQ(statusOn(host, hostDir.path(), name), "gone\n") << name;
  EXPECT_EQ(suite::run({"nft", "list", "ruleset"}, std::chrono::seconds(10)).out.find("tarnwick"), std::string::npos);
  host.stop();
  EXPECT_EQ(processesNaming(hostDir.path()), "");
}

}  // namespace
