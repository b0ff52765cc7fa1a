// Scenario table and the playing of one scenario.
#include "scenarios.h"

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <iostream>
#include <sstream>

#include "common.h"
#include "crash_pair.h"

namespace suite {

namespace {

std::string sourceDir() { return TARNWICK_SOURCE_DIR; }

std::string firstWord(const std::string& text) { return text.substr(0, text.find(' ')); }

}  // namespace

std::string valueAfter(const std::string& out, const std::string& label) {
  const size_t at = out.rfind(label);
  if (at == std::string::npos) return "";
  const size_t start = at + label.size();
  return out.substr(start, out.find('\n', start) - start);
}

std::string parenthesisedAfter(const std::string& out, const std::string& label) {
  const std::string value = valueAfter(out, label);
  const size_t open = value.find('(');
  return open == std::string::npos ? std::string("?") : firstWord(value.substr(open + 1));
}

bool Outcome::asExpected() const {
  if (std::find(expected.begin(), expected.end(), status) == expected.end()) return false;
  // A fault is caught only by a verdict: a program that could not run at all proves nothing.
  if (!fault.empty() && program != "crash_inserter") return verdict != "PASS" && verdict != "ERROR";
  return true;
}

const std::vector<Scenario>& scenarios() {
  static const std::vector<Scenario> table = {
      {"integrity_check", "evicted documents come back byte for byte", Servers::kSingle, 32, 0, 4, 0,
       {"40000", "3"}, {"6000", "1"},
       {{"corrupt-page-in"}, {"lose-evicted"}}},
      {"pinned_check", "a pinned collection is never evicted", Servers::kPinned, 32, 0, 8, 0,
       {"30", "4", "200"}, {"4", "2", "200"},
       {{"evict-pinned"}}},
      {"mixed_rw_check", "reads stay fast and error-free under writers and eviction", Servers::kSingle, 32, 0, 8, 0,
       {"30"}, {"4"},
       {{"slow-reads=1000"}, {"fail-reads=100"}, {"slow-writes=20"}}},
      {"crash_inserter", "every acknowledged insert survives a crash", Servers::kCrashPair, 32, 0, 32, 0,
       {"20000"}, {"6000"},
       {{"ack-before-durable"}}},
      {"replication_check", "a follower receives every document, intact", Servers::kPair, 32, 32, 32, 32,
       {"1000", "30"}, {"300", "3"},
       {{"replication-skip=7", true}, {"replication-corrupt", true}}},
      {"replica_eviction_check", "replication stays whole on a follower that must evict", Servers::kPair, 128, 16,
       32, 2, {"12000", "5"}, {"2000", "1"},
       {{"corrupt-page-in", true}, {"replication-corrupt", true}}},
      {"multi_project_stress", "projects stay isolated under load, above 600 inserts/s", Servers::kSingle, 32, 0, 32,
       0, {"20"}, {"3"},
       {{"leak-projects"}, {"fail-reads=100"}, {"slow-writes=20"}}},
      {"multi_project_replication_check", "projects replicate complete, intact and isolated", Servers::kPair, 32, 32,
       32, 32, {"100", "30"}, {"30", "1"},
       {{"replication-skip=5", true}, {"leak-projects", true}}},
  };
  return table;
}

const Scenario* findScenario(const std::string& program) {
  for (const Scenario& s : scenarios()) {
    if (s.program == program || (s.servers == Servers::kCrashPair && program == "crash_verifier")) return &s;
  }
  return nullptr;
}

std::string verdictOf(const std::string& program, int status, const std::string& out) {
  if (program == "crash_inserter") return status == 0 ? "OK" : status == 2 ? "SOME FAILED" : "ERROR";
  if (program == "multi_project_stress") {
    if (out.find("=== Verdict ===") == std::string::npos) return "ERROR";
    return status == 0 ? "PASS" : "FAIL";
  }
  const std::string verdict = firstWord(valueAfter(out, "\nVerdict: "));
  return verdict.empty() ? "ERROR" : verdict;
}

std::string evidenceOf(const std::string& program, const std::string& out) {
  if (program == "integrity_check") return "evicted stubs " + valueAfter(out, "  Evicted stubs:      ");
  if (program == "pinned_check") {
    return "settings evicted " + firstWord(valueAfter(out, "settings.evictedStubCount: ")) + ", bulk stubs " +
           firstWord(valueAfter(out, "bulk.evictedStubCount:     "));
  }
  if (program == "mixed_rw_check") {
    return parenthesisedAfter(out, "Successful inserts:       ") + " inserts/s, " +
           parenthesisedAfter(out, "Total reads:              ") + " reads/s, p99 " +
           valueAfter(out, "Latency p99:              ");
  }
  if (program == "crash_inserter") {
    return valueAfter(out, "Inserted (logged): ") + " logged, " + valueAfter(out, "Permanent fails:   ") +
           " failed for good";
  }
  if (program == "crash_verifier") {
    return valueAfter(out, "Total logged IDs:  ") + " logged, " + valueAfter(out, "  Matched content: ") + " recovered";
  }
  if (program == "replication_check") return "catch-up " + valueAfter(out, "Catch-up time:          ");
  if (program == "replica_eviction_check") return "follower stubs " + valueAfter(out, "  Evicted stubs:          ");
  if (program == "multi_project_stress") return valueAfter(out, "Total writers ops/s: ") + " inserts/s";
  if (program == "multi_project_replication_check") {
    return valueAfter(out, "  projects caught up: ") + " caught up, " + valueAfter(out, "  isolation leaks:    ") +
           " leaks";
  }
  return "";
}

namespace {

std::string folderName(const std::string& program, const FaultCase* fault) {
  std::string name = program;
  if (fault) {
    name += "--";
    for (char c : fault->fault) name.push_back(c == '=' ? '_' : c);
  }
  return name;
}

void announce(const RunSettings& settings, int index, int count, const std::string& program,
              const std::string& promise, const FaultCase* fault) {
  if (!settings.echo) return;
  std::cout << "\n";
  if (count > 0) std::cout << "[" << index << "/" << count << "] ";
  std::cout << program << " — " << promise;
  if (fault) std::cout << "  (fault " << fault->fault << (fault->onFollower ? " on the follower" : "") << ")";
  std::cout << "\n" << std::string(78, '-') << "\n" << std::flush;
}

// A healthy run must PASS; a run with a fault must not.
Outcome started(const std::string& program, const Scenario& scenario, const FaultCase* fault,
                const std::string& folder) {
  Outcome outcome;
  outcome.program = program;
  outcome.promise = scenario.promise;
  outcome.fault = fault ? fault->fault : "";
  outcome.expected = fault ? std::vector<int>{1, 2} : std::vector<int>{0};
  outcome.folder = folder;
  return outcome;
}

Outcome finish(Outcome outcome, const RunSettings& settings) {
  outcome.verdict = verdictOf(outcome.program, outcome.status, outcome.out);
  outcome.evidence = evidenceOf(outcome.program, outcome.out);
  if (settings.echo) {
    std::cout << ">>> suite: " << outcome.program << " ended with status " << outcome.status << " ("
              << (outcome.asExpected() ? "as expected" : "NOT as expected") << ")\n"
              << std::flush;
  }
  return outcome;
}

}  // namespace

std::vector<Outcome> runScenario(const Scenario& scenario, const RunSettings& settings, const FaultCase* fault,
                                 int index, int count) {
  const std::string folder = settings.resultsDir + "/" + folderName(scenario.program, fault);
  std::filesystem::create_directories(folder);
  const std::string bin = binDir();

  if (scenario.servers == Servers::kCrashPair) {
    announce(settings, index, count, "crash_inserter", scenario.promise, fault);
    CrashPairSettings crash;
    crash.workDir = folder;
    crash.targetDocs = std::stoi((settings.quick ? scenario.quickArgs : scenario.args).at(0));
    crash.killAfterLogged = crash.targetDocs * 3 / 10;
    if (fault) crash.faults = {fault->fault};
    crash.echo = settings.echo;
    const auto start = std::chrono::steady_clock::now();
    CrashPairResult r = runCrashPair(crash);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    Outcome inserter = started("crash_inserter", scenario, fault, folder);
    inserter.status = r.inserter.status;
    inserter.expected = {0, 2};  // inserts failing while the server is down are normal here
    inserter.out = r.inserter.out;
    inserter.err = r.inserter.err;
    inserter.notes = r.notes;
    inserter.settings = "crash_inserter " + std::to_string(crash.targetDocs) + " against one server, killed after " +
                        std::to_string(crash.killAfterLogged) + " logged ids and restarted on the same data";
    inserter.killAtMs = static_cast<double>(r.killAtMs);
    inserter.restartAtMs = static_cast<double>(r.restartAtMs);
    inserter.durationMs = ms.count() - r.verifierMs;
    if (!r.killed) inserter.expected.clear();  // the scenario did not happen: never as expected
    Outcome verifier = started("crash_verifier", scenario, fault, folder);
    verifier.status = r.verifier.status;
    verifier.settings = "crash_verifier " + harness::crashLogPath() + " against the restarted server";
    if (!r.killed) verifier.expected.clear();
    verifier.out = r.verifier.out;
    verifier.err = r.verifier.err;
    verifier.durationMs = r.verifierMs;
    std::ofstream(folder + "/crash_verifier.out") << verifier.out;
    std::ofstream(folder + "/crash_verifier.err") << verifier.err;
    return {finish(std::move(inserter), settings), finish(std::move(verifier), settings)};
  }

  announce(settings, index, count, scenario.program, scenario.promise, fault);
  std::vector<std::unique_ptr<RefServer>> servers;
  auto addServer = [&](const std::string& name, const std::string& listen, int capMb, const std::string& follow,
                       bool withFault) {
    ServerSettings s;
    s.listen = listen;
    s.name = name;
    s.dataDir = folder + "/" + name + "-data";
    s.logDir = folder;
    s.memoryCapMb = capMb;
    if (scenario.servers == Servers::kPinned) s.config = sourceDir() + "/configs/config_pinned.json";
    s.follow = follow;
    if (withFault) s.faults = {fault->fault};
    servers.push_back(std::make_unique<RefServer>(s));
    servers.back()->start();
  };
  const int leaderCap = settings.quick ? scenario.quickLeaderCapMb : scenario.leaderCapMb;
  const int followerCap = settings.quick ? scenario.quickFollowerCapMb : scenario.followerCapMb;
  addServer("leader", "127.0.0.1:9005", leaderCap, "", fault && !fault->onFollower);
  if (scenario.servers == Servers::kPair) addServer("follower", "127.0.0.1:9006", followerCap, "127.0.0.1:9005",
                                                     fault && fault->onFollower);

  Outcome outcome = started(scenario.program, scenario, fault, folder);
  for (const auto& server : servers) {
    std::string line;
    for (const auto& part : server->commandLine()) line += (line.empty() ? "" : " ") + part;
    outcome.notes += "server: " + line + "\n";
  }
  std::vector<std::string> argv = {bin + "/" + scenario.program};
  const auto& args = settings.quick ? scenario.quickArgs : scenario.args;
  argv.insert(argv.end(), args.begin(), args.end());
  for (const auto& a : argv) outcome.settings += (outcome.settings.empty() ? "" : " ") + a;
  outcome.settings = outcome.notes + "run:    " + outcome.settings;
  if (settings.echo) {
    std::cout << outcome.notes << "run:    ";
    for (const auto& a : argv) std::cout << a << " ";
    std::cout << "\n\n" << std::flush;
  }
  Process::Options output{folder + "/" + scenario.program + ".out", folder + "/" + scenario.program + ".err",
                          settings.echo, folder};
  const auto start = std::chrono::steady_clock::now();
  {
    Process program(argv, output);
    std::optional<int> status = program.wait(std::chrono::minutes(10));
    if (!status) {
      program.signal(SIGKILL);
      outcome.notes += "killed after running past 10 minutes\n";
      status = program.wait(std::chrono::seconds(30));
    }
    outcome.status = status.value_or(-1);
  }
  outcome.durationMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  for (auto& server : servers) server->stop();
  outcome.out = readFileText(output.stdoutPath);
  outcome.err = readFileText(output.stderrPath);
  return {finish(std::move(outcome), settings)};
}

}  // namespace suite
