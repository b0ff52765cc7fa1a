// Playing one run: servers, nemesis, programs, companions, data kept.
#include "player.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "companion.h"
#include "nemesis.h"
#include "network_fault.h"
#include "plan.h"
#include "process.h"
#include "server.h"
#include "topology.h"

namespace suite {

namespace {

// How long a program may go on after a server it talks to has ended.
constexpr std::chrono::seconds kGraceAfterServerEnded{10};
// How often the machine's load is read while a program runs.
constexpr std::chrono::milliseconds kSamplePeriod{250};

// ": " and the last non-empty line of a log, or "" when it has none.
std::string lastLine(const std::string& log) {
  const size_t end = log.find_last_not_of("\r\n");
  if (end == std::string::npos) return "";
  const size_t newline = log.find_last_of('\n', end);
  const size_t from = newline == std::string::npos ? 0 : newline + 1;
  return ": " + log.substr(from, end + 1 - from);
}

// The probe's figures in one line, and its finding where the plan holds it to a bound.
std::string probeLine(const Result& result) {
  const ProbeFigures& probe = *result.probe;
  if (!probe.failure.empty()) return probe.failure;
  std::string line = "judgement " + probe.judgement + ", " + std::to_string(probe.stalls.size()) + " stalls";
  if (!probe.finding.empty()) line += "; " + probe.finding;
  if (result.plan.latencyBoundMs == 0) line += " (reported, not judged)";
  return line;
}
}  // namespace

namespace {

std::string expectationText(const std::vector<VerdictStatus>& expected) {
  std::string text;
  for (const auto& e : expected) text += (text.empty() ? "" : " or ") + e.verdict;
  return text;
}

int64_t msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// "NAME ended with status N while the program ran: ITS LAST ERROR LINE" for
// the first server whose process has ended other than by the nemesis, or "".
std::string serverThatEnded(const std::vector<std::unique_ptr<ServerControl>>& servers, const NemesisSchedule* nemesis) {
  for (const auto& server : servers) {
    if (nemesis && nemesis->holdsDown(*server)) continue;
    // One the nemesis could not bring back is judged as such, not as a server that ended on its own.
    if (nemesis && !nemesis->notRecovered().empty() && &nemesis->server() == server.get()) continue;
    if (const auto status = server->ended()) {
      const std::string error = server->lastErrorLine();
      return server->plan().name + " ended with status " + std::to_string(*status) + " while the program ran" +
             (error.empty() ? "" : ": " + error);
    }
  }
  return "";
}

// Waits for the program, applying what the nemesis has due every few
// milliseconds and watching the servers. A server that ends while the
// program runs, other than killed by the nemesis, leaves the program
// retrying against nothing (for hours, through a polling loop): it is
// described in *serverEnded, and the program gets a short grace to end by
// itself; so does one whose server the nemesis could not bring back. Nothing
// returned: the program is still running past its time.
// `sample` runs every kSamplePeriod meanwhile.
std::optional<int> waitDriving(Process& process, NemesisSchedule* nemesis,
                               const std::vector<std::unique_ptr<ServerControl>>& servers, std::string* serverEnded,
                               const std::function<void()>& sample) {
  using Clock = std::chrono::steady_clock;
  auto until = Clock::now() + std::chrono::minutes(10);
  auto nextSample = Clock::now();
  while (Clock::now() < until) {
    if (nemesis) nemesis->tick();
    if (Clock::now() >= nextSample) {
      sample();
      nextSample = Clock::now() + kSamplePeriod;
    }
    if (const auto status = process.wait(std::chrono::milliseconds(5))) return status;
    if (serverEnded->empty()) *serverEnded = serverThatEnded(servers, nemesis);
    // The grace counts from the first time the server is seen gone: min keeps that deadline.
    if (!serverEnded->empty() || (nemesis && !nemesis->notRecovered().empty())) {
      until = std::min(until, Clock::now() + kGraceAfterServerEnded);
    }
  }
  return std::nullopt;
}

class RunPlayer {
 public:
  RunPlayer(const Run& run, const Target& target, const PlaySettings& settings)
      : run_(run), scenario_(*run.scenario), target_(target), settings_(settings),
        configuration_(configurationOf(run, target)), nemesis_(nemesisOf(run)),
        folder_(run.resultsDir + "/" + folderName(run)),
        serverCapMb_(capOf(settings.quick ? scenario_.quickServerCapMb : scenario_.serverCapMb,
                           &Configuration::server)),
        followerCapMb_(capOf(settings.quick ? scenario_.quickFollowerCapMb : scenario_.followerCapMb,
                             &Configuration::follower)) {
    if (!target.clientLibraryDirs.empty() || !makerClientDir().empty()) {
      const char* current = std::getenv("LD_LIBRARY_PATH");
      environment_.push_back("LD_LIBRARY_PATH=" + libraryPath(target, current ? current : ""));
    }
  }

