// tarnwick_suite: runs the nine programs against the servers of a target
// (refserver by default, started by the runner with the settings each promise
// needs), then prints a verdict table and writes JSON and JUnit reports and a
// page. --fault-matrix also runs every program under each of the target's
// fault cases, --nemesis-matrix under each of its nemeses, each with the
// outcome it must give. Every run, healthy or a matrix's cell, is planned
// first and played by one loop; every report reads the one list of results.
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include "listing.h"
#include "page.h"
#include "plan.h"
#include "player.h"
#include "report.h"
#include "scenarios.h"

namespace {

// Exit statuses.
constexpr int kAllAsExpected = 0;
constexpr int kNotAsExpected = 1;
constexpr int kBadInvocation = 2;   // bad arguments or a malformed target file
constexpr int kNotEverythingRan = 3;  // every program that ran ended as expected, but some were skipped

const char* const kUsage =
    "usage: tarnwick_suite [--target NAME|FILE] [--external-setup SETUP[,SETUP...]] [--quick]\n"
    "                      [--only PROGRAM[,PROGRAM...]] [--repeat N] [--fault-matrix] [--nemesis-matrix]\n"
    "                      [--power-loss-matrix] [--keep-data] [--results DIR]\n"
    "       tarnwick_suite --list [--target NAME|FILE]\n"
    "\n"
    "  --target          the servers to judge: refserver (default), external (started by hand on\n"
    "                    127.0.0.1:9005 and :9006), a file name of targets/ or a path to a target file\n"
    "  --external-setup  with --target external: the set-ups that hold, from single, pinned, pair;\n"
    "                    the programs needing any other set-up are SKIPPED\n"
    "  --quick           shorter runs with smaller memory caps (the whole suite in about a minute)\n"
    "  --only            run only these programs (the crash pair runs together)\n"
    "  --repeat N        run the healthy suite N times and report any verdict that changes as FLAKY\n"
    "  --fault-matrix    also run each program under each of the target's fault cases\n"
    "  --nemesis-matrix  also run each program under each of its nemeses (pauses, kills and restarts,\n"
    "                    a full disk), applied from outside to the servers of the target\n"
    "  --power-loss-matrix  also play the crash pair under each of the target's crash configurations\n"
    "                    (its healthy one and its crash fault cases) twice: under a kill, and under a\n"
    "                    power cut (lossyfs under the data folder: every write not synced is lost)\n"
    "  --keep-data       keep every server's data (by default only where a program did not end as expected)\n"
    "  --results DIR     where the run's folder goes (default: results)\n"
    "  --list            print the programs with their promises and arguments, the target's fault cases\n"
    "                    and healthy configurations, and the nemesis cells, then end (nothing runs)\n"
    "\n"
    "exit status: 0 every program ended as expected; 1 some did not; 2 bad arguments or target file;\n"
    "3 every program that ran ended as expected, but some were SKIPPED\n";

struct Options {
  bool quick = false;
  bool faultMatrix = false;
  bool nemesisMatrix = false;
  bool powerLossMatrix = false;
  bool keepData = false;
  bool list = false;
  int repeat = 1;
  std::set<std::string> only;
  std::string resultsRoot = "results";
  std::string target = "refserver";
  std::set<std::string> externalSetups;
};

std::vector<std::string> commaList(const std::string& text) {
  std::vector<std::string> items;
  std::stringstream list(text);
  for (std::string item; std::getline(list, item, ',');) items.push_back(item);
  return items;
}

bool parse(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--quick") {
      options->quick = true;
    } else if (arg == "--fault-matrix") {
      options->faultMatrix = true;
    } else if (arg == "--nemesis-matrix") {
      options->nemesisMatrix = true;
    } else if (arg == "--power-loss-matrix") {
      options->powerLossMatrix = true;
    } else if (arg == "--list") {
      options->list = true;
    } else if (arg == "--keep-data") {
      options->keepData = true;
    } else if (arg == "--repeat") {
      const std::string text = value();
      options->repeat = std::stoi(text);
      if (options->repeat < 1 || options->repeat > 100) throw std::invalid_argument("--repeat takes 1 to 100");
    } else if (arg == "--only") {
      for (const auto& name : commaList(value())) {
        if (!suite::findScenario(name)) throw std::invalid_argument("unknown program '" + name + "'");
        options->only.insert(suite::findScenario(name)->programs.front().name);
      }
    } else if (arg == "--target") {
      options->target = value();
    } else if (arg == "--external-setup") {
      for (const auto& name : commaList(value())) {
        bool known = false;
        for (const auto& s : suite::scenarios()) known = known || suite::setupName(s.servers) == name;
        if (!known) throw std::invalid_argument("unknown set-up '" + name + "' (single, pinned or pair)");
        options->externalSetups.insert(name);
      }
    } else if (arg == "--results") {
      options->resultsRoot = value();
    } else if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return false;
    } else {
      throw std::invalid_argument("unknown option '" + arg + "'");
    }
  }
  if (!options->externalSetups.empty() && options->target != "external") {
    throw std::invalid_argument("--external-setup goes with --target external");
  }
  return true;
}

