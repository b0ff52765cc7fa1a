// A target: the description of a server the suite judges, read from
// targets/NAME.json. The runner knows scenarios; a target knows servers: how
// to start one with a memory cap in a data folder, the pinned set-up, a
// follower of a leader, when a server is ready, how to restart it on the same
// data and stop it, which client library folders the programs load, and its
// fault cases (configurations under which a program must reach a verdict).
//
// Commands are templates, one JSON string per argument. Placeholders such as
// {port} are replaced inside an argument and never split it, and a replaced
// value is never scanned again, so a path with spaces or shell characters
// stays one argument and cannot change the command. No shell is involved.
//
// Values only; loading throws TargetError. Thread-compatible.
#pragma once

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace suite {

using Template = std::vector<std::string>;   // argv, one element per argument
using Placeholders = std::map<std::string, std::string>;

// The placeholders a template may use.
//   {bin} {libDir} {shareDir}                  the programs, the client library folders (client/rev1,
//                                              backends/redis/rev1, ...) and targets/ and configs/, in the
//                                              build tree or the installation the runner belongs to
//   {targetDir}                                the folder of the target file
//   {buildDir} {sourceDir}                     the build folder and the checkout; installed, the same as
//                                              {libDir} and {shareDir}, so target files that use them still work
//   {port} {dataDir} {capMb} {capBytes}        the server being started
//   {leaderHost} {leaderPort}                  the leader a follower follows: its host is
//                                              127.0.0.1, or in a run with network faults
//                                              the follower's own way to it, 127.0.0.2
//   {host} {name}                              a server under the target's control commands:
//                                              the host it runs on and its name there
// Each may also be written {sh:NAME}: the value quoted for a POSIX shell, for
// an argument that a shell reads as part of a line (ssh's remote command).
const std::vector<std::string>& placeholderNames();

// Replaces each {name} (and {sh:name}, quoted) of `placeholders` in one pass;
// braces around anything else are kept as they are.
std::string expand(const std::string& element, const Placeholders& placeholders);
Template expand(const Template& command, const Placeholders& placeholders);

// Changes to how one server is started: a replacement start command, extra
// arguments appended to it, commands run once it is ready, and (for one
// program's configuration only) a memory cap in place of the program's own,
// in full and in quick runs.
struct ServerChanges {
  std::optional<Template> start;
  Template extraArgs;
  std::vector<Template> setup;
  std::optional<int> capMb;
  std::optional<int> quickCapMb;
};

// When a started server is ready: a line of its standard output containing
// `outputLine`, or `command` succeeding (and printing `expectOutput`, if
// given), or its port accepting a connection.
struct Readiness {
  std::string outputLine;
  Template command;
  std::string expectOutput;
  bool tcp = false;
  int timeoutSeconds = 20;
};

// What a program's run must give: any failing verdict of the program
// ("caught"), one of the listed verdict words, or (neither) its passing verdict.
struct Expectation {
  bool caught = false;
  std::vector<std::string> verdicts;
};

// A configuration under which one program runs, with the outcome expected
// from it and why: a fault case, or the program's healthy configuration
// (name empty). Its changes apply to the target's plain server and follower,
// never on top of another configuration.
// The target's own expectation of one nemesis cell (a program and the
// nemesis by its name, "kill-restart-leader"), in place of the table's: for a
// server that, soundly configured, gives another verdict under that nemesis
// or gives the table's for a reason of its own.
struct NemesisExpectation {
  std::string program;
  std::string nemesis;
  std::string reason;
  Expectation expect;
};

struct Configuration {
  std::string program;
  std::string name;
  std::string reason;
  ServerChanges server;    // the server on 9005: the single server, or the leader of a pair
  ServerChanges follower;  // the follower on 9006
  Expectation expect;
  // Its expectation under a nemesis cell of its row ("underNemeses" in the
  // file: the crash pair's configurations under a power cut), where that
  // differs from, or says more than, its own.
  std::vector<NemesisExpectation> underNemeses;
};

// One server of a target controlled through commands: the host it runs on and
// its name there (a container's, a pod's, a service's), for {host} and {name}.
struct ControlledServer {
  std::string host;
  std::string name;
};

// The control actions a target may give commands for, besides start and
// restart (which fill Target::start and Target::restart).
const std::vector<std::string>& controlActionNames();

// Servers on other hosts, started, stopped and put under nemeses through
// commands the target gives (the "control" field) instead of as the runner's
// children. Each command ends by itself; what it prints is kept as evidence.
struct ServerCommands {
  // [0]: the server the programs reach on 9005 (single, pinned, leader);
  // [1]: the follower they reach on 9006.
  std::vector<ControlledServer> servers;
  std::map<std::string, Template> actions;  // by controlActionNames(): "stop", "status", "pause", ...
  int timeoutSeconds = 60;                  // for each command
};

struct Target {
  std::string name;
  std::string file;         // where it was read from ("" for the built-in external target)
  std::string description;
  bool external = false;    // servers started by hand: nothing to start, kill or restart
  // Servers on other hosts controlled through commands; `start` and `restart`
  // are then the commands that start one (and end once it is started).
  std::optional<ServerCommands> control;
  std::vector<std::string> clientLibraryDirs;  // templates; put first in LD_LIBRARY_PATH
  Template start;                 // a single server (and the leader of a pair)
  std::optional<Template> restart;  // on the same data after a SIGKILL; default: the start command
  Readiness ready;
  int stopSignal = 15;
  // The account the servers run as when the runner is root ("": the runner's
  // own); the runner makes their data folders that account's. For a server
  // that refuses to run as root.
  std::string user;
  ServerChanges single;           // the single server and the leader (usually nothing)
  ServerChanges pinned;           // the pinned set-up
  ServerChanges follower;         // a follower of the leader on {leaderPort}
  std::vector<Configuration> faultCases;
  std::vector<Configuration> healthyConfigurations;  // at most one per program; programs without one run on the plain servers
  std::vector<NemesisExpectation> nemeses;  // at most one per cell; the other cells expect what the table says
};

// `value` quoted for a POSIX shell: one word whatever it holds.
std::string shellQuoted(const std::string& value);

// A malformed target file; the message names the file and the field.
struct TargetError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

Target loadTarget(const std::string& path);

// "external", a name of a file in the targets/ folder of shareDir(), or a path to a .json file.
Target findTarget(const std::string& nameOrPath);
// targets/refserver.json of this checkout, read once.
const Target& defaultTarget();

// {bin}, {libDir}, {shareDir}, {buildDir}, {sourceDir} and {targetDir} for this target.
Placeholders folderPlaceholders(const Target& target);

// Throws TargetError naming the first client library folder that does not
// exist: the loader would otherwise fall back silently to another library.
void checkClientLibraryDirs(const Target& target);

// Why this machine cannot run the target's servers and programs, or "": its
// start or readiness command is not installed, or a library folder is missing.
std::string whyTargetCannotRun(const Target& target);

// The target's client library folders, expanded, ':'-joined in front of
// `current`; in a build against a server maker's library, that library's
// folder instead: the programs were built for it, and a folder of the target
// in LD_LIBRARY_PATH would beat their RUNPATH.
std::string libraryPath(const Target& target, const std::string& current);

// The folder of the server maker's client library this build links
// (TARNWICK_CLIENT_LIBRARY_DIR), or "" for a build against ours.
std::string makerClientDir();

}  // namespace suite