  std::vector<Result> play() {
    std::filesystem::create_directories(folder_);
    std::vector<Result> results;
    for (Plan& plan : planRun(run_, target_)) results.push_back(started(std::move(plan)));
    announce(results);
    if (const std::string why = whyNotRunnable(); !why.empty()) {
      for (Result& r : results) skip(r, why);
      return results;
    }
    try {
      playPrograms(results);
    } catch (const Interrupted&) {
      throw;
    } catch (const std::runtime_error& e) {
      for (Result& r : results) skip(r, std::string("could not set up the servers: ") + e.what());
    }
    aimedGround_.reset();  // the servers have stopped: a layer under a data folder goes before the data is looked at
    keepOrRemoveData(results);
    return results;
  }

 private:
  // The table's cap for this mode, or the configuration's own for that server.
  int capOf(int tableCapMb, ServerChanges Configuration::*server) const {
    if (!configuration_) return tableCapMb;
    const ServerChanges& changes = configuration_->*server;
    return settings_.quick ? changes.quickCapMb.value_or(tableCapMb) : changes.capMb.value_or(tableCapMb);
  }

  Result started(Plan plan) const {
    Result r;
    r.plan = std::move(plan);
    r.folder = folder_;
    r.library = libraryLine(*findProgram(r.plan.program));
    return r;
  }

  // The line of `ldd` naming the client library, as the program would load it.
  std::string libraryLine(const Program& program) const {
    const RunResult r =
        run({"/usr/bin/ldd", builtProgramPath(program)}, std::chrono::seconds(30), "", false, environment_);
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("libtarnwick-db-client.so") == std::string::npos) continue;
      line.erase(0, line.find_first_not_of(" \t"));
      const size_t address = line.rfind(" (0x");
      return address == std::string::npos ? line : line.substr(0, address);
    }
    return "ldd found no client library (status " + std::to_string(r.status) + ")";
  }

  // The heading, and before a case runs what it is expected to give and why.
  void announce(const std::vector<Result>& results) const {
    if (!settings_.echo) return;
    const Plan& first = results.front().plan;
    const Plan& judged = results.back().plan;
    std::cout << "\n";
    if (first.healthy()) std::cout << "[" << positionOf(first.program) << "/" << programCount() << "] ";
    std::cout << first.program << " — " << scenario_.promise;
    if (run_.faultCase) std::cout << "  (case " << run_.faultCase->name << ")";
    if (run_.cell) std::cout << "  (nemesis " << first.nemesis << ": " << nemesisSchedule(played()) << ")";
    std::cout << "\n" << std::string(78, '-') << "\n";
    if (!judged.reason.empty()) {
      std::cout << "expected: " << judged.program << " " << expectationText(judged.expected) << " — " << judged.reason
                << "\n";
    }
    std::cout << std::flush;
  }

  Nemesis played() const { return nemesis_->played(settings_.quick); }

  // Why this run cannot be played against the target, or "".
  std::string whyNotRunnable() const {
    if (nemesis_ && target_.external) {
      if (!run_.cell) {
        return "the " + scenario_.name + " needs the runner to " + nemesisNeeds(played()) +
               "; servers started by hand cannot be " + nemesisDone(played()) + " by the runner";
      }
      return whyNotOnServersStartedByHand(played());
    }
    if (nemesis_) {
      if (played().aim != Aim::kServer && scenario_.servers != Topology::kPair) {
        return nemesisName(played()) + " aims at a server of a pair; this program runs against one server";
      }
      if (const std::string why = whyNemesisUnavailable(played(), target_); !why.empty()) return why;
    }
    if (!target_.external) return "";
    const std::string setup = setupName(scenario_.servers);
    if (!settings_.externalSetups.count(setup)) {
      return "needs " + setupDescription(scenario_, serverCapMb_, followerCapMb_) +
             "; say that it holds with --external-setup " + setup;
    }
    if (!portAnswers(kServerPort)) return "nothing answers on 127.0.0.1:9005";
    if (scenario_.servers == Topology::kPair && !portAnswers(kFollowerPort)) return "nothing answers on 127.0.0.1:9006";
    checkExternalCap(kServerPort, serverCapMb_);
    if (scenario_.servers == Topology::kPair) checkExternalCap(kFollowerPort, followerCapMb_);
    return "";
  }

