// Server groups: a cgroup of the server's own (v2, else the v1 freezer), else
// a process group.
#include "server_group.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "process.h"

namespace suite {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Names both the runner's own folder and the start-up probe; removeLeftoverServerGroups recognises
// what a dead runner left only by this prefix, so folders made under a different one would stay
// behind.
const char* const kParentPrefix = "tarnwick-";

// A zombie keeps its /proc entry and its process group until it is reaped, yet can run nothing.
// Counting it as alive would keep the kill loops below waiting for their whole timeout.
bool alive(pid_t pid) {
  const char state = processState(pid);
  return state != 0 && state != 'Z' && state != 'X';
}

std::vector<pid_t> livePids(std::vector<pid_t> pids) {
  pids.erase(std::remove_if(pids.begin(), pids.end(), [](pid_t p) { return !alive(p); }), pids.end());
  return pids;
}

std::vector<pid_t> readPids(const std::string& file) {
  std::ifstream in(file);
  std::vector<pid_t> pids;
  for (long pid; in >> pid;) pids.push_back(static_cast<pid_t>(pid));
  return pids;
}

// Opens without O_CREAT, so a control file the kernel does not provide gives false. emptyCgroup
// relies on this to notice that cgroup.kill is absent.
bool writeText(const std::string& file, const std::string& text) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Polls `condition` every millisecond until it holds or `timeout` passes.
template <typename Condition>
bool waitFor(Condition condition, std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  for (;;) {
    // Tested before the deadline, so even a zero timeout makes one attempt. The condition may act
    // as well as look: the kill loops send their signals from inside it, once per poll.
    if (condition()) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Where a cgroup hierarchy is mounted and where this process sits in it.
struct Hierarchy {
  bool v2 = false;
  std::string root;  // mount point + this process's own cgroup path
};

// The mount point of the first cgroup2 file system, or of the v1 hierarchy
// holding `controller`, from /proc/self/mountinfo.
std::string mountPoint(bool v2, const std::string& controller) {
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    // The number of optional fields before the " - " separator varies, so the line is split there
    // and each half is read by position. In "30 23 0:26 / /mnt/fz rw shared:9 - cgroup cgroup
    // rw,freezer" the fifth field gives "/mnt/fz" and the last gives the options.
    const size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream before(line.substr(0, dash)), after(line.substr(dash + 3));
    std::string id, parent, device, root, point, type, source, superOptions;
    before >> id >> parent >> device >> root >> point;
    after >> type >> source >> superOptions;
    if (v2 && type == "cgroup2") return point;
    if (!v2 && type == "cgroup") {
      std::istringstream options(superOptions);
      for (std::string option; std::getline(options, option, ',');) {
        if (option == controller) return point;
      }
    }
  }
  return "";
}

// This process's cgroup path in the v2 hierarchy ("0::/path") or in the v1
// hierarchy of `controller` ("N:freezer:/path").
std::string ownCgroupPath(bool v2, const std::string& controller) {
  std::ifstream in("/proc/self/cgroup");
  for (std::string line; std::getline(in, line);) {
    // Only the first two colons separate fields, so a path may hold colons itself. "5:freezer:/a"
    // gives controllers "freezer" and path "/a"; "0::/a" gives empty controllers, which marks the
    // v2 entry.
    const size_t first = line.find(':');
    const size_t second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (v2 && line.compare(0, first, "0") == 0 && controllers.empty()) return path;
    if (!v2) {
      std::istringstream names(controllers);
      for (std::string name; std::getline(names, name, ',');) {
        if (name == controller) return path;
      }
    }
  }
  return "";
}

// The hierarchies this machine offers the runner, best first: a v2 hierarchy
// with cgroup.freeze, then the v1 freezer. Decided once.
const std::vector<Hierarchy>& hierarchies() {
  // The probing runs on the first call only; later calls return the same list, so a cgroup file
  // system mounted afterwards is not noticed.
  static const std::vector<Hierarchy> found = [] {
    std::vector<Hierarchy> list;
    if (::geteuid() != 0) return list;  // only root may make cgroups here
    for (bool v2 : {true, false}) {
      const std::string point = mountPoint(v2, "freezer");
      const std::string own = ownCgroupPath(v2, "freezer");
      if (point.empty() || own.empty()) continue;
      // The leading slash is dropped because joining an absolute path would replace the mount
      // point instead of extending it. An own path of "/" leaves the mount point with a trailing
      // slash, which the loop below strips.
      std::string root = (fs::path(point) / own.substr(1)).lexically_normal().string();
      while (root.size() > 1 && root.back() == '/') root.pop_back();
      std::error_code ec;
      // A cgroup whose processes must stay in leaves takes no group beside them; try one.
      const std::string probe = root + "/" + kParentPrefix + "probe-" + std::to_string(::getpid());
      // create_directory also returns false, with no error set, when the folder already exists;
      // only a real error rules the hierarchy out.
      if (!fs::create_directory(probe, ec) && ec) continue;
      // The kernel fills a new cgroup with its control files at once, so the presence of this one
      // shows whether groups made here can be frozen.
      const bool usable = fs::exists(probe + (v2 ? "/cgroup.freeze" : "/freezer.state"), ec);
      ::rmdir(probe.c_str());
      if (usable) list.push_back({v2, root});
    }
    return list;
  }();
  return found;
}

// SIGKILL to every process of the cgroup at `folder`, repeated until it is
// empty or `timeout` passes. v2 kills with cgroup.kill where the kernel has
// it; otherwise the group is frozen first, so that nothing forks between the
// reading and the kills (a v1-frozen process dies of SIGKILL only once thawed).
bool emptyCgroup(const std::string& folder, bool v2, std::chrono::milliseconds timeout) {
  const std::string procs = folder + "/cgroup.procs";
  const std::string state = folder + (v2 ? "/cgroup.freeze" : "/freezer.state");
  return waitFor(
      [&] {
        // Success is reported only from a fresh reading that finds nobody alive. Each pass that
        // kills returns false, because the processes may take a moment to die and the next poll
        // has to confirm it.
        if (livePids(readPids(procs)).empty()) return true;
        if (v2 && writeText(folder + "/cgroup.kill", "1")) return false;
        writeText(state, v2 ? "1" : "FROZEN");
        // The pids are read again after the freeze is written: the list read above may lack a
        // process forked since.
        for (pid_t pid : readPids(procs)) ::kill(pid, SIGKILL);
        writeText(state, v2 ? "0" : "THAWED");
        return false;
      },
      timeout);
}

// The pid in the folder name, as in "tarnwick-1234", tells a later runner whose groups these are
// and whether that owner still exists.
std::string parentFolder(const Hierarchy& h) {
  return h.root + "/" + kParentPrefix + std::to_string(::getpid());
}

// Membership is kept by the kernel in cgroup.procs and the child enters by itself, so started()
// keeps its empty default and no pid is stored here.
class CgroupGroup final : public ServerGroup {
 public:
  CgroupGroup(const Hierarchy& hierarchy, const std::string& name) : hierarchy_(hierarchy) {
    // Shared by all groups of this runner, so two servers both named "leader" get different
    // folders, such as leader-1 and leader-2.
    static std::atomic<int> counter{0};
    const std::string parent = parentFolder(hierarchy_);
    std::error_code ec;
    fs::create_directories(parent, ec);
    folder_ = parent + "/" + name + "-" + std::to_string(++counter);
    // An error from making the parent is not checked above because it surfaces here. A folder that
    // already exists also throws, so a group never shares one; makeServerGroup catches this and
    // tries the next kind.
    if (!fs::create_directory(folder_, ec)) {
      throw std::runtime_error("cannot make the cgroup " + folder_ + ": " + ec.message());
    }
    // Built before the fork, so that joinChild has no string to allocate in the child.
    procsFile_ = folder_ + "/cgroup.procs";
  }

  ~CgroupGroup() override {
    // The kernel refuses to remove a cgroup that still holds processes, so the kill has to come
    // before the rmdir calls. This can block for up to 10 seconds.
    killAll(std::chrono::seconds(10));
    ::rmdir(folder_.c_str());
    ::rmdir(fs::path(folder_).parent_path().c_str());  // the runner's folder, once its last group goes
  }

  void joinChild() const override {
    ::setpgid(0, 0);
    const int fd = ::open(procsFile_.c_str(), O_WRONLY | O_CLOEXEC);
    // Writing "0" to cgroup.procs moves the writing process itself. On failure the child exits
    // with 126 rather than going on to exec, since a server outside the group would be missed by
    // every freeze and kill; _exit avoids running the exit handlers copied from the runner.
    if (fd < 0 || ::write(fd, "0", 1) != 1) {
      static const char message[] = "cannot join the server's cgroup\n";
      (void)!::write(STDERR_FILENO, message, sizeof message - 1);
      ::_exit(126);
    }
    ::close(fd);
  }

  std::string description() const override {
    return std::string(hierarchy_.v2 ? "cgroup v2 " : "cgroup v1 freezer ") + folder_;
  }

  std::vector<pid_t> pids() const override { return livePids(readPids(procsFile_)); }

  bool freeze(std::string* proof) override {
    const std::vector<pid_t> before = pids();
    if (!writeText(stateFile(), hierarchy_.v2 ? "1" : "FROZEN")) {
      *proof = "could not write " + stateFile() + ": " + std::strerror(errno);
      return false;
    }
    // The write only asks for the freeze, and the kernel completes it later (v1 can read FREEZING
    // meanwhile), so the state is polled before anything is claimed.
    const bool frozen = waitFor([&] { return isFrozen(); }, std::chrono::seconds(5));
    *proof = "froze the " + description() + " (" + pidList(before) + "): " +
             (frozen ? std::string(hierarchy_.v2 ? "cgroup.events frozen 1" : "freezer.state FROZEN")
                     : "NOT FROZEN after 5 s (" + stateText() + ")");
    // Freezing a group with no processes stops nothing, so it counts as a failure even when the
    // kernel reports the state as frozen.
    return frozen && !before.empty();
  }

  bool thaw(std::string* proof) override {
    if (!writeText(stateFile(), hierarchy_.v2 ? "0" : "THAWED")) {
      *proof = "could not write " + stateFile() + ": " + std::strerror(errno);
      return false;
    }
    const bool thawed = waitFor([&] { return stateText() == (hierarchy_.v2 ? "frozen 0" : "THAWED"); },
                                std::chrono::seconds(5));
    *proof = std::string("thawed: ") + (thawed ? (hierarchy_.v2 ? "cgroup.events frozen 0" : "freezer.state THAWED")
                                               : "STILL FROZEN after 5 s (" + stateText() + ")");
    return thawed;
  }

  bool killAll(std::chrono::milliseconds timeout) override { return emptyCgroup(folder_, hierarchy_.v2, timeout); }

  void signalAll(int signalNumber) override {
    // Signals one reading of the group, once: a process forked after that reading gets nothing.
    // Only killAll repeats until the group is empty.
    for (pid_t pid : pids()) ::kill(pid, signalNumber);
  }

 private:
  // Where a state is requested. In v2 this file holds just the wish, and the state reached is read
  // from cgroup.events; in v1 the same file serves for both.
  std::string stateFile() const { return folder_ + (hierarchy_.v2 ? "/cgroup.freeze" : "/freezer.state"); }

  // v2: the "frozen" line of cgroup.events; v1: freezer.state.
  std::string stateText() const {
    std::ifstream in(folder_ + (hierarchy_.v2 ? "/cgroup.events" : "/freezer.state"));
    for (std::string line; std::getline(in, line);) {
      if (!hierarchy_.v2 || line.rfind("frozen ", 0) == 0) return line;
    }
    // Matches none of the states waited for, so freeze and thaw keep polling and then show this
    // word in their proof.
    return "unreadable";
  }

  bool isFrozen() const { return stateText() == (hierarchy_.v2 ? "frozen 1" : "FROZEN"); }

  const Hierarchy hierarchy_;
  std::string folder_;
  std::string procsFile_;
};

// The fallback: the child's own process group, followed through /proc.
class ProcessGroup final : public ServerGroup {
 public:
  ProcessGroup() = default;
  ~ProcessGroup() override { killAll(std::chrono::seconds(10)); }

  void joinChild() const override { ::setpgid(0, 0); }
  // joinChild's setpgid(0, 0) makes the child the leader of a new group whose id is its own pid,
  // so the pid can be kept as the group id.
  void started(pid_t pid) override { pgid_ = pid; }

  std::string description() const override {
    return "process group " + std::to_string(pgid_) + " (" + serverGroupKind() + ")";
  }

  std::vector<pid_t> pids() const override {
    std::vector<pid_t> found;
    // Before started() the id is -1, which is also what getpgid returns on failure; without this
    // check, a process that vanished during the scan would match.
    if (pgid_ <= 0) return found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = static_cast<pid_t>(std::stol(name));
      if (::getpgid(pid) == pgid_) found.push_back(pid);
    }
    return livePids(found);
  }

  bool freeze(std::string* proof) override {
    const std::vector<pid_t> before = pids();
    ::killpg(pgid_, SIGSTOP);
    const bool stopped = waitFor([&] { return allInState(true); }, std::chrono::seconds(5));
    *proof = "SIGSTOP to the " + description() + " (" + pidList(before) + "): " +
             (stopped ? "every one in state T" : "NOT ALL IN STATE T after 5 s");
    // allInState holds trivially for an empty group, so the processes seen beforehand decide
    // whether anything was really stopped.
    return stopped && !before.empty();
  }

  bool thaw(std::string* proof) override {
    ::killpg(pgid_, SIGCONT);
    const bool running = waitFor([&] { return allInState(false); }, std::chrono::seconds(5));
    *proof = std::string("SIGCONT: ") + (running ? "none left in state T" : "SOME STILL IN STATE T after 5 s");
    return running;
  }

  bool killAll(std::chrono::milliseconds timeout) override {
    if (pgid_ <= 0) return true;
    // The signal is sent again on each poll, which catches members forked around an earlier one.
    // SIGKILL also ends stopped processes, so a paused group needs no SIGCONT first.
    return waitFor(
        [&] {
          if (pids().empty()) return true;
          ::killpg(pgid_, SIGKILL);
          return false;
        },
        timeout);
  }

  void signalAll(int signalNumber) override {
    // killpg with 0 would signal the runner's own process group, hence the check that a child was
    // started.
    if (pgid_ > 0) ::killpg(pgid_, signalNumber);
  }

 private:
  bool allInState(bool stopped) const {
    for (pid_t pid : pids()) {
      const char state = processState(pid);
      // With `stopped` true, one member in state S fails the test; with it false, one in T or t
      // does. A member that ended since the listing reads as not stopped, so a freeze polls again
      // with a new list.
      if ((state == 'T' || state == 't') != stopped) return false;
    }
    return true;
  }

  pid_t pgid_ = -1;
};

}  // namespace

