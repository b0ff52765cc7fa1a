// Process control with fork/exec and pipes pumped into files.
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "server_group.h"

namespace suite {

namespace {
// Starts children with fork and exec, copies what they print into files and reports how they
// ended. The constructor prepares arguments and environment before the fork; afterwards a pump
// thread reads both pipes while the owner's thread polls. running() is where an ended child is
// reaped and its status stored, so wait(), stop(), signal() and the destructor go through it.
// run() and runEvenWhenInterrupted() put a Process and a temporary folder together. An interrupt
// only sets a flag, which wait() turns into an Interrupted exception unless told not to.
std::atomic<bool> interruptFlag{false};
extern "C" void onInterrupt(int) { interruptFlag = true; }
}  // namespace

void installInterruptHandler() {
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

bool interrupted() { return interruptFlag; }

namespace {

struct Layout {
  bool installed = false;
  std::string bin, lib, share;
};

// Decided once, from where the executable is: an installation is recognised
// by its share folder, so an installed runner never reaches into a build tree
// that happens to still exist, and a build tree never into an installation.
const Layout& layout() {
  // The lambda runs once, at the first call of any of the folder functions: a later change of
  // TARNWICK_SHARE_DIR has no effect.
  static const Layout layout = [] {
    namespace fs = std::filesystem;
    Layout l;
    std::error_code ec;
    const fs::path exeDir = fs::canonical("/proc/self/exe", ec).parent_path();
    const fs::path installedShare = exeDir / TARNWICK_RELATIVE_SHARE_DIR;
    // ec is tested first: when the executable's own path cannot be resolved, the build tree's
    // folders are taken.
    l.installed = !ec && fs::is_directory(installedShare / "targets", ec);
    if (l.installed) {
      l.bin = exeDir.string();
      l.lib = fs::weakly_canonical(exeDir / TARNWICK_RELATIVE_LIB_DIR, ec).string();
      l.share = fs::weakly_canonical(installedShare, ec).string();
    } else {
      l.bin = TARNWICK_BIN_DIR;
      l.lib = TARNWICK_BUILD_DIR;
      l.share = TARNWICK_SOURCE_DIR;
    }
    if (const char* share = std::getenv("TARNWICK_SHARE_DIR"); share && *share) l.share = share;
    return l;
  }();
  return layout;
}

}  // namespace

std::string binDir() { return layout().bin; }
std::string libDir() { return layout().lib; }
std::string shareDir() { return layout().share; }
bool runsInstalled() { return layout().installed; }

std::string readFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

char processState(pid_t pid) {
  const std::string stat = readFileText("/proc/" + std::to_string(pid) + "/stat");
  // "PID (comm) S ...": the command may hold spaces and parentheses; the state follows the last ')'.
  const size_t close = stat.rfind(')');
  // The text is empty when the process is gone, so there is no ')' and the result is 0.
  if (close == std::string::npos || close + 2 >= stat.size()) return 0;
  return stat[close + 2];
}

std::string programPath(const std::string& program) {
  if (program.empty() || program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::istringstream folders(path ? path : "/usr/local/bin:/usr/bin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    // An empty entry in PATH means the current folder: "/bin::/usr/bin" tries ./program second.
    const std::string candidate = (folder.empty() ? "." : folder) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return program;
}

Process::Process(std::vector<std::string> argv, Options options, std::vector<std::string> environment)
    : options_(std::move(options)) {
  if (!argv.empty()) argv[0] = programPath(argv[0]);  // before fork, where it may allocate
  int outPipe[2], errPipe[2];
  // Close-on-exec keeps these descriptors out of other programs the runner starts; a write end
  // left open there would keep pump() from seeing the end of the output. The copies dup2 makes in
  // the child do not carry the flag, so its own output survives exec.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // The child's environment is built here: after fork only async-signal-safe calls are allowed.
  const size_t own = environment.size();
  // The caller's entries come first and win. The name is compared with its '=': "HOME=/root" is
  // replaced by "HOME=/tmp" but not by "HOMEDIR=/x".
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (size_t i = 0; i < own; ++i) replaced = replaced || environment[i].rfind(name, 0) == 0;
    if (!replaced) environment.push_back(entry);
  }
  // The pointers are taken only after the last push_back, since a growing vector moves its strings
  // and would leave them dangling.
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that ended before prctl took effect sends no death signal; the changed parent pid
    // shows it, and the child ends itself.
    if (getppid() != parent) _exit(127);
    dup2(outPipe[1], STDOUT_FILENO);
    dup2(errPipe[1], STDERR_FILENO);
    // The signal mask survives exec: a SIGTERM blocked in the starting thread would stay blocked
    // in the program, and stop() would have to wait for SIGKILL.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (options_.group) options_.group->joinChild();
    if (!options_.workDir.empty() && chdir(options_.workDir.c_str()) != 0) _exit(127);
    execve(args[0], args.data(), envp.data());
    const std::string message = std::string("cannot run ") + args[0] + ": " + std::strerror(errno) + "\n";
    (void)!write(STDERR_FILENO, message.data(), message.size());
    // _exit, not exit: the parent's exit handlers and its copied, unflushed stdio buffers must not
    // run a second time here.
    _exit(127);
  }
  if (options_.group) options_.group->started(pid_);
  // The parent drops its write ends, because read() reports the end only when no process holds
  // one; otherwise pump() would never finish.
  close(outPipe[1]);
  close(errPipe[1]);
  stdoutPipe_ = outPipe[0];
  stderrPipe_ = errPipe[0];
  pumpThread_ = std::thread([this] { pump(); });
}

// The child is stopped before the join, since the pump thread runs until the pipes close.
// Destroying a thread that is still joinable would end the runner.
Process::~Process() {
  if (running()) stop();
  if (pumpThread_.joinable()) pumpThread_.join();
}

void Process::pump() {
  std::ofstream out, err;
  // Appending keeps the output of earlier starts; Server::launch() relies on it when it skips the
  // length the file had before.
  if (!options_.stdoutPath.empty()) out.open(options_.stdoutPath, std::ios::binary | std::ios::app);
  if (!options_.stderrPath.empty()) err.open(options_.stderrPath, std::ios::binary | std::ios::app);
  pollfd fds[2] = {{stdoutPipe_, POLLIN, 0}, {stderrPipe_, POLLIN, 0}};
  int open = 2;
  char buffer[65536];
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        close(fds[i].fd);
        // poll() ignores a negative descriptor, so the loop goes on with the other pipe until that
        // one ends too.
        fds[i].fd = -1;
        --open;
        continue;
      }
      std::ofstream& file = i == 0 ? out : err;
      if (file.is_open()) {
        file.write(buffer, n);
        file.flush();
      }
      if (options_.echo) {
        std::ostream& to = i == 0 ? std::cout : std::cerr;
        to.write(buffer, n);
        to.flush();
      }
    }
  }
  pumped_ = true;
}

