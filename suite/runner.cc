// tarnwick_suite: runs the nine programs against the servers of a target
// (refserver by default, started by the runner with the settings each promise
// needs), then prints a verdict table and writes JSON and JUnit reports and a
// page. --fault-matrix also runs every program under each of the target's
// fault cases, --nemesis-matrix under each of its nemeses, each with the
// outcome it must give. Every run, healthy or a matrix's cell, is planned
// first and played by one loop; every report reads the one list of results.
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>

#include "listing.h"
#include "compare.h"
#include "merge.h"
#include "compare_page.h"
#include "contract_gate.h"
#include "page.h"
#include "plan.h"
#include "player.h"
#include "report.h"
#include "server_group.h"
#include "scenarios.h"
#include "server.h"
#include "shard.h"

namespace {

// Exit statuses.
constexpr int kAllAsExpected = 0;
constexpr int kNotAsExpected = 1;
constexpr int kBadInvocation = 2;   // bad arguments, a malformed target file, or a target that cannot run here
constexpr int kNotEverythingRan = 3;  // every program that ran ended as expected, but some were skipped
constexpr int kNothingJudged = 4;     // nothing ran, or the run stopped: another process holds a server's port
// 128 plus 2, the number of SIGINT: the status a shell reports for a program that Ctrl-C ended.
constexpr int kInterrupted = 130;

// How long a run that was MACHINE BUSY waits for a calmer machine before it is played again.
constexpr std::chrono::seconds kCalmerMachinePatience{30};

// The program's name is spelled here exactly as in kBuildName, because usage() finds it by that
// text and puts the runner's own name in its place. A different spelling would be printed as it
// stands.
const char* const kUsageTemplate =
    "usage: tarnwick_suite [--target NAME|FILE] [--external-setup SETUP[,SETUP...]] [--quick]\n"
    "                      [--only PROGRAM[,PROGRAM...]] [--repeat N] [--busy-retries N] [--fault-matrix]\n"
    "                      [--nemesis-matrix]\n"
    "                      [--power-loss-matrix] [--keep-data] [--results DIR] [--ignore-client-contract]\n"
    "                      [--baseline RUN_DIR[,RUN_DIR...] [--band PERCENT]] [--shard K/N]\n"
    "       tarnwick_suite --list [--target NAME|FILE]\n"
    "       tarnwick_suite --merge SHARD_RUN_DIR... [--results DIR]\n"
    "       tarnwick_suite --compare BASELINE_RUN_DIR[,BASELINE_RUN_DIR...] RUN_DIR [--band PERCENT]\n"
    "\n"
    "  --target          the servers to judge: refserver (default), external (started by hand on\n"
    "                    127.0.0.1:9005 and :9006), a file name of targets/ or a path to a target file\n"
    "  --external-setup  with --target external: the set-ups that hold, from single, pinned, pair;\n"
    "                    the programs needing any other set-up are SKIPPED\n"
    "  --quick           shorter runs with smaller memory caps (the nine programs in about two minutes)\n"
    "  --only            run only these programs (the crash pair runs together)\n"
    "  --repeat N        run the healthy suite N times and report any verdict that changes as FLAKY\n"
    "  --busy-retries N  play a run that was MACHINE BUSY (only a speed criterion failed while other work took\n"
    "                    the machine) again, up to N times, each once a wait of up to 30 s finds the machine\n"
    "                    calmer (default 2; 0: never)\n"
    "  --fault-matrix    also run each program under each of the target's fault cases\n"
    "  --nemesis-matrix  also run each program under each of its nemeses (pauses, kills and restarts,\n"
    "                    a full disk, a power cut, network cuts, loss and a narrow link), applied from\n"
    "                    outside to the servers of the target; the network ones only in a network\n"
    "                    namespace of the runner's own (unshare -n)\n"
    "  --power-loss-matrix  also play the crash pair under each of the target's crash configurations\n"
    "                    (its healthy one and its crash fault cases) twice: under a kill, and under a\n"
    "                    power cut (lossyfs under the data folder: every write not synced is lost)\n"
    "  --keep-data       keep every server's data (by default only where a program did not end as expected)\n"
    "  --results DIR     where the run's folder goes (default: results)\n"
    "  --ignore-client-contract  run the programs even when the target's client library, not built by this\n"
    "                    project, does not keep the client contract (client-contract.md); by default the\n"
    "                    conformance kit checks such a library first and a broken rule stops the run\n"
    "  --list            print the programs with their promises and arguments, the target's fault cases\n"
    "                    and healthy configurations, and the nemesis cells, then end (nothing runs)\n"
    "  --baseline DIR    after the run, compare it with the run in DIR (a run folder of the same mode;\n"
    "                    another target is compared and flagged): verdicts side by side, each figure's\n"
    "                    change, regressions beyond the noise; several baselines (made at other\n"
    "                    moments): a figure counts only when it regresses against every one\n"
    "  --compare A B     compare two runs already made (run folders; no server is started); A may\n"
    "                    be several baselines, A1,A2,...\n"
    "  --band PERCENT    the smallest change of a figure that counts (default 10); with 3 or more\n"
    "                    --repeat rounds a side, the rounds must also differ beyond their noise\n"
    "  --shard K/N       play only shard K of N of the list of runs, K counted from 1 to N: the runs at\n"
    "                    positions K, K+N, K+2N, ... of the list, so that N jobs of a CI system together\n"
    "                    play every run once; the run folder records which shard of which list it holds\n"
    "  --merge DIR...    make one run folder of the shards' run folders (every shard of one list, once):\n"
    "                    its verdicts, matrices, report.json, junit.xml, page and exit status are those\n"
    "                    of a run that played the whole list (docs/ci.md)\n"
    "\n"
    "exit status: 0 every program ended as expected; 1 some did not, or with --baseline a regression;\n"
    "2 bad arguments or target file, a command of the target not installed, a client library that does\n"
    "not keep the client contract (the broken rules listed), an unreadable or incomparable baseline, or\n"
    "servers started by hand without a set-up --external-setup vouched for (the cap that differs named);\n"
    "3 every program judged ended as expected, but some were SKIPPED or MACHINE BUSY; 4 nothing was judged: every\n"
    "program was SKIPPED, or another process holds 127.0.0.1:9005 or :9006 (the run stops there);\n"
    "130 interrupted (the reports hold the programs that had finished)\n"
    "--compare: 0 no regression; 1 a regression; 2 bad arguments, an unreadable run or runs that cannot be\n"
    "compared (quick against full, nothing in common)\n"
    "--shard: as a run, of its shard's runs (0 for a shard with no runs); --merge: as a run of the whole\n"
    "list, or 2 for folders that are not every shard of one list once, each played to its end\n";

// The name the runner was started by: tarnwick_suite in the build,
// tarnwick-suite installed. Set once, first thing in main.
constexpr std::string_view kBuildName = "tarnwick_suite";
// Starts as the build's name, so a run whose argv is empty still has a name for its messages.
std::string gName(kBuildName);

// The usage text under the runner's own name.
std::string usage() {
  std::string text = kUsageTemplate;
  // The search goes on after the name just put in, not at its start. The new name may contain the
  // old one: started as tarnwick_suite, a search from `at` would find the same 14 characters again
  // and never end.
  for (size_t at = text.find(kBuildName); at != std::string::npos; at = text.find(kBuildName, at + gName.size())) {
    text.replace(at, kBuildName.size(), gName);
  }
  return text;
}

// What the command line asked for. The defaults here are those of a plain healthy run, and
// parseOptions overwrites them as it reads. SuiteRun keeps a reference to this object, so it must
// outlive the run.
struct Options {
  bool quick = false;
  bool faultMatrix = false;
  bool nemesisMatrix = false;
  bool powerLossMatrix = false;
  bool keepData = false;
  bool list = false;
  bool ignoreClientContract = false;
  int repeat = 1;
  // Counts the plays after the first: with 2, a run is played at most three times.
  int busyRetries = 2;
  // Holds the name of a scenario's first program, whichever of its programs was typed; selected()
  // compares with that same name. Empty means that --only restricts nothing.
  std::set<std::string> only;
  std::string resultsRoot = "results";
  std::string target = "refserver";
  std::set<std::string> externalSetups;
  // Comparison with a baseline: --compare's two runs, or --baseline's one.
  std::vector<std::string> compare;
  // Kept as typed, commas included: loadReports takes it whole, and the comparison's title and the
  // regression line print it.
  std::string baseline;
  suite::Band band;
  bool runOptions = false;  // an option that only a run takes
  std::optional<suite::Shard> shard;
  std::vector<std::string> merge;  // --merge's shard run folders
  // Records names, not values, so a check can refuse an option even when its value equals the
  // default. A value taken by value() never gets in here.
  std::set<std::string> given;     // every option given
};

// Splits at commas without trimming: "a,b" gives two items, "a,,b" gives three with an empty one
// in the middle, a trailing comma adds nothing, and an empty text gives an empty list.
std::vector<std::string> commaList(const std::string& text) {
  std::vector<std::string> items;
  std::stringstream list(text);
  for (std::string item; std::getline(list, item, ',');) items.push_back(item);
  return items;
}

// Fills `options` from the arguments. False means that the help was printed and the program should
// end with success. A bad argument is thrown as std::invalid_argument, which main answers with the
// message, the usage text and status 2.
bool parseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument and moves `i` past it, so the loop does not read a value as an
    // option. Whatever follows is taken, even if it starts with "--"; only the end of the
    // arguments throws.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
      return argv[++i];
    };
    // Set for whatever argument is not --compare or --band, before the branches look at it. The
    // two folders of --compare do not set it, since value() steps over them.
    options->runOptions = options->runOptions || (arg != "--compare" && arg != "--band");
    if (arg.starts_with("--")) options->given.insert(arg);
    if (arg == "--compare") {
      // Checked for both folders at once, so that a missing second one gets this message and not
      // the general one of value().
      if (i + 2 >= argc) throw std::invalid_argument("--compare needs two run folders: the baseline and the run");
      // An assignment, so a repeated --compare replaces the earlier pair. The vector therefore
      // holds either nothing or exactly two entries, which compareRuns relies on.
      options->compare = {value()};
      options->compare.push_back(value());
    } else if (arg == "--baseline") {
      options->baseline = value();
    } else if (arg == "--band") {
      const std::string text = value();
      // If std::stod throws, these two keep values that the test below refuses, so the empty
      // handler needs to do nothing.
      size_t used = 0;
      double percent = -1;
      try {
        percent = std::stod(text, &used);
      } catch (const std::exception&) {
      }
      // std::stod stops at the first character it cannot use: "10%" gives 10 with `used` 2 of 3
      // characters, and is refused. The range is written as a negated test because "nan" parses in
      // full, and only the negation refuses it.
      if (used != text.size() || !(percent >= 0 && percent <= 1000)) {
        throw std::invalid_argument("--band takes a percentage from 0 to 1000, not '" + text + "'");
      }
      // The flag tells a band that was asked for from the default one, so that --band without a
      // comparison can be refused after the loop.
      options->band = {percent, true};
    } else if (arg == "--quick") {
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
    } else if (arg == "--ignore-client-contract") {
      options->ignoreClientContract = true;
    } else if (arg == "--repeat") {
      const std::string text = value();
      // Digits only: "2x" is a typo, not 2.
      const bool digits = !text.empty() && text.size() <= 3 && text.find_first_not_of("0123456789") == std::string::npos;
      // Whatever is not one to three digits becomes 0, which the range test below refuses with the
      // same message. The length limit also keeps std::stoi from overflowing: "1000" never reaches
      // it.
      options->repeat = digits ? std::stoi(text) : 0;
      if (options->repeat < 1 || options->repeat > 100) {
        throw std::invalid_argument("--repeat takes a whole number from 1 to 100, not '" + text + "'");
      }
    } else if (arg == "--busy-retries") {
      const std::string text = value();
      const bool digits = !text.empty() && text.size() <= 2 && text.find_first_not_of("0123456789") == std::string::npos;
      // Here 0 is a value the user may give, so the mark for a malformed text is -1. "10" passes,
      // "11" is parsed and then refused by the range, and "100" is refused for its length.
      options->busyRetries = digits ? std::stoi(text) : -1;
      if (options->busyRetries < 0 || options->busyRetries > 10) {
        throw std::invalid_argument("--busy-retries takes a whole number from 0 to 10, not '" + text + "'");
      }
    } else if (arg == "--only") {
      for (const auto& name : commaList(value())) {
        if (!suite::findScenario(name)) throw std::invalid_argument("unknown program '" + name + "'");
        // Either program of a pair leads to the same first name, and the set drops the repeat, so
        // naming both gives one entry.
        options->only.insert(suite::findScenario(name)->programs.front().name);
      }
    } else if (arg == "--target") {
      options->target = value();
    } else if (arg == "--external-setup") {
      for (const auto& name : commaList(value())) {
        bool known = false;
        // The known names come from the scenarios themselves: a set-up that no scenario needs is
        // refused as unknown.
        for (const auto& s : suite::scenarios()) known = known || suite::setupName(s.servers) == name;
        if (!known) throw std::invalid_argument("unknown set-up '" + name + "' (single, pinned or pair)");
        options->externalSetups.insert(name);
      }
    } else if (arg == "--results") {
      options->resultsRoot = value();
    } else if (arg == "--shard") {
      options->shard = suite::parseShard(value());
    } else if (arg == "--merge") {
      while (i + 1 < argc && !std::string_view(argv[i + 1]).starts_with("--")) options->merge.push_back(argv[++i]);
      // The loop above has taken the arguments up to the next one that starts with "--", so
      // options may follow the folders, but a folder whose own name starts that way cannot be
      // given bare.
      if (options->merge.empty()) throw std::invalid_argument("--merge needs the run folders of a list's shards");
    } else if (arg == "--help" || arg == "-h") {
      // Acts as soon as it is reached: later arguments are not read and the checks after the loop
      // do not run, but a mistake before it has already thrown.
      std::cout << usage();
      return false;
    } else {
      throw std::invalid_argument("unknown option '" + arg + "'");
    }
  }
  // The checks between options wait until the loop is over, so the order on the command line does
  // not matter.
  if (!options->compare.empty() && options->runOptions) {
    throw std::invalid_argument("--compare compares two runs already made: it takes only --band besides");
  }
  if (options->band.set && options->compare.empty() && options->baseline.empty()) {
    throw std::invalid_argument("--band goes with --baseline or --compare");
  }
  // Looks at the names given and not at the values: "--merge A B --repeat 1" is refused although 1
  // is the default. The shards' own records say how they were run.
  if (!options->merge.empty() &&
      std::any_of(options->given.begin(), options->given.end(),
                  [](const std::string& o) { return o != "--merge" && o != "--results"; })) {
    throw std::invalid_argument("--merge makes one run of shards already played: it takes only --results besides");
  }
  if (options->shard && options->list) {
    throw std::invalid_argument("--shard plays part of a run's list; --list plays none");
  }
  if (options->shard && !options->baseline.empty()) {
    throw std::invalid_argument("--shard plays part of a list: compare the merged run with --compare BASELINE RUN");
  }
  if (!options->externalSetups.empty() && options->target != "external") {
    throw std::invalid_argument("--external-setup goes with --target external");
  }
  return true;
}

