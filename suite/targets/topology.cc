// Planning servers from a target's templates.
#include "topology.h"

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "commanded_server.h"

namespace suite {

namespace {

// Turns a target's command templates into ServerPlans and starts servers from them. startTopology
// plans the first server, lets the caller adjust the plan, starts it, and only then does the same
// for a follower. planServer works on copies of the target's templates: it merges the role's
// changes, then the caller's, and fills in the placeholders last. Targets with control commands
// leave planning early, without the switch to another user, and makeServer gives them a
// CommandedServer instead of a Server.
void apply(const ServerChanges& changes, Template* command, std::vector<Template>* setup) {
  // A replacement start command drops whatever was merged into the command before; extra arguments
  // and setup commands add up.
  if (changes.start) *command = *changes.start;
  command->insert(command->end(), changes.extraArgs.begin(), changes.extraArgs.end());
  setup->insert(setup->end(), changes.setup.begin(), changes.setup.end());
}

// `command` run as `user` (setpriv execs it: the pid stays the server's). The
// change of user clears the death signal the runner set: setpriv sets it again.
Template asUser(const std::string& user, const Template& command) {
  // An empty command means there is none, as with a missing restart; wrapping it would produce a
  // setpriv call with nothing to run.
  if (command.empty()) return command;
  const passwd* account = getpwnam(user.c_str());
  if (!account) throw std::runtime_error("there is no user '" + user + "' to run the server as");
  Template wrapped = {"/usr/bin/setpriv", "--reuid=" + std::to_string(account->pw_uid),
                      "--regid=" + std::to_string(account->pw_gid), "--init-groups", "--pdeathsig", "KILL",
                      "--"};
  // The "--" before this point keeps setpriv from reading the command's own flags as its options.
  wrapped.insert(wrapped.end(), command.begin(), command.end());
  return wrapped;
}

}  // namespace

ServerPlan planServer(const Target& target, Role role, const ServerOptions& options) {
  if (target.external) throw std::logic_error("servers of the external target are started by hand");
  Placeholders values = folderPlaceholders(target);
  values["port"] = std::to_string(options.port);
  // Absolute: a server that changes its working folder first (redis-server --dir)
  // would otherwise read every later relative path from there.
  values["dataDir"] = std::filesystem::absolute(options.folder + "/" + options.name + "-data").string();
  values["capMb"] = std::to_string(options.capMb);
  // Widened before multiplying: 2048 MB is 2147483648 bytes, one more than a 32-bit int holds.
  values["capBytes"] = std::to_string(static_cast<int64_t>(options.capMb) * 1024 * 1024);
  values["leaderPort"] = std::to_string(options.leaderPort);
  values["leaderHost"] = options.leaderHost;
  values["host"] = "127.0.0.1";
  values["name"] = options.name;
  if (target.control) {
    // The server on 9005 is the first the target's control names, the follower the second.
    const size_t index = role == Role::kFollower ? 1 : 0;
    // With one server listed, index 1 for the follower is refused here instead of being read past
    // the end.
    if (index >= target.control->servers.size()) {
      throw std::runtime_error("the target's control.servers names no server for the " + options.name + " on " +
                               std::to_string(options.port));
    }
    values["host"] = target.control->servers[index].host;
    values["name"] = target.control->servers[index].name;
  }

  const ServerChanges& roleChanges =
      role == Role::kPinned ? target.pinned : role == Role::kFollower ? target.follower : target.single;
  Template start = target.start;
  Template restart = target.restart.value_or(Template{});
  std::vector<Template> setup;
  // Role first, caller second: a start command in options.changes therefore also replaces the
  // role's extra arguments, while setup commands of both run in this order.
  apply(roleChanges, &start, &setup);
  apply(options.changes, &start, &setup);
  if (!restart.empty()) {
    restart.insert(restart.end(), roleChanges.extraArgs.begin(), roleChanges.extraArgs.end());
    restart.insert(restart.end(), options.changes.extraArgs.begin(), options.changes.extraArgs.end());
  }

  ServerPlan plan;
  plan.name = options.name;
  plan.logDir = options.folder;
  plan.port = options.port;
  plan.dataDir = values["dataDir"];
  // Expanded after merging, so placeholders inside the changes are filled in too.
  plan.start = expand(start, values);
  plan.restart = expand(restart, values);
  for (const auto& command : setup) plan.setup.push_back(expand(command, values));
  plan.ready = target.ready;
  plan.ready.command = expand(target.ready.command, values);
  plan.stopSignal = target.stopSignal;
  if (target.control) {
    for (const auto& [action, command] : target.control->actions) plan.control[action] = expand(command, values);
    plan.controlTimeoutSeconds = target.control->timeoutSeconds;
    return plan;  // runs on its host, as that host's accounts have it
  }
  // Only root can be another user; anyone else runs the server as themselves.
  if (!target.user.empty() && geteuid() == 0) {
    plan.user = target.user;
    // An empty restart stays empty through asUser. Setup and ready commands are not wrapped here.
    plan.start = asUser(target.user, plan.start);
    plan.restart = asUser(target.user, plan.restart);
  }
  return plan;
}

std::unique_ptr<ServerControl> makeServer(const Target& target, ServerPlan plan) {
  if (target.control) return std::make_unique<CommandedServer>(std::move(plan));
  return std::make_unique<Server>(std::move(plan));
}

std::vector<std::unique_ptr<ServerControl>> startTopology(const Target& target, Topology topology,
                                                          const TopologyOptions& options) {
  std::vector<std::unique_ptr<ServerControl>> servers;
  ServerOptions first;
  first.name = topology == Topology::kPair ? "leader" : "server";
  first.folder = options.folder;
  first.capMb = options.serverCapMb;
  first.changes = options.server;
  // The leader of a pair is planned as kSingle, so it gets the target's single changes.
  ServerPlan plan = planServer(target, topology == Topology::kPinned ? Role::kPinned : Role::kSingle, first);
  if (options.adjust) options.adjust(0, plan);
  servers.push_back(makeServer(target, std::move(plan)));
  servers.back()->start();
  if (topology == Topology::kPair) {
    ServerOptions second;
    second.name = "follower";
    second.folder = options.folder;
    second.port = kFollowerPort;
    second.capMb = options.followerCapMb;
    second.changes = options.follower;
    // leaderPort keeps its default of 9005, the port the first server was planned with.
    second.leaderHost = options.leaderHost;
    ServerPlan followerPlan = planServer(target, Role::kFollower, second);
    if (options.adjust) options.adjust(1, followerPlan);
    servers.push_back(makeServer(target, std::move(followerPlan)));
    // If this throws, the vector is unwound and the leader's control object is destroyed with it.
    servers.back()->start();
  }
  return servers;
}

}  // namespace suite
