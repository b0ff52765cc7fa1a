// A server controlled through its target's commands, every command logged.
#include "commanded_server.h"

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace suite {

namespace {

// "16:42:07.123", the wall clock, for the log.
std::string timeOfDay() {
  // The clock is read once and both the seconds and the milliseconds are derived from that
  // instant; two readings could straddle a second and give a time that never was.
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // The remainder keeps only the part below one second: 1700000007123 ms since the epoch gives
  // 123.
  const long ms = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm local{};
  // localtime_r fills the caller's own struct, whereas localtime uses a shared buffer that another
  // thread could overwrite.
  localtime_r(&seconds, &local);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03ld", local.tm_hour, local.tm_min, local.tm_sec, ms);
  return text;
}

// Picks the last line that has something on it, for error messages. For "a\nb\r\n" the last useful
// character is at 2 and the newline before it at 1, so one character from 2 is taken: "b".
std::string lastLineOf(const std::string& text) {
  const size_t end = text.find_last_not_of("\r\n ");
  if (end == std::string::npos) return "";
  const size_t newline = text.find_last_of('\n', end);
  return text.substr(newline == std::string::npos ? 0 : newline + 1, end + 1 - (newline == std::string::npos ? 0 : newline + 1));
}

}  // namespace

// Text without a newline is taken whole, since find then gives npos. Trailing carriage returns and
// spaces are removed, so "running 42\r\n" becomes "running 42".
std::string firstLineOf(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

std::string CommandedServer::commandLine() const {
  std::string line = shellLine(plan_.start) + "   (commands logged in " + logPath() + ")";
  for (const auto& command : plan_.setup) line += "\n  then: " + shellLine(command);
  return line;
}

// Runs one command, appends its output and status to the log, and returns the result without
// throwing on a non-zero status; callers decide what a failure means.
RunResult CommandedServer::execute(const std::string& what, const Template& argv, bool evenWhenInterrupted) {
  std::filesystem::create_directories(plan_.logDir);
  const auto timeout = std::chrono::seconds(plan_.controlTimeoutSeconds);
  // Taken before the run, because the log entry is written only after the command has ended.
  const std::string at = timeOfDay();
  const RunResult r = evenWhenInterrupted ? runEvenWhenInterrupted(argv, timeout) : run(argv, timeout);
  std::ofstream log(logPath(), std::ios::app);
  const std::string printed = r.out + r.err;
  log << "[" << at << "] " << what << ": " << shellLine(argv) << "\n" << printed
      << (printed.empty() || printed.back() == '\n' ? "" : "\n") << "[" << timeOfDay() << "] status " << r.status
      << (r.timedOut ? " (killed after " + std::to_string(plan_.controlTimeoutSeconds) + " s)" : "") << "\n";
  // lastError_ is not cleared by a success, so it describes the latest failure and is meaningful
  // only right after a non-zero status.
  if (r.status != 0) {
    const std::string line = lastLineOf(r.err.empty() ? r.out : r.err);
    lastError_ = what + " ended with status " + std::to_string(r.status) + (line.empty() ? "" : ": " + line);
  }
  return r;
}

RunResult CommandedServer::command(const std::string& action) {
  const auto it = plan_.control.find(action);
  if (it == plan_.control.end()) throw std::logic_error("the target gives no " + action + " command");
  // Also on the way out of an interrupt: a resume or a heal must reach the host (each is bounded).
  return execute(action, it->second, true);
}

// Expects a first line such as "running 4711": the state, then an identity. Any other state word
// leaves state at its default, while said keeps the line for messages.
CommandedServer::Status CommandedServer::status() {
  const RunResult r = command("status");
  Status status;
  status.said = firstLineOf(r.out);
  if (r.status != 0) {
    status.said = "the status command ended with status " + std::to_string(r.status) +
                  (status.said.empty() ? "" : ": " + status.said);
    return status;
  }
  std::istringstream words(status.said);
  std::string state;
  words >> state >> status.identity;
  if (state == "running" || state == "stopped" || state == "gone") status.state = state;
  return status;
}

// Order matters: start, wait until ready, then set-up commands, which need a server that answers.
// Any failure ends in an exception.
void CommandedServer::launch(const Template& argv, const std::string& what) {
  const RunResult r = execute(what, argv, false);
  // Always throws, so the code after a call to it runs only when the step succeeded.
  auto fail = [&](const std::string& why) {
    throw std::runtime_error(plan_.name + " did not start (" + shellLine(argv) + "): " + why + " (see " +
                             logPath() + ")");
  };
  if (r.status != 0) fail(lastError_);
  started_ = true;  // whatever follows, the stop command has something to stop
  // The steady clock keeps the deadline unaffected by changes to the wall clock.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(plan_.ready.timeoutSeconds);
  while (!readyByPortOrCommand(plan_.ready, plan_.port)) {
    if (interrupted()) throw Interrupted();
    if (std::chrono::steady_clock::now() >= until) {
      fail("not ready after " + std::to_string(plan_.ready.timeoutSeconds) + " s");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Run in the given order; the first failure ends the launch, with started_ still true so that
  // stop() can act.
  for (const auto& command : plan_.setup) {
    const RunResult s = execute("set-up", command, false);
    if (s.status != 0) fail("set-up command " + shellLine(command) + ": " + lastError_);
  }
}

int CommandedServer::stop() {
  if (!started_) return 0;
  // Cleared before the command runs, so a second call does nothing and returns 0, even if this one
  // fails.
  started_ = false;
  const auto it = plan_.control.find("stop");
  if (it == plan_.control.end()) return 0;
  return execute("stop", it->second, true).status;
}

}  // namespace suite