// Local time to the second: eight digits, a dash and six digits, 15 characters and the terminator.
// Two runs may share it, which is why newRunDir adds the process id.
std::string timestamp() {
  char buffer[32];
  const std::time_t now = std::time(nullptr);
  std::strftime(buffer, sizeof buffer, "%Y%m%d-%H%M%S", std::localtime(&now));
  return buffer;
}

// Decides for a whole scenario, so the programs of a pair are taken or left together. The
// comparison uses the first program's name, as parseOptions stored it.
bool selected(const Options& options, const suite::Scenario& scenario) {
  return options.only.empty() || options.only.count(scenario.programs.front().name);
}

suite::ListOptions listOptions(const Options& options) {
  // The lambda keeps a reference to `options`, so the returned value must not be used after that
  // object is gone.
  return {.selected = [&options](const suite::Scenario& scenario) { return selected(options, scenario); },
          .repeat = options.repeat,
          .faultMatrix = options.faultMatrix,
          .nemesisMatrix = options.nemesisMatrix,
          .powerLossMatrix = options.powerLossMatrix};
}

// What the target expects other than PASS, and every matrix's cells, before anything runs.
void printPlans(const Options& options, const std::vector<suite::Run>& runs, const suite::Target& target) {
  using suite::Table;
  // Drawn from the target's healthy runs under --only and not from `runs`, so a shard shows these
  // expectations even for programs it will not play. The empty folder name will do because these
  // runs are only planned here, never played.
  std::vector<suite::Plan> healthy;
  for (suite::Plan& plan : suite::plansOf(suite::healthyRuns(listOptions(options).selected, ""), target, Table::kHealthy)) {
    // A plan without a reason has nothing to explain and is left out; if none is left, the whole
    // section is dropped.
    if (!plan.reason.empty()) healthy.push_back(std::move(plan));
  }
  if (!healthy.empty()) std::cout << "\n=== What this target gives on healthy runs ===\n" << suite::plansTable(healthy);
  // A matrix that was asked for but has no cells in `runs`, as may happen in a shard, prints
  // "(none)"; one that was not asked for prints nothing. The plans are worked out in both cases.
  auto section = [&](bool asked, const std::string& title, std::vector<suite::Plan> plans) {
    if (asked) std::cout << "\n=== " << title << " ===\n" << (plans.empty() ? "(none)\n" : suite::plansTable(plans));
  };
  section(options.faultMatrix, "Fault cases of target " + target.name, suite::plansOf(runs, target, Table::kFaultCase));
  section(options.nemesisMatrix, "Nemeses, applied from outside to the servers of target " + target.name,
          suite::plansOf(runs, target, Table::kNemesis));
  // Kills are gathered first and cuts after them, then sorted by pair alone. The sort must be
  // stable to keep the kill ahead of the cut: kill A, kill B, cut A, cut B becomes kill A, cut A,
  // kill B, cut B.
  std::vector<suite::Plan> powerLoss = suite::plansOf(runs, target, Table::kPowerLossKill);
  for (suite::Plan& plan : suite::plansOf(runs, target, Table::kPowerLossCut)) powerLoss.push_back(std::move(plan));
  std::stable_sort(powerLoss.begin(), powerLoss.end(),
                   [](const suite::Plan& a, const suite::Plan& b) { return a.pair < b.pair; });
  section(options.powerLossMatrix,
          "Crash configurations of target " + target.name + ", under a kill and under a power cut", powerLoss);
  // Output to a pipe or a file is buffered, so without the flush the plans could appear only after
  // runs had begun.
  std::cout << std::flush;
}