// Polls the flag instead of joining the thread, because a join has no time limit.
bool Process::outputWritten(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!pumped_ && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pumped_;
}

// Once reaped, the pid may be given to an unrelated process, so a stored status ends the matter
// before wait4 or kill sees the pid again.
bool Process::running() {
  if (status_ || pid_ < 0) return false;
  int raw = 0;
  rusage usage{};
  const pid_t r = wait4(pid_, &raw, WNOHANG, &usage);
  if (r == pid_) {
    maxRssKb_ = usage.ru_maxrss;
    // exit(3) gives 3; death by SIGKILL, signal 9, gives 137.
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return false;
  }
  return r == 0;
}

// The timeout covers the child's life only. The join after it lasts until every process that
// inherited the pipes has closed them, so Server empties the group before it waits.
std::optional<int> Process::wait(std::chrono::milliseconds timeout, bool honourInterrupt) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (honourInterrupt && interrupted()) throw Interrupted();
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (pumpThread_.joinable()) pumpThread_.join();
  return status_;
}

void Process::signal(int signalNumber) {
  if (running()) ::kill(pid_, signalNumber);
}

// Both waits ignore an interrupt, so the way out of one still stops the child properly. The result
// is -1 when no status came even after SIGKILL.
int Process::stop(std::chrono::milliseconds grace) {
  signal(SIGTERM);
  if (auto status = wait(grace, false)) return *status;
  signal(SIGKILL);
  return wait(std::chrono::seconds(30), false).value_or(-1);
}

namespace {

RunResult runCapturing(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                       const std::string& workDir, bool echo, const std::vector<std::string>& environment,
                       bool honourInterrupt) {
  TempDir capture("tarnwick-run");
  Process::Options options;
  options.stdoutPath = capture.path() + "/out";
  options.stderrPath = capture.path() + "/err";
  options.workDir = workDir;
  options.echo = echo;
  RunResult result;
  {
    // The inner block destroys the Process, and so joins its pump thread, before the files are
    // read. The temporary folder is declared outside it and outlives both.
    Process process(argv, options, environment);
    std::optional<int> status = process.wait(timeout, honourInterrupt);
    if (!status) {
      // The status after this is normally 137, from the SIGKILL; timedOut tells it from a program
      // that someone else killed.
      result.timedOut = true;
      process.signal(SIGKILL);
      status = process.wait(std::chrono::seconds(30), honourInterrupt);
    }
    result.status = status.value_or(-1);
  }
  result.out = readFileText(options.stdoutPath);
  result.err = readFileText(options.stderrPath);
  return result;
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
              const std::string& workDir, bool echo, const std::vector<std::string>& environment) {
  return runCapturing(argv, timeout, workDir, echo, environment, true);
}

RunResult runEvenWhenInterrupted(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  return runCapturing(argv, timeout, "", false, {}, false);
}

TempDir::TempDir(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp writes the real name over the six X's in place, so pattern holds the created folder's
  // path afterwards.
  if (!mkdtemp(pattern.data())) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error code keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string moveAside(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return "";
  const std::string target =
      path + ".moved-" + std::to_string(std::time(nullptr)) + "-" + std::to_string(getpid());
  std::filesystem::rename(path, target, ec);
  if (ec) throw std::runtime_error("cannot move " + path + " aside: " + ec.message());
  return target;
}

}  // namespace suite