  // A server started by hand is taken at its word only where it reports no cap:
  // one that reports another cap than the program needs would judge another
  // set-up, which the user vouched for: SetUpMismatch stops the run.
  void checkExternalCap(int port, int capMb) const {
    const std::string address = "127.0.0.1:" + std::to_string(port);
    const RunResult r = run({binDir() + "/tarnwick_probe", address}, std::chrono::seconds(30), "", false, environment_);
    double capBytes = 0;
    if (r.status != 0 || !numberAfter(r.out, "capBytes:", &capBytes) || capBytes <= 0) {
      capNotes_ += "cap of " + address + " not checked: the server reports none through getMemoryStats\n";
      return;
    }
    const long long reportedMb = static_cast<long long>(capBytes / (1024 * 1024));
    if (reportedMb != capMb) {
      throw SetUpMismatch("--external-setup " + setupName(scenario_.servers) + " does not hold: the server on " +
                          address + " reports a cap of " + std::to_string(reportedMb) + " MB; " +
                          scenario_.programs.front().name + " needs " + std::to_string(capMb) + " MB" +
                          (settings_.quick ? " (quick run)" : ""));
    }
    capNotes_ += "cap of " + address + " checked: the server reports " + std::to_string(reportedMb) + " MB\n";
  }

  void skip(Result& r, const std::string& why) const {
    r.state = RunState::kSkipped;
    r.whyNot = why;
    r.evidence = why;
    if (settings_.echo) std::cout << ">>> suite: " << r.plan.program << " SKIPPED: " << why << "\n" << std::flush;
  }

  std::vector<std::unique_ptr<ServerControl>> startServers(std::string* notes) {
    if (target_.external) {
      *notes += "servers: started by hand (" + setupDescription(scenario_, serverCapMb_, followerCapMb_) + ")\n" +
                capNotes_;
      return {};
    }
    TopologyOptions options;
    options.folder = folder_;
    options.serverCapMb = serverCapMb_;
    options.followerCapMb = followerCapMb_;
    if (configuration_) {
      options.server = configuration_->server;
      options.follower = configuration_->follower;
    }
    // A server on another host is cut by its target's commands, on its host.
    if (nemesis_ && needsFollowerLink(played()) && !target_.control) {
      // The follower's link told from the clients' by the address it dials. Set up
      // for a single server too: its nat chain turns connection tracking on before
      // the first connection opens, so every connection's original direction is
      // known (one tracked only from mid-stream may have it reversed, and the
      // fault's rule would miss it).
      followerLink_ = std::make_unique<FollowerLink>(kServerPort);
      options.leaderHost = kFollowerLinkHost;
      if (!followerLink_->leftover().empty()) {
        *notes += "network: removed a leftover " + followerLink_->leftover() + " of an interrupted run\n";
      }
      if (scenario_.servers == Topology::kPair) {
        *notes += std::string("network: the follower dials the leader at ") + kFollowerLinkHost + ":" +
                  std::to_string(kServerPort) + ", which nft (table inet " + kLinkTable + ") sends to " +
                  kClientsHost + ":" + std::to_string(kServerPort) + "\n";
      }
    }
    if (nemesis_) {
      const Nemesis nemesis = played();
      options.adjust = [this, nemesis](size_t index, ServerPlan& plan) {
        if (index == aimedIndex(nemesis.aim)) aimedGround_ = prepareAimedServer(nemesis, plan);
      };
    }
    auto servers = startTopology(target_, scenario_.servers, options);
    for (const auto& server : servers) *notes += "server: " + server->commandLine() + "\n";
    return servers;
  }