// --compare A B: two runs already made, no server.
int compareRuns(const Options& options) {
  try {
    // The first argument may name several baselines and goes through loadReports; the second is
    // one run and goes through loadReport.
    const std::vector<suite::RunReport> baselines = suite::loadReports(options.compare.at(0));
    const suite::RunReport run = suite::loadReport(options.compare.at(1));
    const suite::Comparison comparison = suite::compareRuns(baselines, run, options.band);
    std::cout << suite::comparisonText(comparison);
    // The comparison's text goes to stdout in either case; the first refusal is repeated on
    // stderr, so it is seen when stdout is sent elsewhere. The status comes from the comparison,
    // not from this branch.
    if (!comparison.refusals.empty()) {
      std::cerr << gName << ": cannot compare " << options.compare.at(0) << " with " << options.compare.at(1)
                << ": " << comparison.refusals.front() << "\n";
    }
    return suite::comparisonStatus(comparison);
  } catch (const suite::ReportError& e) {
    std::cerr << gName << ": cannot compare: " << e.what() << "\n";
    return suite::kNotComparable;
  }
}

// A baseline that cannot be read or compared stops the run before anything
// starts: false, with the reason on stderr. Otherwise `baselines` holds them,
// when any were asked for.
bool loadBaseline(const Options& options, const suite::Target& target, std::vector<suite::RunReport>* baselines) {
  // The vector stays empty, and compareWithBaseline takes that as nothing to compare.
  if (options.baseline.empty()) return true;
  try {
    *baselines = suite::loadReports(options.baseline);
  } catch (const suite::ReportError& e) {
    std::cerr << gName << ": --baseline: " << e.what() << "\n";
    return false;
  }
  for (const suite::RunReport& baseline : *baselines) {
    // Before the run only its target and whether it is quick are known, so only these are checked
    // here. The comparison of figures waits for compareWithBaseline, but a hopeless baseline does
    // not cost a whole run.
    const auto refusals = suite::refusalsOf(baseline.target, baseline.quick, target.name, options.quick);
    if (!refusals.empty()) {
      std::cerr << gName << ": --baseline " << baseline.dir << " cannot be compared with this run: " << refusals.front()
                << "\n";
      return false;
    }
  }
  return true;
}

