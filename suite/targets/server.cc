// Starting a planned server and waiting until it is ready.
#include "server.h"

#include <arpa/inet.h>
#include <pwd.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "listeners.h"

namespace suite {

// Launches a planned server, waits until it is ready, checks that the listener on its port belongs
// to it, and ends it with all the processes of its group. launch() clears what the last start left
// before it forks, and runs the set-up commands only after readiness and port are settled.
// endGroup() is the shared way down for stop() and for a start that fails. RefServer turns its
// settings into a plan, runs it through Server, and takes its address from the text after the
// readiness line.
bool portAnswers(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  // Nothing is sent: the server sees a client that connects and leaves at once.
  close(fd);
  return ok;
}

// Changes the owner of the folder itself, not of what is in it. getpwnam returns storage that its
// next call may overwrite, so account must not be kept or used across threads.
void giveFolderTo(const std::string& user, const std::string& folder) {
  const passwd* account = getpwnam(user.c_str());
  if (!account) throw std::runtime_error("there is no user '" + user + "' to give " + folder + " to");
  if (::chown(folder.c_str(), account->pw_uid, account->pw_gid) != 0) {
    throw std::runtime_error("cannot give " + folder + " to " + user + ": " + std::strerror(errno));
  }
  // The server must reach its folder: every folder above it searchable by that user.
  namespace fs = std::filesystem;
  // Made absolute first, so that the walk reaches the root: for /srv/run/data it tests /srv/run,
  // /srv and /. The root is its own parent, hence the break below.
  for (fs::path above = fs::absolute(folder).parent_path(); !above.empty(); above = above.parent_path()) {
    struct stat st {};
    if (::stat(above.c_str(), &st) != 0) break;
    // On a folder the x bit is the right to pass through it. A folder of root:root with mode 0750
    // stops a user outside that group; 0751 lets the user through.
    const bool searchable = (st.st_mode & S_IXOTH) || (st.st_uid == account->pw_uid && (st.st_mode & S_IXUSR)) ||
                            (st.st_gid == account->pw_gid && (st.st_mode & S_IXGRP));
    if (!searchable) {
      throw std::runtime_error("the server runs as " + user + ", who cannot reach " + folder + ": " +
                               above.string() + " is not searchable for it (chmod o+x, or results elsewhere)");
    }
    if (above == above.root_path()) break;
  }
}

std::string shellLine(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& a : argv) {
    // Anything outside this list is quoted, so spaces, $ and * stay literal when the line is
    // pasted into a shell. An empty argument becomes '' and stays visible.
    const bool plain = !a.empty() && a.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                         "0123456789-_./:=,+@%") == std::string::npos;
    std::string quoted = a;
    if (!plain) {
      quoted = "'";
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added,
      // and a new one opened: it's becomes 'it'\''s'.
      for (char c : a) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
      quoted += "'";
    }
    line += (line.empty() ? "" : " ") + quoted;
  }
  return line;
}

std::string Server::commandLine() const {
  std::string line = shellLine(plan_.start);
  for (const auto& command : plan_.setup) line += "\n  then: " + shellLine(command);
  return line;
}

std::string Server::errorLog() const { return readFileText(logStem() + ".err"); }

// Gives the last line that looks like an error, searching stderr, then stdout, then the data
// folder's .log files as one text, so a match in a later source wins. Without a match it falls
// back to the last non-empty line of stderr.
std::string Server::lastErrorLine() const {
  auto lastMatching = [](const std::string& log, bool anyLine) {
    std::istringstream lines(log);
    std::string found;
    for (std::string line; std::getline(lines, line);) {
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
      if (line.empty()) continue;
      std::string lower = line;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      bool error = anyLine;
      // Parts of words, compared in lower case: "refus" finds both "Refused" and "refusing".
      for (const char* word : {"error", "cannot", "can't", "fatal", "failed", "panic", "abort", "denied", "refus",
                               "in use", "invalid"}) {
        error = error || lower.find(word) != std::string::npos;
      }
      if (error) found = line;
    }
    return found;
  };
  // An ended server's last lines may still be on their way from the pipes to
  // the files; processes it started may hold them open, so the wait is bounded.
  if (process_ && process_->exitStatus()) (void)process_->outputWritten(std::chrono::seconds(1));
  // A server may log to a file of its own in its data folder (redis --logfile).
  std::string logs = errorLog() + "\n" + readFileText(logStem() + ".out");
  std::error_code ec;
  if (!plan_.dataDir.empty()) {
    // With the error code, a data folder that cannot be opened counts as having no entries instead
    // of throwing.
    for (const auto& entry : std::filesystem::directory_iterator(plan_.dataDir, ec)) {
      if (entry.path().extension() == ".log") logs += "\n" + readFileText(entry.path().string());
    }
  }
  const std::string error = lastMatching(logs, false);
  return error.empty() ? lastMatching(errorLog(), true) : error;
}

