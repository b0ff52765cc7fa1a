// The servers a program expects, planned from a target: one server on 9005,
// the pinned set-up on 9005, or a leader on 9005 with a follower on 9006.
// The one way the runner, the end-to-end tests and the benchmark set them up.
//
// Values and free functions; the Servers returned own their processes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server.h"
#include "target.h"

namespace suite {

// The programs' fixed ports.
constexpr int kServerPort = 9005;
constexpr int kFollowerPort = 9006;

enum class Topology {
  kSingle,  // one server on 9005
  kPinned,  // one server on 9005 with the pinned set-up
  kPair,    // a leader on 9005 and its follower on 9006
};

enum class Role { kSingle, kPinned, kFollower };

struct ServerOptions {
  std::string name;         // stem of its logs and of its data folder NAME-data
  std::string folder;       // where both go
  int port = kServerPort;
  int capMb = 32;
  int leaderPort = kServerPort;
  std::string leaderHost = "127.0.0.1";  // {leaderHost}: the address the follower dials
  ServerChanges changes;    // a fault case's, on top of the role's
};

// The plan of one server of `role` under `target`.
ServerPlan planServer(const Target& target, Role role, const ServerOptions& options);

struct TopologyOptions {
  std::string folder;
  int serverCapMb = 32;
  int followerCapMb = 32;
  ServerChanges server;     // changes to the server on 9005
  ServerChanges follower;   // changes to the follower on 9006
  std::string leaderHost = "127.0.0.1";  // how the follower reaches the leader
  // Called with each server's place (0: the server on 9005) and plan before it starts.
  std::function<void(size_t, ServerPlan&)> adjust;
};

// The server of a plan: the runner's child, or where the target gives control
// commands, a server on another host controlled through them.
std::unique_ptr<ServerControl> makeServer(const Target& target, ServerPlan plan);

// Starts the servers of a topology (leader first); throws when one does not start.
std::vector<std::unique_ptr<ServerControl>> startTopology(const Target& target, Topology topology,
                                                          const TopologyOptions& options);


}  // namespace suite