// "results/run-<time>-<pid>", absolute: servers change their working folder
// (redis --dir) and nemeses reach the data through /proc/PID/root, where a
// relative path means something else.
std::string newRunDir(const std::string& resultsRoot) {
  // Only makes the name; play() and mergeRuns create the folder. lexically_normal removes "." and
  // ".." by text alone, so "./a/../results" becomes "results" under the current folder. The
  // process id separates runs started in the same second, such as shards side by side on one
  // machine.
  return std::filesystem::absolute(resultsRoot).lexically_normal().string() + "/run-" + timestamp() + "-" +
         std::to_string(getpid());
}

// The exit status, and the lines that say it.
struct Outcome {
  // The lines belong together with the status: finish() prints them one by one on the terminal and
  // joins them into the page's headline.
  int status;
  std::vector<std::string> lines;
};

// A run's folder and its reports, each from the one list of results: written
// alike by a run that plays its list (or a shard of it) and by a merge of
// shards, which reads its results back from theirs.
class RunFolder {
 public:
  // The parameters have the members' names and are moved from, so `mode` must read the members
  // through `this`. Members are initialised in the order of their declaration, which is why `mode`
  // has to stay declared after the target and the description.
  RunFolder(std::string dir, std::string target, suite::RunDescription description)
      : dir(std::move(dir)), target(std::move(target)), description(std::move(description)),
        mode(suite::modeText(this->target, this->description) +
             (this->description.shard ? ", shard " +
                                            suite::shardText({this->description.shard->index,
                                                              this->description.shard->count})
                                      : "")) {}