  std::vector<std::string> argvOf(const Program& program) const {
    std::vector<std::string> argv = {builtProgramPath(program)};
    const std::vector<std::string>* args = &(settings_.quick ? scenario_.quickArgs : scenario_.args);
    if (run_.cell && !(settings_.quick ? run_.cell->quickArgs : run_.cell->args).empty()) {
      args = &(settings_.quick ? run_.cell->quickArgs : run_.cell->args);
    }
    if (program.ownArgs) args = &*program.ownArgs;
    argv.insert(argv.end(), args->begin(), args->end());
    return argv;
  }

  // The first program under the nemesis with its companions, then the
  // others in turn against the same servers; then the servers stop.
  void playPrograms(std::vector<Result>& results) {
    std::string notes;
    std::string movedTo;
    if (scenario_.sharedFile) movedTo = moveAside(scenario_.sharedFile->path);
    if (!movedTo.empty()) notes += "moved the earlier " + scenario_.sharedFile->path + " to " + movedTo + "\n";
    std::vector<std::unique_ptr<ServerControl>> servers = startServers(&notes);
    if (nemesis_) notes += "nemesis: " + nemesisName(played()) + ": " + nemesisSchedule(played()) + "\n";
    for (size_t i = 0; i < results.size(); ++i) {
      const Program& program = scenario_.programs.at(i);
      Result& result = results[i];
      if (i == 0) {
        playFirst(program, result, servers, notes);
      } else {
        playNext(program, result, results.front());
      }
    }
    if (scenario_.sharedFile) keepSharedFile(results.front());
    for (auto& server : servers) server->stop();
    followerLink_.reset();  // outlived the follower, which dialled the leader through it
    for (Result& result : results) report(result);
  }

  void playFirst(const Program& program, Result& result, std::vector<std::unique_ptr<ServerControl>>& servers,
                        const std::string& notes) {
    const std::vector<std::string> argv = argvOf(program);
    result.notes = notes;
    result.settings = notes + "run:    " + shellLine(argv);
    if (settings_.echo) std::cout << result.settings << "\nclient: " << result.library << "\n\n" << std::flush;
    CompanionSettings companionSettings{environment_, followerCapMb_, folder_};
    auto companions = companionsOf(scenario_, program, result.plan, companionSettings);
    Process::Options output{folder_ + "/" + program.name + ".out", folder_ + "/" + program.name + ".err",
                            settings_.echo, folder_};
    for (auto& companion : companions) companion->start();
    const auto start = std::chrono::steady_clock::now();
    for (auto& companion : companions) companion->programStarted(start);
    std::string serverEnded;
    {
      Process process(argv, output, environment_);
      const SteadyProgramClock clock(start);
      std::unique_ptr<NemesisSchedule> nemesis;
      if (nemesis_ && !servers.empty()) {
        ServerControl& aimed = *servers.at(aimedIndex(played().aim));
        nemesis = std::make_unique<NemesisSchedule>(played(), aimed, aimed.plan().dataDir, clock, aimedGround_);
      }
      MachineLoadMeter meter;
      const auto sampleLoad = [&] {
        std::vector<pid_t> own = {process.pid()};
        for (const auto& server : servers) {
          for (pid_t pid : server->localPids()) own.push_back(pid);
        }
        for (const auto& companion : companions) {
          for (pid_t pid : companion->pids()) own.push_back(pid);
        }
        meter.sample(own);
      };
      std::optional<int> status = waitDriving(process, nemesis.get(), servers, &serverEnded, sampleLoad);
      sampleLoad();
      result.machine = meter.load();
      if (!status) {
        process.signal(SIGKILL);
        result.notes += serverEnded.empty() ? "killed after running past 10 minutes\n"
                                            : serverEnded + "; the program was stopped " +
                                                  std::to_string(kGraceAfterServerEnded.count()) + " s later\n";
        status = process.wait(std::chrono::seconds(30));
      }
      result.status = status.value_or(-1);
      if (serverEnded.empty()) serverEnded = serverThatEnded(servers, nemesis.get());  // as the program ended
      if (nemesis) {
        nemesis->finish();
        recordNemesis(result, *nemesis);
        if (!nemesis->notRecovered().empty()) {
          notRecovered_ = nemesis->server().plan().name + " did not recover after " + nemesisName(played()) + ": " +
                          nemesis->notRecovered();
        }
      }
    }
    result.durationMs = msSince(start);
    result.out = readFileText(output.stdoutPath);
    result.err = readFileText(output.stderrPath);
    judge(result, program);
    if (!notRecovered_.empty()) judgeNotRecovered(result, program, true);
    if (!serverEnded.empty()) {
      // A run whose server went away on its own judged nothing of the server: whatever
      // the program concluded, this is an error (the companions would only measure that it is gone).
      result.evidence = result.verdict == kServerEndedVerdict
                            ? serverEnded
                            : "the program's " + result.verdict + " does not count: " + serverEnded;
      result.verdict = "ERROR";
    }
    for (auto& companion : companions) companion->finish(result, serverEnded.empty());
    if (result.machine) result.evidence += "; " + result.machine->line();
    if (const std::string why = whyMachineBusy(result, program); !why.empty()) {
      result.state = RunState::kMachineBusy;
      result.whyNot = why;
      result.evidence = "MACHINE BUSY: " + why;
    }
  }