std::string timestamp() {
  char buffer[32];
  const std::time_t now = std::time(nullptr);
  std::strftime(buffer, sizeof buffer, "%Y%m%d-%H%M%S", std::localtime(&now));
  return buffer;
}

bool selected(const Options& options, const suite::Scenario& scenario) {
  return options.only.empty() || options.only.count(scenario.programs.front().name);
}

// The runs of this invocation, in the order they play and report: the
// healthy suite (once per round), then the fault matrix, then the nemesis matrix.
struct RunList {
  std::vector<suite::Run> runs;
  std::vector<suite::Run> faultCases;
  std::vector<suite::Run> nemesisCells;
  std::vector<suite::Run> powerLoss;
};

RunList runsOf(const Options& options, const suite::Target& target, const std::string& runDir) {
  const suite::RowFilter chosen = [&](const suite::Scenario& scenario) { return selected(options, scenario); };
  RunList list;
  for (int round = 1; round <= options.repeat; ++round) {
    const std::string dir = runDir + (options.repeat > 1 ? "/round-" + std::to_string(round) : "");
    for (suite::Run& run : suite::healthyRuns(chosen, dir)) list.runs.push_back(run);
  }
  if (options.faultMatrix) list.faultCases = suite::faultCaseRuns(target, chosen, runDir + "/faults");
  if (options.nemesisMatrix) list.nemesisCells = suite::nemesisRuns(chosen, runDir + "/nemeses");
  list.runs.insert(list.runs.end(), list.faultCases.begin(), list.faultCases.end());
  if (options.powerLossMatrix) list.powerLoss = suite::powerLossRuns(target, chosen, runDir + "/power-loss");
  list.runs.insert(list.runs.end(), list.nemesisCells.begin(), list.nemesisCells.end());
  list.runs.insert(list.runs.end(), list.powerLoss.begin(), list.powerLoss.end());
  return list;
}

std::vector<suite::Plan> plansOf(const std::vector<suite::Run>& runs, const suite::Target& target) {
  std::vector<suite::Plan> plans;
  for (const suite::Run& run : runs) {
    for (suite::Plan& plan : suite::planRun(run, target)) plans.push_back(std::move(plan));
  }
  return plans;
}

// What the target expects other than PASS, and every matrix's cells, before anything runs.
void printPlans(const Options& options, const RunList& list, const suite::Target& target) {
  std::vector<suite::Plan> healthy;
  for (const suite::Run& run : suite::healthyRuns([&](const suite::Scenario& s) { return selected(options, s); }, "")) {
    for (suite::Plan& plan : suite::planRun(run, target)) {
      if (!plan.reason.empty()) healthy.push_back(std::move(plan));
    }
  }
  if (!healthy.empty()) std::cout << "\n=== What this target gives on healthy runs ===\n" << suite::plansTable(healthy);
  if (options.faultMatrix) {
    std::cout << "\n=== Fault cases of target " << target.name << " ===\n"
              << (list.faultCases.empty() ? "(none)\n" : suite::plansTable(plansOf(list.faultCases, target)));
  }
  if (options.nemesisMatrix) {
    std::cout << "\n=== Nemeses, applied from outside to the servers of target " << target.name << " ===\n"
              << (list.nemesisCells.empty() ? "(none)\n" : suite::plansTable(plansOf(list.nemesisCells, target)));
  }
  if (options.powerLossMatrix) {
    std::cout << "\n=== Crash configurations of target " << target.name << ", under a kill and under a power cut ===\n"
              << (list.powerLoss.empty() ? "(none)\n" : suite::plansTable(plansOf(list.powerLoss, target)));
  }
  std::cout << std::flush;
}