  const std::string dir;
  const std::string target;
  suite::RunDescription description;  // a shard's record grows as its runs finish
  // Worked out once at construction. Runs added later to a shard's record do not change it, so the
  // terminal and the reports name the run alike.
  const std::string mode;
  std::vector<suite::Result> results;
  nlohmann::json comparisonJson;  // null: no baseline
  std::string comparisonHtml;

  // The terminal's tables; false when a verdict changed between rounds.
  bool printTables() const {
    std::cout << "\n=== Verdicts ===\n" << suite::verdictTable(results);
    // A flaky verdict makes this return false, and outcome() then ends the run with 1 even if the
    // results all came out as expected.
    const std::vector<std::string> flaky = suite::flakyLines(results, description.repeat);
    for (const std::string& line : flaky) std::cout << line << "\n";
    if (description.faultMatrix) std::cout << "\n=== Fault matrix ===\n" << suite::faultMatrix(results);
    if (description.nemesisMatrix) std::cout << "\n=== Nemesis matrix ===\n" << suite::nemesisMatrix(results);
    if (description.powerLossMatrix) std::cout << "\n=== Power-loss matrix ===\n" << suite::powerLossMatrix(results);
    std::cout << "\nClient libraries the loader picked:\n";
    std::set<std::string> shown;
    for (const suite::Result& r : results) {
      // The test for a healthy run comes first and short-circuits, so a result from a matrix
      // cannot take a program's place in `shown`. With several rounds, the library of the first
      // healthy result is the one printed.
      if (r.plan.healthy() && shown.insert(r.plan.program).second) {
        std::cout << "  " << r.plan.program << ": " << r.library << "\n";
      }
    }
    return flaky.empty();
  }

  // The reports of what has finished; `stopped` says why the run ended early,
  // `headline` how it ended.
  void writeReports(const std::string& stopped, const std::string& headline) const {
    // An early end is added to the mode, so that the three reports say that they are partial.
    const std::string reportMode = stopped.empty() ? mode : mode + ", " + stopped;
    // The JSON text is parsed back so that the comparison can be added as one more key; without a
    // baseline the key is absent, not null.
    nlohmann::json json = nlohmann::json::parse(suite::jsonReport(results, reportMode, target, description));
    if (!comparisonJson.is_null()) json["comparison"] = comparisonJson;
    // Non-ASCII text is written as it is. With the `replace` handler, bytes that are not valid
    // UTF-8 become the replacement character; the default handler would throw and leave no report.
    std::ofstream(dir + "/report.json") << json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace)
                                        << "\n";
    std::ofstream(dir + "/junit.xml") << suite::junitReport(results, "tarnwick suite (" + reportMode + ")");
    std::ofstream(dir + "/report.html")
        << suite::renderPage(results, reportMode, headline, suite::powerLossSection(results) + comparisonHtml);
    std::cout << "\nReports: " << dir << "/report.json, " << dir << "/junit.xml\n"
              << "suite: the run's page: " << dir << "/report.html\n";
  }

  // How the run ended; `regressionAgainst` names the baseline it regressed against, if any.
  Outcome outcome(bool steady, const std::string& regressionAgainst = "") const {
    // The order of these tests ranks the endings. An unexpected result or a changed verdict comes
    // first, so skipped or busy runs elsewhere cannot soften it to 3 or 4.
    if (!suite::allAsExpected(results) || !steady) return {kNotAsExpected, {"SOME PROGRAMS DID NOT END AS EXPECTED"}};
    if (description.shard && results.empty()) {
      // A job of a CI matrix whose share of a short list is nothing: the merge judges the list.
      return {kAllAsExpected, {"this shard has no runs: the list has " + std::to_string(description.shard->runs) +
                                   (description.shard->runs == 1 ? " run" : " runs")}};
    }
    // std::all_of is true for an empty list, so this must come after the test for an empty shard,
    // which would otherwise end with 4 and not 0. A whole run with no results does end here.
    if (std::all_of(results.begin(), results.end(), [](const suite::Result& r) { return r.skipped(); })) {
      return {kNothingJudged, {"NOTHING RAN: every program was SKIPPED; each says why"}};
    }
    // `busy` chooses only the wording, and the status is 3 for skipped and busy runs alike. If
    // there are both, the MACHINE BUSY text is the one given.
    const bool everythingRan = suite::allRan(results);
    const bool busy =
        std::any_of(results.begin(), results.end(), [](const suite::Result& r) { return r.machineBusy(); });
    Outcome outcome{everythingRan ? kAllAsExpected : kNotEverythingRan,
                    {everythingRan ? "every program ended as expected"
                     : busy ? "NOT EVERYTHING WAS JUDGED: the runs judged ended as expected; the MACHINE BUSY ones "
                              "failed only a speed criterion while other work took the machine, and say how much"
                            : "NOT EVERYTHING RAN: the programs that ran ended as expected; the SKIPPED ones say why"}};
    // Replaces a 0 or a 3 by 1 but keeps the first line, so both facts are told. A run that
    // already ended above, with unexpected results or nothing judged, does not get this line.
    if (!regressionAgainst.empty()) {
      outcome.status = kNotAsExpected;
      outcome.lines.push_back("REGRESSION against the baseline " + regressionAgainst);
    }
    return outcome;
  }

  // The reports and the last lines of a run that went to its end, after its tables (`steady`: no
  // verdict changed between rounds); the exit status.
  int finish(bool steady, const std::string& regressionAgainst = "") const {
    // The outcome is worked out once, so the page, the terminal and the exit status agree.
    // `steady` has to come from printTables().
    const Outcome end = outcome(steady, regressionAgainst);
    std::string headline;
    // Two lines become, for example, "every program ended as expected; REGRESSION against the
    // baseline B".
    for (const std::string& line : end.lines) headline += (headline.empty() ? "" : "; ") + line;
    writeReports("", headline);
    for (const std::string& line : end.lines) std::cout << "suite: " << line << "\n";
    return end.status;
  }
};

