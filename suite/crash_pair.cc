// Kill-and-restart choreography of the crash pair.
#include "crash_pair.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "common.h"
#include "nemesis.h"
#include "server.h"
#include "topology.h"

namespace suite {

namespace {

const std::string kLogPath = harness::crashLogPath();

// Counts newline bytes, so a last line still being written is not counted yet. A log that does not
// exist gives 0, which lets the caller poll before the inserter has created it.
size_t countLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return static_cast<size_t>(std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
}

}  // namespace

std::string moveLogAside() {
  std::error_code ec;
  // A failed lookup is treated like an absent log, because the error code overload returns false
  // instead of throwing.
  if (!std::filesystem::exists(kLogPath, ec)) return "";
  // The time and the process id keep logs moved by different processes or at different seconds
  // apart. The new name stays in the same directory, so the rename does not cross file systems.
  const std::string target = std::string(kLogPath) + ".moved-" + std::to_string(std::time(nullptr)) + "-" +
                             std::to_string(getpid());
  std::filesystem::rename(kLogPath, target, ec);
  // Going on with the old log in place would count its lines towards the kill point and hand them
  // to the verifier.
  if (ec) throw std::runtime_error(std::string("cannot move ") + kLogPath + " aside: " + ec.message());
  return target;
}

CrashPairResult runCrashPair(const CrashPairSettings& settings) {
  CrashPairResult result;
  // Must happen before the inserter starts, since the wait below counts every line of the log, not
  // just new ones.
  result.movedLogTo = moveLogAside();
  if (!result.movedLogTo.empty()) {
    result.notes += "moved the earlier log " + std::string(kLogPath) + " to " + result.movedLogTo + "\n";
  }

  ServerOptions serverOptions;
  serverOptions.name = "server";
  serverOptions.folder = settings.workDir;
  serverOptions.capMb = settings.capMb;
  serverOptions.changes = settings.changes;
  Server server(planServer(settings.target ? *settings.target : defaultTarget(), Role::kSingle, serverOptions));
  result.serverCommand = server.commandLine();
  server.start();

  // The output files are named after the program without its directory. An empty argv throws here,
  // with the server already started.
  const std::string inserterName = std::filesystem::path(settings.inserter.at(0)).filename().string();
  Process::Options inserterOutput{settings.workDir + "/" + inserterName + ".out",
                                  settings.workDir + "/" + inserterName + ".err", settings.echo, settings.workDir};
  Process inserter(settings.inserter, inserterOutput, settings.environment);
  const auto inserterStart = std::chrono::steady_clock::now();
  auto sinceStart = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - inserterStart)
        .count();
  };

  // Wait for enough logged ids, or for the inserter to end on its own.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  // Three things end the wait: the inserter exits, five minutes pass, or the log reaches
  // killAfterLogged lines. After a timeout the kill still takes place, only with fewer ids logged.
  while (inserter.running() && std::chrono::steady_clock::now() < deadline &&
         countLines(kLogPath) < static_cast<size_t>(settings.killAfterLogged)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Asked again because the loop does not say why it ended, and a kill proves nothing once the
  // inserter has finished.
  if (inserter.running()) {
    pid_t pid = -1;
    result.killed = killProvenGone(server, &pid);
    result.killAtMs = sinceStart();
    // Counted after the kill, so it can exceed the threshold: with 6000 set, lines logged between
    // the last poll and this count are included.
    result.loggedAtKill = countLines(kLogPath);
    result.notes += "kill -9 of the server (pid " + std::to_string(pid) + ") after " +
                    std::to_string(result.loggedAtKill) + " logged ids; process " +
                    (result.killed ? "gone" : "STILL PRESENT") + "\n";
    // Echoes only from the last "kill -9" on, leaving out an earlier note about a moved log.
    if (settings.echo) std::cout << "\n>>> suite: " << result.notes.substr(result.notes.rfind("kill -9")) << std::flush;
    server.restart();  // same data directory; the inserter's retries bridge the gap
    // Taken once restart() has returned, so the gap from killAtMs includes the restart itself.
    result.restartAtMs = sinceStart();
    const std::string restarted = "restarted the server (pid " + std::to_string(server.pid()) + ") on the same data\n";
    result.notes += restarted;
    if (settings.echo) std::cout << ">>> suite: " << restarted << std::flush;
  } else {
    // killed stays false and both times stay -1, which tells the caller that this run did not test
    // a crash.
    result.notes += "the inserter ended before the kill point; no kill happened\n";
  }

  const std::optional<int> status = inserter.wait(std::chrono::minutes(10));
  if (!status) {
    // A stuck inserter is killed so that the verifier still gets its turn; timedOut tells this end
    // from an ordinary failure.
    inserter.signal(SIGKILL);
    result.inserter.timedOut = true;
  }
  // Collects the status after either path, with -1 if there is still none, before the output files
  // are read.
  result.inserter.status = inserter.wait(std::chrono::seconds(30)).value_or(-1);
  result.inserter.out = readFileText(inserterOutput.stdoutPath);
  result.inserter.err = readFileText(inserterOutput.stderrPath);

  if (settings.echo) std::cout << "\n>>> suite: " << shellLine(settings.verifier) << "\n\n" << std::flush;
  const auto verifierStart = std::chrono::steady_clock::now();
  // Runs only after the inserter's wait, so that the log is no longer growing, and while the
  // restarted server is still in scope to answer it.
  result.verifier = run(settings.verifier, std::chrono::minutes(10), settings.workDir, settings.echo,
                        settings.environment);
  result.verifierMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                            verifierStart).count();
  // The log belongs to this run: keep it with the run's output, so the next run
  // finds the fixed path free and only a log of someone else's is ever moved aside.
  std::error_code ec;
  std::filesystem::rename(kLogPath, settings.workDir + "/inserted.log", ec);
  // A rename fails between file systems, so the log is copied instead. The original is removed
  // only when no error remains; after a successful rename there is nothing left to remove.
  if (ec) std::filesystem::copy_file(kLogPath, settings.workDir + "/inserted.log", ec);
  if (!ec) std::filesystem::remove(kLogPath, ec);
  result.notes += "the inserted-ids log of this run is kept as " + settings.workDir + "/inserted.log\n";
  return result;
}

}  // namespace suite
