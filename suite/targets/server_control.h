// One server as the runner and its nemeses act on it, whatever runs it: the
// seam between a server the runner started as its child on this machine
// (Server, server.h) and one on another host that the target's commands
// start, stop and control (CommandedServer, commanded_server.h). The player
// starts, watches and stops every server through this interface; a nemesis
// reaches the kind it acts on through ServerVisitor, so that each kind of
// server gets the actions that can be proven on it. Not thread-safe.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace suite {

struct ServerPlan;
class Server;
class CommandedServer;

class ServerVisitor {
 public:
  virtual ~ServerVisitor() = default;
  virtual void visit(Server& server) = 0;
  virtual void visit(CommandedServer& server) = 0;
};

class ServerControl {
 public:
  virtual ~ServerControl() = default;
  virtual void accept(ServerVisitor& visitor) = 0;

  virtual const ServerPlan& plan() const = 0;
  // Ready, with the set-up commands run; throws std::runtime_error when not
  // (PortTaken when another process holds its port).
  virtual void start() = 0;
  virtual void restart() = 0;  // on the same data
  virtual int stop() = 0;      // the status of its end
  // The exit status once it has ended on its own; nothing while it runs or
  // where the runner cannot watch it.
  virtual std::optional<int> ended() = 0;
  virtual std::string lastErrorLine() const = 0;
  // The start command and set-up commands as one would type them.
  virtual std::string commandLine() const = 0;
  // Its processes on this machine (none for a server on another host).
  virtual std::vector<pid_t> localPids() = 0;
};

}  // namespace suite