// Leaves the shard unset; shardDescription adds it when --shard was given.
suite::RunDescription descriptionOf(const Options& options, const suite::Target& target) {
  suite::RunDescription description;
  description.quick = options.quick;
  description.repeat = options.repeat;
  description.faultMatrix = options.faultMatrix;
  description.nemesisMatrix = options.nemesisMatrix;
  description.powerLossMatrix = options.powerLossMatrix;
  description.targetFile = target.file;
  // A digest of the file's text as it is at this moment, so that two runs with the same path but
  // different contents can be told apart. A target without a file keeps the field's default.
  if (!target.file.empty()) description.targetDigest = suite::textDigest(suite::readFileText(target.file));
  return description;
}

// One run of the suite: plays the list (or its shard), writes the reports
// (also when it stops early) and gives the exit status.
class SuiteRun {
 public:
  // `runDir_`, `list_` and `folder_` each use the ones before them, and members are initialised in
  // the order of their declaration: moving one in the class would read a member not yet built.
  // Nothing is created on disk here.
  SuiteRun(const Options& options, const suite::Target& target, std::vector<suite::RunReport> baselines)
      : options_(options), target_(target), baselines_(std::move(baselines)),
        runDir_(newRunDir(options.resultsRoot)), list_(suite::runList(listOptions(options), target, runDir_)),
        folder_(runDir_, target.name, shardDescription(options, target, list_, runDir_)) {}

  int play() {
    // Comes before anything that can fail in the runs, because the handlers below write their
    // reports into this folder.
    std::filesystem::create_directories(folder_.dir);
    std::cout << "tarnwick suite (" << folder_.mode << "); results in " << folder_.dir << "\n"
              << "target " << target_.name << ": " << target_.description
              << (target_.file.empty() ? "" : " (" + target_.file + ")") << "\n";
    // A copy, so that a shard can cut it down while `list_` stays whole: the shard's positions are
    // indexes into `list_`.
    std::vector<suite::Run> runs = list_;
    if (options_.shard) {
      runs.clear();
      // By the rule in the usage text, shard 2 of 3 of a list of seven takes the second and the
      // fifth run.
      for (int at : suite::shardPositions(static_cast<int>(list_.size()), *options_.shard)) runs.push_back(list_[at]);
      std::cout << "shard " << suite::shardText(*options_.shard) << " of a list of " << list_.size() << " runs (list "
                << folder_.description.shard->list << "): plays " << runs.size() << " of them; "
                << gName << " --merge over every shard's run folder makes the whole run\n";
    }
    printPlans(options_, runs, target_);
    // An interruption, a taken port and a set-up that does not hold still write reports of the
    // results gathered so far; another exception writes none. Handlers are tried in order, so the
    // one for std::exception must stay last or it would catch those derived from it.
    try {
      playAll(runs);
    } catch (const suite::Interrupted&) {
      // playAll adds results only after a run has returned, so the run that was cut short is not
      // among them.
      folder_.writeReports("interrupted: only the programs that had finished", "INTERRUPTED");
      std::cout.flush();
      std::cerr << "\n" << gName << ": interrupted; every server it started has been stopped\n";
      return kInterrupted;
    } catch (const suite::PortTaken& e) {
      folder_.writeReports("stopped: a port of its servers was taken", std::string("NO VERDICT: ") + e.what());
      std::cout << "suite: NO VERDICT: " << e.what() << "\n" << std::flush;
      std::cerr << "\n" << gName << ": " << e.what() << "\n";
      return kNothingJudged;
    } catch (const suite::SetUpMismatch& e) {
      folder_.writeReports("stopped: a set-up of the servers started by hand does not hold",
                           std::string("NO VERDICT: ") + e.what());
      std::cout << "suite: NO VERDICT: " << e.what() << "\n" << std::flush;
      std::cerr << "\n" << gName << ": " << e.what() << "\n";
      return kBadInvocation;
    } catch (const std::exception& e) {
      // Flushed first so that, where both streams go to one log, the error comes after the output
      // that led to it.
      std::cout.flush();
      std::cerr << "\n" << gName << ": " << e.what() << "\n";
      return kBadInvocation;
    }
    const bool steady = folder_.printTables();
    // Must stand between the tables and finish(): it sets `regression_` and fills in the
    // comparison that finish() writes into the JSON report and the page.
    compareWithBaseline();
    return folder_.finish(steady, regression_ ? options_.baseline : "");
  }

