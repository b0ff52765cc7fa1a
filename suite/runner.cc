// tarnwick_suite: runs the nine programs against reference servers it starts
// itself, each with the settings its promise needs, then prints a verdict
// table and writes JSON and JUnit reports. --fault-matrix also runs every
// program against each fault it claims to catch.
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include "page.h"
#include "report.h"
#include "scenarios.h"

namespace {

const char* const kUsage =
    "usage: tarnwick_suite [--quick] [--only PROGRAM[,PROGRAM...]] [--repeat N] [--fault-matrix]\n"
    "                      [--results DIR]\n"
    "\n"
    "  --quick         shorter runs with smaller memory caps (the whole suite in about a minute)\n"
    "  --only          run only these programs (crash_inserter and crash_verifier run together)\n"
    "  --repeat N      run the healthy suite N times and report any verdict that changes as FLAKY\n"
    "  --fault-matrix  also run each program against each fault it must catch\n"
    "  --results DIR   where the run's folder goes (default: results)\n";

struct Options {
  bool quick = false;
  bool faultMatrix = false;
  int repeat = 1;
  std::set<std::string> only;
  std::string resultsRoot = "results";
};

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
    } else if (arg == "--repeat") {
      const std::string text = value();
      options->repeat = std::stoi(text);
      if (options->repeat < 1 || options->repeat > 100) throw std::invalid_argument("--repeat takes 1 to 100");
    } else if (arg == "--only") {
      std::stringstream list(value());
      for (std::string name; std::getline(list, name, ',');) {
        if (!suite::findScenario(name)) throw std::invalid_argument("unknown program '" + name + "'");
        options->only.insert(suite::findScenario(name)->program);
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
  return true;
}

std::string timestamp() {
  char buffer[32];
  const std::time_t now = std::time(nullptr);
  std::strftime(buffer, sizeof buffer, "%Y%m%d-%H%M%S", std::localtime(&now));
  return buffer;
}

// The place of each program in the suite's order of nine.
int positionOf(const std::string& program) {
  static const std::map<std::string, int> positions = {
      {"integrity_check", 1}, {"pinned_check", 2}, {"mixed_rw_check", 3}, {"crash_inserter", 4},
      {"crash_verifier", 5}, {"replication_check", 6}, {"replica_eviction_check", 7},
      {"multi_project_stress", 8}, {"multi_project_replication_check", 9}};
  return positions.at(program);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  try {
    if (!parse(argc, argv, &options)) return 0;
  } catch (const std::exception& e) {
    std::cerr << "tarnwick_suite: " << e.what() << "\n" << kUsage;
    return 2;
  }
  suite::installInterruptHandler();

  const std::string runDir = options.resultsRoot + "/run-" + timestamp() + "-" + std::to_string(getpid());
  std::filesystem::create_directories(runDir);
  const std::string mode = std::string(options.quick ? "quick" : "full") + (options.faultMatrix ? " + fault matrix" : "");
  std::cout << "tarnwick suite (" << mode << "); results in " << runDir << "\n" << std::flush;

  std::vector<suite::Outcome> healthy, faulty;
  std::map<std::string, std::set<std::string>> verdictsSeen;  // program -> verdicts over repeats
  try {
    for (int round = 1; round <= options.repeat; ++round) {
      suite::RunSettings settings;
      settings.quick = options.quick;
      settings.resultsDir = runDir + (options.repeat > 1 ? "/round-" + std::to_string(round) : "");
      if (options.repeat > 1) std::cout << "\n======== round " << round << " of " << options.repeat << " ========\n";
      for (const suite::Scenario& scenario : suite::scenarios()) {
        if (!options.only.empty() && !options.only.count(scenario.program)) continue;
        for (suite::Outcome& o : suite::runScenario(scenario, settings, nullptr, positionOf(scenario.program), 9)) {
          verdictsSeen[o.program].insert(o.verdict);
          healthy.push_back(std::move(o));
        }
      }
    }
    if (options.faultMatrix) {
      suite::RunSettings settings;
      settings.quick = options.quick;
      settings.resultsDir = runDir + "/faults";
      for (const suite::Scenario& scenario : suite::scenarios()) {
        if (!options.only.empty() && !options.only.count(scenario.program)) continue;
        for (const suite::FaultCase& fault : scenario.faults) {
          for (suite::Outcome& o : suite::runScenario(scenario, settings, &fault)) faulty.push_back(std::move(o));
        }
      }
    }
  } catch (const suite::Interrupted&) {
    std::cout.flush();
    std::cerr << "\ntarnwick_suite: interrupted; every server it started has been stopped\n";
    return 130;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "\ntarnwick_suite: " << e.what() << "\n";
    return 2;
  }

  bool ok = true;
  for (const auto& o : healthy) ok = ok && o.asExpected();
  for (const auto& o : faulty) ok = ok && o.asExpected();
  std::cout << "\n=== Verdicts ===\n" << suite::verdictTable(healthy);
  for (const auto& [program, verdicts] : verdictsSeen) {
    if (verdicts.size() < 2) continue;
    ok = false;
    std::string list;
    for (const auto& v : verdicts) list += (list.empty() ? "" : ", ") + v;
    std::cout << "FLAKY: " << program << " gave different verdicts over " << options.repeat << " rounds: " << list << "\n";
  }
  if (options.faultMatrix) std::cout << "\n=== Fault matrix ===\n" << suite::faultMatrix(faulty);

  std::vector<suite::Outcome> all = healthy;
  all.insert(all.end(), faulty.begin(), faulty.end());
  std::ofstream(runDir + "/report.json") << suite::jsonReport(all, mode);
  std::ofstream(runDir + "/junit.xml") << suite::junitReport(all, "tarnwick suite (" + mode + ")");
  std::ofstream(runDir + "/report.html") << suite::renderPage(healthy, faulty, mode, runDir);
  std::cout << "\nReports: " << runDir << "/report.json, " << runDir << "/junit.xml\n"
            << "suite: the run's page: " << std::filesystem::absolute(runDir + "/report.html").string() << "\n"
            << (ok ? "suite: every program ended as expected\n" : "suite: SOME PROGRAMS DID NOT END AS EXPECTED\n");
  return ok ? 0 : 1;
}
