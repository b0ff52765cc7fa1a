// Every process of one server: the process the runner started and all that
// it forks (a postmaster's backends, the server behind a wrapper script that
// stays its parent). A pause stops the whole group, a kill leaves none of it,
// and a stop ends what outlived the started process.
//
// Three kinds, the first the machine allows:
//   cgroup v2     a cgroup of its own in the unified hierarchy: frozen with
//                 cgroup.freeze (proven by cgroup.events), killed with
//                 cgroup.kill; no process can leave it.
//   cgroup v1     a cgroup of its own in the freezer hierarchy: frozen with
//                 freezer.state; killed one pid at a time while frozen, so
//                 that nothing forks in between.
//   process group a process group of its own (setpgid): the fallback without
//                 root or cgroups. A process that starts a session or group of
//                 its own (a postmaster's backends do) leaves it unseen, and
//                 every proof says so.
//
// The child joins its group between fork and exec (joinChild), so that
// nothing it forks can be missed. Not thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace suite {

class ServerGroup {
 public:
  virtual ~ServerGroup() = default;

  // Called in the forked child before exec: async-signal-safe calls only.
  virtual void joinChild() const = 0;
  // Called in the parent once the child is forked (the process group's id).
  virtual void started(pid_t pid) { (void)pid; }

  // "cgroup v2 /sys/fs/cgroup/unified/tarnwick-1234/leader-1".
  virtual std::string description() const = 0;
  // The processes of the group now (for the process group: those still in it).
  virtual std::vector<pid_t> pids() const = 0;

  // Stops every process; true once the kernel (or every process's state)
  // shows them all stopped. `proof` says what was seen, either way.
  virtual bool freeze(std::string* proof) = 0;
  virtual bool thaw(std::string* proof) = 0;
  // SIGKILL to every process, repeated until the group is empty or `timeout`
  // passes; true when it was seen empty.
  virtual bool killAll(std::chrono::milliseconds timeout) = 0;
  // Sends `signalNumber` to every process of the group.
  virtual void signalAll(int signalNumber) = 0;

  bool empty() const { return pids().empty(); }
};

// A group named `name` (its folder, made unique) for one server: a cgroup
// where the machine lets the runner make one, else a process group.
std::unique_ptr<ServerGroup> makeServerGroup(const std::string& name);

// The kind makeServerGroup would give here, in words ("cgroup v2 at
// /sys/fs/cgroup/unified"; without a cgroup, why not).
std::string serverGroupKind();

// Removes the cgroups (and kills their processes) that a runner which no
// longer exists left behind; returns how many, for a note.
int removeLeftoverServerGroups();

// "3 processes: 101, 102, 107" (at most a few pids named).
std::string pidList(const std::vector<pid_t>& pids);

}  // namespace suite