 private:
  // The run's description; with --shard, which shard of which list it plays.
  static suite::RunDescription shardDescription(const Options& options, const suite::Target& target,
                                                const std::vector<suite::Run>& list, const std::string& runDir) {
    // The fingerprint is taken while the description still has no shard, so the shard's own number
    // does not enter it through the description.
    suite::RunDescription description = descriptionOf(options, target);
    if (options.shard) {
      description.shard = suite::ShardRecord{.index = options.shard->index,
                                             .count = options.shard->count,
                                             .list = suite::listFingerprint(list, target.name, description),
                                             .runs = static_cast<int>(list.size()),
                                             .played = {},
                                             .runFolder = runDir};
    }
    return description;
  }

  void playAll(const std::vector<suite::Run>& runs) {
    suite::PlaySettings settings;
    settings.quick = options_.quick;
    settings.keepData = options_.keepData;
    settings.externalSetups = options_.externalSetups;
    int round = 0;
    for (const suite::Run& run : runs) {
      // Only healthy runs move the round on; the cells of a matrix print no heading. In a shard, a
      // round with none of its runs is passed over without one.
      if (run.table == suite::Table::kHealthy && run.round != round) {
        round = run.round;
        if (options_.repeat > 1) std::cout << "\n======== round " << round << " of " << options_.repeat << " ========\n";
      }
      // One run can give several results, as the crash pair does. They are added only when its
      // replays are over, so an earlier busy play leaves no result of its own in the reports.
      for (suite::Result& r : playUntilJudged(run, settings)) folder_.results.push_back(std::move(r));
      // Recorded after the results are in. An exception out of the play leaves the run out of
      // `played`, so the record names only runs that were finished.
      if (folder_.description.shard) folder_.description.shard->played.push_back(run.index);
    }
  }

  // Plays a run, and again while it is MACHINE BUSY, up to --busy-retries
  // times, each once a bounded wait found the machine calmer (a machine that
  // stays busy would only make it busy again); the output of an earlier play
  // is kept in a folder of its own.
  std::vector<suite::Result> playUntilJudged(const suite::Run& run, const suite::PlaySettings& settings) {
    std::vector<suite::Result> played = suite::playRun(run, target_, settings);
    std::string history;
    // With two retries there are at most three plays, and the last is returned even if it is busy
    // again. With 0 the loop does not start, so there is no wait either.
    for (int replay = 1; replay <= options_.busyRetries; ++replay) {
      // One busy result is enough to play the whole run again, and the other results of that play
      // are replaced too.
      const auto busy = std::find_if(played.begin(), played.end(), [](const suite::Result& r) { return r.machineBusy(); });
      if (busy == played.end()) break;
      const suite::CalmerMachine calmer = suite::waitForCalmerMachine(kCalmerMachinePatience);
      std::cout << "\n>>> suite: " << busy->plan.program << " MACHINE BUSY: " << busy->whyNot << "\n>>> suite: "
                << calmer.said;
      // The results of the last play stand. The reason is added to what earlier plays noted: if
      // the second wait fails, the history holds the busy first play and then "play 2: not played
      // again".
      if (!calmer.calm) {
        std::cout << "; not played again\n" << std::flush;
        for (suite::Result& r : played) {
          r.busyHistory = history + "play " + std::to_string(replay) + ": not played again: " + calmer.said + "\n";
        }
        break;
      }
      // The rename must come before the next play, which writes to the same folder. `busy` points
      // into `played`, so its last use must also come before `played` is assigned again.
      const std::string keptIn = busy->folder + "--machine-busy-" + std::to_string(replay);
      // A failed rename does not stop the replay: the history then says that the output was
      // overwritten and not where it was kept.
      std::error_code ec;
      std::filesystem::rename(busy->folder, keptIn, ec);
      history += "play " + std::to_string(replay) + ": " + busy->whyNot + " (its output: " +
                 (ec ? busy->folder + ", overwritten" : keptIn) + ")\n";
      std::cout << "; playing it again (" << replay << " of " << options_.busyRetries << ")\n" << std::flush;
      played = suite::playRun(run, target_, settings);
      // The new results know nothing of the earlier plays, so the whole history so far is put on
      // them after each replay.
      for (suite::Result& r : played) {
        r.busyReplays = replay;
        r.busyHistory = history;
      }
    }
    return played;
  }

  // Only a whole run is compared with the baseline; the comparison reads
  // this run as a reader of report.json would.
  void compareWithBaseline() {
    if (baselines_.empty()) return;
    // Goes through the same text and parser as a saved report, so that both sides of the
    // comparison have passed through the same form.
    const nlohmann::json json =
        nlohmann::json::parse(suite::jsonReport(folder_.results, folder_.mode, target_.name, folder_.description));
    const suite::Comparison comparison =
        suite::compareRuns(baselines_, suite::parseReport(json, folder_.dir), options_.band);
    std::cout << "\n=== Compared with " << options_.baseline << " ===\n" << suite::comparisonText(comparison);
    regression_ = suite::comparisonStatus(comparison) != suite::kNoRegression;
    folder_.comparisonJson = suite::comparisonJson(comparison);
    folder_.comparisonHtml = suite::comparisonSection(comparison);
  }

