// Child processes for the suite runner, the tests and the benchmarks: start a
// program with its output captured to files (and optionally echoed), wait with
// a time limit, signal it; and RefServer, a reference server process from
// its command-line settings (for the tests and benchmarks of refserver itself).
//
// Ownership: a Process or RefServer owns its child. The destructor stops a
// child that still runs (SIGTERM, then SIGKILL after a grace period), and
// every child dies with its parent (PR_SET_PDEATHSIG), so no server outlives
// a failed test or an interrupted run. Linux ties that signal to the thread
// that started the child: start children from a thread that outlives them.
// Not thread-safe.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace suite {

class ServerGroup;

// Ctrl-C and SIGTERM set a flag instead of ending the process, so that every
// child is stopped on the way out; waits then throw Interrupted.
struct Interrupted : std::runtime_error {
  Interrupted() : std::runtime_error("interrupted") {}
};
void installInterruptHandler();
bool interrupted();

// The folders of the build tree or the installation the running executable
// belongs to. Installed (a <share> folder at the compiled-in path relative to
// the executable's folder, "../share/tarnwick"): the executable's folder, the
// installation's lib/tarnwick and share/tarnwick. Otherwise the build tree:
// the build's bin/ folder, the build folder and the checkout. The environment
// variable TARNWICK_SHARE_DIR, when set, replaces the share folder in both.
//   binDir()    refserver, the programs and tarnwick_probe
//   libDir()    the client library folders: client/rev1, backends/redis/rev1, ...
//   shareDir()  targets/ and configs/
std::string binDir();
std::string libDir();
std::string shareDir();
bool runsInstalled();

// A program named without a folder, looked up in PATH as a shell would: the
// first executable match, or `program` unchanged when there is none (exec
// then reports it). A name with a slash is returned as it is.
std::string programPath(const std::string& program);

class Process {
 public:
  struct Options {
    std::string stdoutPath;  // empty: discarded
    std::string stderrPath;
    bool echo = false;       // also copy the child's output to ours, as it comes
    std::string workDir;     // empty: ours
    // The group the child joins before exec, so that all it forks is in it too.
    ServerGroup* group = nullptr;
  };

  // `environment`: NAME=value entries replacing or adding to ours.
  Process(std::vector<std::string> argv, Options options, std::vector<std::string> environment = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // The exit status once it has ended, else nothing; unlike wait(), does not
  // wait for its output, which processes it started may still be writing.
  std::optional<int> exitStatus() {
    running();
    return status_;
  }
  // Whether all its output is in the files, waiting up to `timeout` for it:
  // what it wrote just before it ended may still be in the pipes.
  bool outputWritten(std::chrono::milliseconds timeout);
  // The exit status (128 + signal number when killed), or nothing on timeout;
  // returns once its output is in the files too.
  // Throws Interrupted when the runner was interrupted, unless told not to.
  std::optional<int> wait(std::chrono::milliseconds timeout, bool honourInterrupt = true);
  void signal(int signalNumber);
  // Peak resident memory of the ended child, in KB (0 while it runs).
  long maxRssKb() const { return maxRssKb_; }
  // SIGTERM, then SIGKILL when it has not ended after `grace`.
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  void pump();

  pid_t pid_ = -1;
  std::optional<int> status_;
  long maxRssKb_ = 0;
  int stdoutPipe_ = -1;
  int stderrPipe_ = -1;
  Options options_;
  std::atomic<bool> pumped_{false};  // the pipes are closed and all they held written
  std::thread pumpThread_;
};

struct RunResult {
  int status = -1;
  bool timedOut = false;
  std::string out;
  std::string err;
};

// Runs a program to its end (killing it after `timeout`) and returns its output.
RunResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
              const std::string& workDir = "", bool echo = false, const std::vector<std::string>& environment = {});

// The same, never throwing Interrupted: for the commands that must run on the
// way out of an interrupt (undoing network rules, drawing the report's charts).
RunResult runEvenWhenInterrupted(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

std::string readFileText(const std::string& path);
// The state letter of /proc/PID/stat ('R', 'S', 'T', 'Z', ...), or 0 when gone.
char processState(pid_t pid);
// Moves a file at `path` aside to PATH.moved-TIME-PID (returns that path, or
// "" when there was nothing); throws std::runtime_error when it cannot.
std::string moveAside(const std::string& path);

// A fresh, empty folder under the temporary directory, removed by its destructor.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "tarnwick");
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct ServerSettings {
  std::string listen = "127.0.0.1:9005";
  std::string dataDir;            // required
  int memoryCapMb = 32;           // passed as --memory-cap-mb, over a config file's cap
  std::string config;             // --config file, if any
  std::string follow;             // leader address, if a follower
  std::vector<std::string> faults;
  std::string sync;               // "normal" or "full"; empty: the server's default
  std::string logDir;             // where refserver.out/err go; default: dataDir/..
  std::string name = "refserver"; // file name stem of the logs
};

class Server;

class RefServer {
 public:
  explicit RefServer(ServerSettings settings);
  ~RefServer();

  // Starts the process and waits for its "listening on" line; throws
  // std::runtime_error with the server's own error output when it does not come.
  void start(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  int stop();
  // Peak resident memory of the last stopped process, in KB.
  long maxRssKb() const;
  // SIGKILL and wait: the process is proven gone when this returns.
  void kill9();
  bool running();
  pid_t pid() const;
  const std::string& address() const { return address_; }
  const ServerSettings& settings() const { return settings_; }
  std::vector<std::string> commandLine() const;
  std::string errorLog() const;

 private:
  ServerSettings settings_;
  std::unique_ptr<Server> server_;
  std::string address_;
};

}  // namespace suite