  // A later program of the row: after the first, against the same servers;
  // its verdict counts only where the first one's nemesis was proven.
  void playNext(const Program& program, Result& result, const Result& first) const {
    const std::vector<std::string> argv = argvOf(program);
    if (!notRecovered_.empty()) {
      // Nothing to read back from a server that is not there.
      result.settings = "not run: " + notRecovered_;
      result.proof = first.proof;
      judgeNotRecovered(result, program, false);
      if (settings_.echo) std::cout << "\n>>> suite: " << program.name << " not run: " << notRecovered_ << "\n";
      return;
    }
    result.settings = "run:    " + shellLine(argv) + " against the same servers, after " + first.plan.program;
    if (settings_.echo) std::cout << "\n>>> suite: " << shellLine(argv) << "\n\n" << std::flush;
    const auto start = std::chrono::steady_clock::now();
    Process::Options output{folder_ + "/" + program.name + ".out", folder_ + "/" + program.name + ".err",
                            settings_.echo, folder_};
    {
      Process process(argv, output, environment_);
      std::optional<int> status = process.wait(std::chrono::minutes(10));
      if (!status) {
        process.signal(SIGKILL);
        result.notes += "killed after running past 10 minutes\n";
        status = process.wait(std::chrono::seconds(30));
      }
      result.status = status.value_or(-1);
    }
    result.durationMs = msSince(start);
    result.out = readFileText(output.stdoutPath);
    result.err = readFileText(output.stderrPath);
    result.proof = first.proof;
    result.proofFigures = first.proofFigures;
    result.marks = {};
    if (first.notExercised()) {
      result.state = RunState::kNotExercised;
      result.whyNot = first.whyNot;
    }
    judge(result, program);
  }

  void recordNemesis(Result& result, const NemesisSchedule& nemesis) const {
    result.marks = nemesis.marks();
    result.proof = nemesis.proof();
    result.proofFigures = nemesis.figures();
    result.downTimes = nemesis.downTimes();
    result.notes += nemesis.proof();
    if (!nemesis.happened()) {
      result.state = RunState::kNotExercised;
      result.whyNot = nemesis.whyNotExercised();
    }
    if (settings_.echo) {
      std::cout << "\n>>> suite: " << nemesis.proof()
                << (result.notExercised() ? ">>> suite: NOT EXERCISED: " + result.whyNot + "\n" : "") << std::flush;
    }
  }

  // A server that did not come back after the nemesis took it down broke the
  // promise in the worst way: a program that judges gets FAIL, the runner's
  // verdict, whatever it said itself (or, not run, had no chance to say).
  void judgeNotRecovered(Result& result, const Program& program, bool ran) const {
    result.verdictByRunner = true;
    if (!ran) result.status = -1;
    if (!program.judges) {
      // It only served the judging program, which carries the verdict; it was stopped, or ended, against nothing.
      result.verdict = kStoppedVerdict;
      result.evidence = "stopped: " + notRecovered_;
      return;
    }
    result.verdict = "FAIL";
    result.evidence = notRecovered_;
  }

