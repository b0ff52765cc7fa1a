// A server on another host (or in a container, or a pod) that the runner does
// not start as its child: the commands its target gives (the "control" field
// of a target file, see docs/targets.md) start, stop and restart it, and put
// it under nemeses, each command ending by itself. The programs reach it on
// 127.0.0.1 at the plan's port, through whatever forward the target sets up.
//
// Every command that runs is logged with what it printed and its status in
// NAME.commands.log beside the run's other logs: the evidence a proof was
// read from. A status command tells the nemeses what state the server is in
// (status()); what it must print is in docs/targets.md.
//
// Owns nothing but its log: the destructor runs the stop command once it was
// started. Not thread-safe.
#pragma once

#include <string>
#include <vector>

#include "server.h"

namespace suite {

class CommandedServer final : public ServerControl {
 public:
  explicit CommandedServer(ServerPlan plan) : plan_(std::move(plan)) {}
  ~CommandedServer() override { stop(); }
  CommandedServer(const CommandedServer&) = delete;
  CommandedServer& operator=(const CommandedServer&) = delete;

  void accept(ServerVisitor& visitor) override { visitor.visit(*this); }
  const ServerPlan& plan() const override { return plan_; }
  // The start command, then the target's readiness test (its port, or its
  // command) within its time, then the set-up commands.
  void start() override { launch(plan_.start, "start"); }
  void restart() override {
    launch(plan_.restart.empty() ? plan_.start : plan_.restart, plan_.restart.empty() ? "start" : "restart");
  }
  // The stop command, once per start; its status.
  int stop() override;
  // A server on another host is not watched between commands.
  std::optional<int> ended() override { return std::nullopt; }
  std::string lastErrorLine() const override { return lastError_; }
  std::string commandLine() const override;
  std::vector<pid_t> localPids() override { return {}; }

  // Runs the command for `action`, also while the runner is being
  // interrupted (what undoes a nemesis must still reach the host); logged.
  // Throws std::logic_error where the target gives none (whyNemesisUnavailable
  // says which commands a nemesis needs before one is played).
  RunResult command(const std::string& action);

  // What the status command says: the first word of its first line is
  // "running", "stopped" or "gone", the second (where running or stopped)
  // what tells this process from the next one (a pid, a container's id).
  struct Status {
    std::string state;     // one of the three, or "" when the output says none of them
    std::string identity;  // "" when not given
    std::string said;      // the first line as printed, or why there is none
  };
  Status status();

  // The file every command's output goes to.
  std::string logPath() const { return plan_.logDir + "/" + plan_.name + ".commands.log"; }

 private:
  void launch(const Template& argv, const std::string& what);
  RunResult execute(const std::string& what, const Template& argv, bool evenWhenInterrupted);

  ServerPlan plan_;
  bool started_ = false;
  std::string lastError_;
};

// The first line of `text` (without its end), or "".
std::string firstLineOf(const std::string& text);

}  // namespace suite