// FLAKY lines for programs whose healthy verdict changed over the rounds; true when there is none.
bool printFlaky(const std::vector<suite::Result>& results, int rounds) {
  std::map<std::string, std::set<std::string>> verdictsSeen;  // program -> verdicts over rounds
  for (const suite::Result& r : results) {
    if (r.plan.healthy() && !r.skipped()) verdictsSeen[r.plan.program].insert(r.shownVerdict());
  }
  bool steady = true;
  for (const auto& [program, verdicts] : verdictsSeen) {
    if (verdicts.size() < 2) continue;
    steady = false;
    std::string list;
    for (const auto& v : verdicts) list += (list.empty() ? "" : ", ") + v;
    std::cout << "FLAKY: " << program << " gave different verdicts over " << rounds << " rounds: " << list << "\n";
  }
  return steady;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  suite::Target target;
  try {
    if (!parse(argc, argv, &options)) return kAllAsExpected;
    target = suite::findTarget(options.target);
    suite::checkTarget(target);
    if (options.list) {
      std::cout << suite::listing(target);
      return kAllAsExpected;
    }
    suite::checkClientLibraryDirs(target);
  } catch (const suite::TargetError& e) {
    std::cerr << "tarnwick_suite: " << e.what() << "\n";
    return kBadInvocation;
  } catch (const std::exception& e) {
    std::cerr << "tarnwick_suite: " << e.what() << "\n" << kUsage;
    return kBadInvocation;
  }
  suite::installInterruptHandler();

  const std::string runDir = options.resultsRoot + "/run-" + timestamp() + "-" + std::to_string(getpid());
  std::filesystem::create_directories(runDir);
  const std::string mode = target.name + ", " + (options.quick ? "quick" : "full") +
                           (options.faultMatrix ? " + fault matrix" : "") +
                           (options.nemesisMatrix ? " + nemesis matrix" : "") +
                           (options.powerLossMatrix ? " + power-loss matrix" : "");
  std::cout << "tarnwick suite (" << mode << "); results in " << runDir << "\n"
            << "target " << target.name << ": " << target.description
            << (target.file.empty() ? "" : " (" + target.file + ")") << "\n";
  const RunList list = runsOf(options, target, runDir);
  printPlans(options, list, target);

  suite::PlaySettings settings;
  settings.quick = options.quick;
  settings.keepData = options.keepData;
  settings.externalSetups = options.externalSetups;
  std::vector<suite::Result> results;
  std::vector<suite::Result> powerLossResults;
  const size_t firstPowerLoss = list.runs.size() - list.powerLoss.size();
  try {
    std::string round;
    for (size_t i = 0; i < list.runs.size(); ++i) {
      const suite::Run& run = list.runs[i];
      if (options.repeat > 1 && run.cell == nullptr && run.faultCase == nullptr && run.resultsDir != round) {
        round = run.resultsDir;
        std::cout << "\n======== round " << round.substr(round.rfind('-') + 1) << " of " << options.repeat
                  << " ========\n";
      }
      for (suite::Result& r : suite::playRun(run, target, settings)) {
        if (i >= firstPowerLoss) powerLossResults.push_back(r);
        results.push_back(std::move(r));
      }
    }
  } catch (const suite::Interrupted&) {
    std::cout.flush();
    std::cerr << "\ntarnwick_suite: interrupted; every server it started has been stopped\n";
    return 130;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "\ntarnwick_suite: " << e.what() << "\n";
    return kBadInvocation;
  }

  std::cout << "\n=== Verdicts ===\n" << suite::verdictTable(results);
  const bool steady = printFlaky(results, options.repeat);
  if (options.faultMatrix) std::cout << "\n=== Fault matrix ===\n" << suite::faultMatrix(results);
  if (options.nemesisMatrix) std::cout << "\n=== Nemesis matrix ===\n" << suite::nemesisMatrix(results);
  if (options.powerLossMatrix) {
    std::cout << "\n=== Power-loss matrix ===\n" << suite::powerLossMatrix(powerLossResults);
  }
  std::cout << "\nClient libraries the loader picked:\n";
  std::set<std::string> shown;
  for (const suite::Result& r : results) {
    if (r.plan.healthy() && shown.insert(r.plan.program).second) {
      std::cout << "  " << r.plan.program << ": " << r.library << "\n";
    }
  }

  std::ofstream(runDir + "/report.json") << suite::jsonReport(results, mode, target.name);
  std::ofstream(runDir + "/junit.xml") << suite::junitReport(results, "tarnwick suite (" + mode + ")");
  std::ofstream(runDir + "/report.html") << suite::renderPage(results, mode);
  std::cout << "\nReports: " << runDir << "/report.json, " << runDir << "/junit.xml\n"
            << "suite: the run's page: " << std::filesystem::absolute(runDir + "/report.html").string() << "\n";
  if (!suite::allAsExpected(results) || !steady) {
    std::cout << "suite: SOME PROGRAMS DID NOT END AS EXPECTED\n";
    return kNotAsExpected;
  }
  if (!suite::allRan(results)) {
    std::cout << "suite: NOT EVERYTHING RAN: the programs that ran ended as expected; the SKIPPED ones say why\n";
    return kNotEverythingRan;
  }
  std::cout << "suite: every program ended as expected\n";
  return kAllAsExpected;
}