  // This and the target are references to objects in main, which live until play() has returned.
  const Options& options_;
  const suite::Target& target_;
  const std::vector<suite::RunReport> baselines_;
  const std::string runDir_;
  const std::vector<suite::Run> list_;  // the whole list, of which a shard plays its part
  RunFolder folder_;
  bool regression_ = false;
};

// --merge DIR...: one run folder of the shards' run folders, with the
// reports and the exit status of a run that played the whole list.
int mergeRuns(const Options& options) {
  std::vector<suite::ShardRun> shards;
  try {
    // All shards are read and checked together before a folder is made, so a merge refused here
    // leaves nothing on disk.
    for (const std::string& dir : options.merge) shards.push_back(suite::loadShard(dir));
  } catch (const suite::ReportError& e) {
    std::cerr << gName << ": cannot merge: " << e.what() << "\n";
    return kBadInvocation;
  }
  if (const std::string why = suite::mergeRefusal(shards); !why.empty()) {
    std::cerr << gName << ": cannot merge: " << why << "\n";
    return kBadInvocation;
  }
  const std::string dir = newRunDir(options.resultsRoot);
  suite::MergedRun merged;
  try {
    std::filesystem::create_directories(dir);
    merged = suite::mergeShards(shards, dir);
  } catch (const std::filesystem::filesystem_error& e) {
    std::error_code ec;
    // Uses the form that does not throw, so that a failed clean-up cannot hide the error being
    // reported.
    std::filesystem::remove_all(dir, ec);  // half a merge is no run folder
    std::cerr << gName << ": cannot merge: " << e.what() << "\n";
    return kBadInvocation;
  }
  RunFolder folder(dir, merged.target, merged.description);
  folder.results = std::move(merged.results);
  // The first shard speaks for the list's size and fingerprint, since the shards have passed as
  // parts of one list. There is at least one, because parseOptions refuses --merge without
  // folders.
  std::cout << "tarnwick suite (" << folder.mode << "); results in " << dir << "\n"
            << "merged from " << shards.size() << " shard" << (shards.size() == 1 ? "" : "s") << " of a list of "
            << shards.front().description.shard->runs << " runs (list " << shards.front().description.shard->list
            << "):\n";
  for (const suite::ShardRun& shard : shards) {
    std::cout << "  shard " << suite::shardText({shard.description.shard->index, shard.description.shard->count})
              << ": " << shard.dir << "\n";
  }
  // The tables are printed first, as the argument is evaluated before the call. A verdict that
  // changed between rounds played by different shards can show only here, where their results are
  // together.
  return folder.finish(folder.printTables());
}

}  // namespace

int main(int argc, char** argv) {
  // Done before the options are read, so that the help and the first error already use this name.
  // The folder is dropped: "build/tarnwick_suite" gives "tarnwick_suite".
  if (argc > 0) gName = std::filesystem::path(argv[0]).filename().string();
  Options options;
  suite::Target target;
  try {
    if (!parseOptions(argc, argv, &options)) return kAllAsExpected;
    // --compare and --merge leave before the target is looked up, so they work on a machine
    // without its file or its servers.
    if (!options.compare.empty()) return compareRuns(options);
    if (!options.merge.empty()) return mergeRuns(options);
    target = suite::findTarget(options.target);
    suite::checkTarget(target);
    // After the target has been checked but before the test of whether it can run here, so a
    // target that is not installed can still be listed.
    if (options.list) {
      std::cout << suite::listing(target);
      return kAllAsExpected;
    }
    suite::checkClientLibraryDirs(target);
    // The reason is thrown so that it reaches the same handler as a malformed target file.
    if (const std::string why = suite::whyTargetCannotRun(target); !why.empty()) throw suite::TargetError(why);
  } catch (const suite::TargetError& e) {
    // A fault in the target is not a mistake in the command line, so the usage text is left out
    // here; the next handler prints it.
    std::cerr << gName << ": " << e.what() << "\n";
    return kBadInvocation;
  } catch (const std::exception& e) {
    std::cerr << gName << ": " << e.what() << "\n" << usage();
    return kBadInvocation;
  }
  std::vector<suite::RunReport> baselines;
  if (!loadBaseline(options, target, &baselines)) return kBadInvocation;
  // Installed before the first step that may start a server, so that from here an interruption can
  // be turned into the Interrupted exception handled below and in play(). The modes that start
  // nothing have already ended.
  suite::installInterruptHandler();
  // A runner killed outright leaves its servers' groups behind; they die here, not with the next run's ports.
  if (const int left = suite::removeLeftoverServerGroups(); left > 0) {
    std::cout << "removed " << left << " server group" << (left == 1 ? "" : "s")
              << " (and their processes) left by a runner that no longer runs\n";
  }
  // Comes before the run is set up, so a refusal or an interruption here leaves no run folder and
  // writes no reports.
  if (!options.ignoreClientContract) {
    try {
      if (const std::string refusal = suite::clientContractRefusal(target, options.externalSetups); !refusal.empty()) {
        std::cerr << gName << ": " << refusal << "\n";
        return kBadInvocation;
      }
    } catch (const suite::Interrupted&) {
      std::cerr << gName << ": interrupted while checking the client contract; its servers have been stopped\n";
      return kInterrupted;
    }
  }
  return SuiteRun(options, target, std::move(baselines)).play();
}