std::unique_ptr<ServerGroup> makeServerGroup(const std::string& name) {
  for (const Hierarchy& h : hierarchies()) {
    // A hierarchy that passed the probe can still refuse a folder later. Each refusal moves on to
    // the next, and the process group at the end needs no privileges, so a caller gets a group
    // either way.
    try {
      return std::make_unique<CgroupGroup>(h, name);
    } catch (const std::runtime_error&) {
      // The next hierarchy, or the process group.
    }
  }
  return std::make_unique<ProcessGroup>();
}

std::string serverGroupKind() {
  if (hierarchies().empty()) {
    return ::geteuid() == 0 ? "no cgroup hierarchy with a freezer here: processes that leave the group are not reached"
                            : "not root, so no cgroup: processes that leave the group are not reached";
  }
  const Hierarchy& h = hierarchies().front();
  return std::string(h.v2 ? "cgroup v2 at " : "cgroup v1 freezer at ") + h.root;
}

int removeLeftoverServerGroups() {
  int removed = 0;
  for (const Hierarchy& h : hierarchies()) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(h.root, ec)) {
      const std::string name = entry.path().filename().string();
      if (!entry.is_directory() || name.rfind(kParentPrefix, 0) != 0) continue;
      const std::string digits = name.substr(std::strlen(kParentPrefix));
      // Accepts "tarnwick-1234" but skips "tarnwick-probe-1234", whose remainder is not a plain
      // pid.
      if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t owner = static_cast<pid_t>(std::stol(digits));
      // Signal 0 tests for existence without sending anything. Only ESRCH shows that the owner is
      // gone; any other error leaves the folder alone, as does a pid now used by another process.
      if (owner == ::getpid() || ::kill(owner, 0) == 0 || errno != ESRCH) continue;
      for (const auto& group : fs::directory_iterator(entry.path(), ec)) {
        if (!group.is_directory()) continue;
        emptyCgroup(group.path().string(), h.v2, std::chrono::seconds(10));
        ::rmdir(group.path().c_str());
        // Counts server groups, not runner folders: one dead runner with three servers adds 3.
        ++removed;
      }
      ::rmdir(entry.path().c_str());
    }
  }
  return removed;
}

std::string pidList(const std::vector<pid_t>& pids) {
  std::string text = std::to_string(pids.size()) + (pids.size() == 1 ? " process" : " processes");
  // At most six pids are named: eight give "8 processes: " with six pids and then ", ...", while
  // an empty list gives just "0 processes".
  for (size_t i = 0; i < pids.size() && i < 6; ++i) text += (i == 0 ? ": " : ", ") + std::to_string(pids[i]);
  if (pids.size() > 6) text += ", ...";
  return text;
}

}  // namespace suite