void Server::launch(const Template& argv) {
  if (running()) throw std::runtime_error(plan_.name + " already running");
  std::filesystem::create_directories(plan_.logDir);
  if (!plan_.dataDir.empty()) {
    std::filesystem::create_directories(plan_.dataDir);
    if (!plan_.user.empty()) giveFolderTo(plan_.user, plan_.dataDir);
  }
  if (plan_.port > 0) {
    // Asked before the fork: once the server is starting, a stranger's answer on the port could
    // pass for readiness.
    if (const std::string who = whoListens(plan_.port); !who.empty()) {
      throw PortTaken("127.0.0.1:" + std::to_string(plan_.port) + ", where the " + plan_.name +
                      " must listen, is already held by " + who + ": stop it (or run the suite in namespaces of its "
                      "own, see the README) and run again");
    }
  }
  const std::string outPath = logStem() + ".out";
  // Earlier starts append to the same file: only what this start prints counts.
  const size_t skip = readFileText(outPath).size();
  // The group is made once and kept for later starts, so what the last start left behind can still
  // be found and killed here.
  if (!group_) group_ = makeServerGroup(plan_.name);
  if (!group_->killAll(std::chrono::seconds(10))) {
    throw std::runtime_error(plan_.name + ": processes of its last start outlive every SIGKILL (" +
                             pidList(group_->pids()) + ")");
  }
  Process::Options options{outPath, logStem() + ".err", false, ""};
  options.group = group_.get();
  // The new process is started before the old Process object is destroyed. That destructor joins
  // its pump thread, which can finish because the group was emptied above.
  process_ = std::make_unique<Process>(argv, options);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(plan_.ready.timeoutSeconds);
  // Ends the group before it reads the log: endGroup() waits for the output to be written, so the
  // message includes what the server printed on its way down.
  auto fail = [&](const std::string& why) {
    endGroup(SIGTERM, std::chrono::seconds(5));
    throw std::runtime_error(plan_.name + " did not start (" + shellLine(argv) + "): " + why + "\n" + errorLog());
  };
  for (;;) {
    if (!plan_.ready.outputLine.empty()) {
      const std::string out = readFileText(outPath);
      const size_t at = out.find(plan_.ready.outputLine, skip);
      if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
        const size_t from = at + plan_.ready.outputLine.size();
        readyText_ = out.substr(from, out.find('\n', at) - from);
        break;
      }
    } else if (readyByPortOrCommand(plan_.ready, plan_.port)) {
      break;
    }
    // Thrown without ending the group: process_ and group_ stay set, so a later stop() can still
    // bring the server down.
    if (interrupted()) throw Interrupted();
    // Tested after readiness, so a start command that brought its server up and then ended still
    // counts as a good start.
    if (!process_->running()) fail("it ended before it was ready");
    if (std::chrono::steady_clock::now() >= until) {
      fail("not ready after " + std::to_string(plan_.ready.timeoutSeconds) + " s");
    }
    // Reading a file is cheap, so it is repeated every 10 ms; a connection or a command is tried
    // only every 100 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(plan_.ready.outputLine.empty() ? 100 : 10));
  }
  // The group's pids are passed besides the started process, because a server whose parent has
  // ended is no longer that process's descendant.
  if (plan_.port > 0 && !listensFrom(process_->pid(), group_->pids(), plan_.port)) {
    const std::string who = whoListens(plan_.port);
    if (!who.empty()) {
      const pid_t started = process_->pid();
      endGroup(SIGTERM, std::chrono::seconds(5));
      throw PortTaken("127.0.0.1:" + std::to_string(plan_.port) + " answers, but the " + plan_.name +
                      " the runner started (pid " + std::to_string(started) + ") is not what listens there: " +
                      who + " is");
    }
    fail("it was reported ready but nothing listens on 127.0.0.1:" + std::to_string(plan_.port));
  }
  // The commands run in plan order, and the first failure ends the server. One killed at its 60 s
  // limit normally has status 137 and fails the start too.
  for (const auto& command : plan_.setup) {
    const RunResult r = run(command, std::chrono::seconds(60));
    if (r.status != 0) {
      fail("set-up command " + shellLine(command) + " ended with status " + std::to_string(r.status) + ": " +
           r.out + r.err);
    }
  }
}

// The started process may appear twice, by itself and through its group, so callers must bear
// duplicates.
std::vector<pid_t> Server::localPids() {
  std::vector<pid_t> pids;
  if (process_) pids.push_back(process_->pid());
  if (group_) {
    for (pid_t pid : group_->pids()) pids.push_back(pid);
  }
  return pids;
}

// The port test takes precedence over a command. With neither there is nothing to prove readiness
// by, and the answer stays false until launch() runs out of time.
bool readyByPortOrCommand(const Readiness& ready, int port) {
  if (ready.tcp) return portAnswers(port);
  if (ready.command.empty()) return false;
  const RunResult r = run(ready.command, std::chrono::seconds(10));
  return r.status == 0 && r.out.find(ready.expectOutput) != std::string::npos;
}

