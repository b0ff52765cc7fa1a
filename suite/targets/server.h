// One server process started from a plan: its command line, how to know it is
// ready, the set-up commands run once it is, how to restart it on the same
// data and how to stop it. Topologies of servers are planned from a target
// (topology.h); refserver's own tests build plans through RefServer.
//
// Every process of a server lives in a group of its own (server_group.h):
// what its start command forks is paused, killed and stopped with it, and
// readiness accepts a listener anywhere in the group.
//
// Ownership: a Server owns its process and its group; the destructor stops
// both. Not thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "process.h"
#include "server_control.h"
#include "server_group.h"
#include "target.h"

namespace suite {

// Another process listens on a port a server needs, or answers in place of
// the server started: nothing measured through that port would be the
// server's. Not a std::runtime_error, so that no caller mistakes it for a
// server that merely failed to start: the runner stops and gives no verdict.
struct PortTaken : std::exception {
  explicit PortTaken(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

struct ServerPlan {
  std::string name = "server";         // stem of its log files: NAME.out, NAME.err
  std::string logDir;                  // where the logs go
  int port = 0;                        // 0: not known in advance (readiness by output line only)
  std::string dataDir;                 // its data folder, created before each start ("" when the plan names none)
  Template start;                      // expanded argv
  Template restart;                    // on the same data; empty: start
  std::vector<Template> setup;         // run after every start and restart, once ready
  Readiness ready;                     // command expanded
  int stopSignal = 15;
  std::string user;                    // the account it runs as ("" : the runner's); see topology.h
  // A server under the target's control commands: its expanded commands by
  // action ("stop", "status", "pause", ...; start and restart above), each
  // bounded by controlTimeoutSeconds. Empty for a server the runner starts.
  std::map<std::string, Template> control;
  int controlTimeoutSeconds = 60;
};

// Whether a server is ready by `ready`'s command or tcp test now (a line of
// output is for the process's own output to say).
bool readyByPortOrCommand(const Readiness& ready, int port);

class Server final : public ServerControl {
 public:
  explicit Server(ServerPlan plan) : plan_(std::move(plan)) {}
  ~Server() override { stop(); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts the process, waits until it is ready and runs the set-up commands;
  // throws std::runtime_error with the server's own error output when it is
  // not ready in time or a set-up command fails. With a known port, throws
  // PortTaken when another process listens on it before the start, or
  // listens there in place of the started process (or its descendants) once
  // it is ready.
  void accept(ServerVisitor& visitor) override { visitor.visit(*this); }
  void start() override { launch(plan_.start); }
  void restart() override { launch(plan_.restart.empty() ? plan_.start : plan_.restart); }
  // The stop signal to the started process, then to whatever of its group
  // outlived it, then SIGKILL to the group after a grace period; the exit
  // status of the started process.
  int stop() override;
  // SIGKILL to every process of the group, and wait: true when the group was
  // seen empty and the started process reaped.
  bool kill9();
  // The group of its processes (null before the first start).
  ServerGroup* group() { return group_.get(); }
  bool running() { return process_ && process_->running(); }
  // The exit status once its process has ended (128 + signal when killed);
  // nothing while it runs or before it was started.
  std::optional<int> ended() override { return process_ ? process_->exitStatus() : std::nullopt; }
  pid_t pid() const { return process_ ? process_->pid() : -1; }
  // With readiness by output line: the rest of that line ("127.0.0.1:9005").
  const std::string& readyText() const { return readyText_; }
  // Peak resident memory of the last stopped process, in KB.
  long maxRssKb() const { return lastMaxRssKb_; }
  const ServerPlan& plan() const override { return plan_; }
  // The start command and set-up commands as one would type them.
  std::string commandLine() const override;
  std::string errorLog() const;
  // The last line of its logs that reads as an error ("cannot listen on ..."),
  // else the last line of its error log; "" when it printed nothing.
  std::string lastErrorLine() const override;
  // Its process and every process of its group.
  std::vector<pid_t> localPids() override;

 private:
  void launch(const Template& argv);
  // Ends every process of the group: `signalNumber` first, SIGKILL after `grace`.
  std::optional<int> endGroup(int signalNumber, std::chrono::milliseconds grace);
  std::string logStem() const { return plan_.logDir + "/" + plan_.name; }

  ServerPlan plan_;
  std::unique_ptr<ServerGroup> group_;  // declared before the process: outlives it
  std::unique_ptr<Process> process_;
  std::string readyText_;
  long lastMaxRssKb_ = 0;
};

// Whether something accepts a TCP connection on 127.0.0.1:port.
bool portAnswers(int port);

// Makes `folder` the user's own, and checks that the user can reach it;
// throws std::runtime_error saying which folder above it is in the way.
void giveFolderTo(const std::string& user, const std::string& folder);

// argv as a shell line, quoting what needs it (for reports; nothing runs it).
std::string shellLine(const std::vector<std::string>& argv);

}  // namespace suite