  // The program's verdict and evidence from its output; a verdict that does not count says so.
  static void judge(Result& result, const Program& program) {
    result.verdict = programVerdict(program, result.status, result.out, result.err);
    result.evidence = program.evidenceOf ? program.evidenceOf(result.out) : "";
    result.figures = programFigures(program.name, result.out);
    // A program that stopped before its summary has no figures: its own last words say why.
    if (result.evidence.empty()) {
      const std::string said = lastLine(result.err).empty() ? lastLine(result.out) : lastLine(result.err);
      if (!said.empty()) result.evidence = "stopped early" + said;
    }
    if (result.notExercised()) {
      result.evidence = "the program's " + result.verdict + " does not count: " + result.whyNot;
    }
  }

  // The shared file of this run stays with the run's output, so that the next
  // run finds the fixed path free and only someone else's file is ever moved aside.
  void keepSharedFile(Result& first) const {
    const std::string kept = folder_ + "/" + scenario_.sharedFile->keptAs;
    const std::string& path = scenario_.sharedFile->path;
    std::error_code ec;
    std::filesystem::rename(path, kept, ec);
    if (ec) std::filesystem::copy_file(path, kept, ec);
    if (!ec) std::filesystem::remove(path, ec);
    first.notes += "the file " + path + " of this run is kept as " + kept + "\n";
  }

  void report(const Result& result) const {
    if (!settings_.echo) return;
    std::cout << ">>> suite: " << result.plan.program << " ended with status " << result.status << ", verdict "
              << result.shownVerdict() << (result.suiteFoundStalls() ? " and the probe's finding" : "") << " ("
              << (result.asExpected() ? "as expected" : result.machineBusy() ? "no verdict" : "NOT as expected") << ")\n";
    if (result.probe) std::cout << ">>> suite: latency probe: " << probeLine(result) << "\n";
    std::cout << std::flush;
  }

  // Server data stays for a look only where something did not end as expected.
  void keepOrRemoveData(std::vector<Result>& results) const {
    const bool keep = settings_.keepData || std::any_of(results.begin(), results.end(), [](const Result& r) {
                        return !r.asExpected();
                      });
    std::vector<std::string> dataFolders;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder_, ec)) {
      const std::string name = entry.path().filename().string();
      if (entry.is_directory() && name.size() > 5 && name.ends_with("-data")) dataFolders.push_back(entry.path());
    }
    std::sort(dataFolders.begin(), dataFolders.end());
    for (const auto& dir : dataFolders) {
      if (!keep) std::filesystem::remove_all(dir, ec);
    }
    for (Result& r : results) {
      if (keep) {
        r.keptData = dataFolders;
      } else {
        r.dataRemoved = !dataFolders.empty();
      }
    }
  }

  const Run& run_;
  const Scenario& scenario_;
  const Target& target_;
  const PlaySettings& settings_;
  const Configuration* configuration_;  // the fault case, the row's healthy configuration, or null
  const NemesisCell* nemesis_;          // the cell, the row's built-in nemesis, or null
  const std::string folder_;
  const int serverCapMb_;
  const int followerCapMb_;
  std::vector<std::string> environment_;
  mutable std::string capNotes_;  // external servers: whether their caps were checked
  std::string notRecovered_;      // which server the nemesis could not bring back, and its last error line
  // What the nemesis set up under the aimed server (a layer under its data
  // folder): kept until the servers have stopped.
  std::shared_ptr<NemesisGround> aimedGround_;
  std::unique_ptr<FollowerLink> followerLink_;  // a pair's replication link of its own, while network faults run
};

}  // namespace

CalmerMachine waitForCalmerMachine(std::chrono::seconds patience) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  std::string seen = "nothing measured";
  while (true) {
    MachineLoadMeter meter;
    meter.sample({});
    for (int i = 0; i < 20; ++i) {
      if (interrupted()) throw Interrupted();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    meter.sample({});
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
    if (const std::optional<MachineLoad> load = meter.load()) {
      char text[96];
      std::snprintf(text, sizeof text, "other work took %.0f %% of the CPU", load->takenByOthersPercent());
      seen = text;
      if (load->takenByOthersPercent() <= kBusyOthersPercent) {
        return {true, "waited " + std::to_string(waited) + " s for a calmer machine: " + seen};
      }
    }
    if (Clock::now() - start >= patience) {
      return {false, "the machine stayed busy for " + std::to_string(waited) + " s (the most it waits): " + seen};
    }
  }
}

std::vector<Result> playRun(const Run& run, const Target& target, const PlaySettings& settings) {
  return RunPlayer(run, target, settings).play();
}

}  // namespace suite