// Needs process_ and group_ set. The started process gets the signal alone first, then up to
// `grace` to end; if it ends and leaves others behind, they get the same signal and a grace of
// their own. If it does not end, the group goes straight to SIGKILL.
std::optional<int> Server::endGroup(int signalNumber, std::chrono::milliseconds grace) {
  using Clock = std::chrono::steady_clock;
  auto waitUntil = [](auto done, Clock::time_point until) {
    while (!done() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  process_->signal(signalNumber);
  waitUntil([&] { return !process_->running(); }, Clock::now() + grace);
  // A wrapper that did not exec may end and leave the server it started running.
  if (!process_->running() && !group_->empty()) {
    group_->signalAll(signalNumber);
    waitUntil([&] { return group_->empty(); }, Clock::now() + grace);
  }
  group_->killAll(std::chrono::seconds(10));
  // Only now: the output pipes stay open while any process of the group lives.
  return process_->wait(std::chrono::seconds(30), false);
}

// A second call finds process_ empty and returns 0 without signalling anything.
int Server::stop() {
  if (!process_) return 0;
  const std::optional<int> status = endGroup(plan_.stopSignal, std::chrono::seconds(5));
  // The peak memory lives in the Process, so it is copied out before the reset.
  lastMaxRssKb_ = process_->maxRssKb();
  process_.reset();
  return status.value_or(-1);
}

// The group is killed first, because wait() also joins the pump thread, which ends only when no
// process holds the pipes. True means both that the group is empty and that the child was reaped.
bool Server::kill9() {
  if (!process_) return true;
  const bool empty = group_->killAll(std::chrono::seconds(10));
  process_->signal(SIGKILL);
  const bool reaped = process_->wait(std::chrono::seconds(30), false).has_value();
  process_.reset();
  return empty && reaped;
}

RefServer::RefServer(ServerSettings settings) : settings_(std::move(settings)) {}
RefServer::~RefServer() { stop(); }

std::vector<std::string> RefServer::commandLine() const {
  // refserver's command line is written once, in targets/refserver.json; the
  // settings only fill its placeholders and add the flags a test asks for.
  if (settings_.listen.rfind("127.0.0.1:", 0) != 0) {
    throw std::invalid_argument("refserver listens on loopback only, not on " + settings_.listen);
  }
  const Target& target = defaultTarget();
  Placeholders values = folderPlaceholders(target);
  values["port"] = settings_.listen.substr(settings_.listen.rfind(':') + 1);
  values["dataDir"] = settings_.dataDir;
  values["capMb"] = std::to_string(settings_.memoryCapMb);
  std::vector<std::string> argv = expand(target.start, values);
  if (!settings_.config.empty()) argv.insert(argv.end(), {"--config", settings_.config});
  if (!settings_.follow.empty()) argv.insert(argv.end(), {"--follow", settings_.follow});
  if (!settings_.sync.empty()) argv.insert(argv.end(), {"--sync", settings_.sync});
  for (const auto& fault : settings_.faults) argv.insert(argv.end(), {"--fault", fault});
  return argv;
}

std::string RefServer::errorLog() const {
  return server_ ? server_->errorLog() : std::string();
}

void RefServer::start(std::chrono::milliseconds timeout) {
  if (running()) throw std::runtime_error("refserver already running");
  // The plan is built at the first start and kept, so a start after stop() or kill9() uses the
  // same command line, log files and time limit.
  if (!server_) {
    ServerPlan plan;
    plan.name = settings_.name;
    plan.logDir = settings_.logDir.empty() ? std::filesystem::path(settings_.dataDir).parent_path().string()
                                           : settings_.logDir;
    plan.start = commandLine();
    plan.ready.outputLine = "listening on ";
    // Rounded up to whole seconds, at least one: 1500 ms gives 2, and 0 ms gives 1 rather than a
    // limit that has already passed.
    plan.ready.timeoutSeconds = static_cast<int>(std::max<int64_t>(1, (timeout.count() + 999) / 1000));
    server_ = std::make_unique<Server>(std::move(plan));
  }
  server_->start();
  // The address is what the server printed itself, so it is known only after a successful start.
  address_ = server_->readyText();
}

// Before the first start there is no server_: stop() and maxRssKb() then give 0, pid() gives -1,
// and kill9() does nothing.
int RefServer::stop() { return server_ ? server_->stop() : 0; }
long RefServer::maxRssKb() const { return server_ ? server_->maxRssKb() : 0; }
void RefServer::kill9() {
  if (server_) server_->kill9();
}
bool RefServer::running() { return server_ && server_->running(); }
pid_t RefServer::pid() const { return server_ ? server_->pid() : -1; }

}  // namespace suite
