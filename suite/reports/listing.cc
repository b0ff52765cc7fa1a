// The tables in words, for --list.
#include "listing.h"

#include <sstream>

#include "plan.h"
#include "report.h"
#include "scenarios.h"
#include "server.h"

namespace suite {

namespace {

// shellLine would render an empty list as nothing, so "(none)" keeps the label in the listing from
// standing before a blank.
std::string words(const std::vector<std::string>& args) { return args.empty() ? "(none)" : shellLine(args); }

std::string capsText(const Scenario& s) {
  std::string text = "cap " + std::to_string(s.serverCapMb) + " MB (quick " + std::to_string(s.quickServerCapMb) +
                     " MB)";
  // The follower's caps are named only for a pair, because with any other topology the row's
  // follower figures have no server to apply to.
  if (s.servers == Topology::kPair) {
    text += ", follower cap " + std::to_string(s.followerCapMb) + " MB (quick " +
            std::to_string(s.quickFollowerCapMb) + " MB)";
  }
  return text;
}

std::string verdictsText(const Program& p) {
  std::string text;
  // Each verdict is followed by its exit status, joined with ", ". The separator goes in front of
  // every entry but the first, so nothing needs trimming at the end.
  for (const auto& v : p.verdicts) text += (text.empty() ? "" : ", ") + v.verdict + " " + std::to_string(v.status);
  return text;
}

std::string changesText(const ServerChanges& changes) {
  std::string text;
  if (changes.start) text += "start " + shellLine(*changes.start) + "; ";
  if (!changes.extraArgs.empty()) text += "extra arguments " + shellLine(changes.extraArgs) + "; ";
  for (const auto& setup : changes.setup) text += "then " + shellLine(setup) + "; ";
  if (changes.capMb) text += "cap " + std::to_string(*changes.capMb) + " MB; ";
  if (changes.quickCapMb) text += "quick cap " + std::to_string(*changes.quickCapMb) + " MB; ";
  // Every part above ends in "; ", so the last two characters are cut: "cap 64 MB; " becomes "cap
  // 64 MB". With no changes the text stays empty, which listing() takes as the sign to print no
  // line at all.
  return text.empty() ? "" : text.substr(0, text.size() - 2);
}

// "    under power-loss: expects FAIL — reason" for each cell in which the
// configuration gives its own expectation.
std::string underNemesesText(const Target& target, const Configuration& c, const Configuration* faultCase) {
  std::string text;
  // The result is dereferenced below, so the configuration's program must be one that has a
  // scenario.
  const Scenario* scenario = findScenario(c.program);
  for (const NemesisExpectation& e : c.underNemeses) {
    for (const NemesisCell& cell : scenario->nemeses) {
      // Expectations are matched to the scenario's cells by name. One whose nemesis is not among
      // the cells of this scenario adds no line.
      if (cell.name() != e.nemesis) continue;
      // The expectation is worked out by planRun, as for a real run, rather than read from the
      // table. The last plan is the one shown, and it is copied because the vector it comes from
      // is gone after this statement.
      const Plan plan = planRun({.table = Table::kNemesis, .scenario = scenario, .faultCase = faultCase, .cell = &cell}, target).back();
      text += "    under " + e.nemesis + ": expects " + expectedText(plan) + " — " + e.reason + "\n";
    }
  }
  return text;
}

}  // namespace

std::string listing(const Target& target) {
  std::ostringstream out;
  const RowFilter every = [](const Scenario&) { return true; };
  out << "=== Programs ===\n";
  for (const Scenario& s : scenarios()) {
    for (size_t i = 0; i < s.programs.size(); ++i) {
      const Program& p = s.programs[i];
      out << "[" << positionOf(p.name) << "/" << programCount() << "] " << p.name << " — " << s.promise << "\n";
      // A program with its own arguments runs after the first one of its row, so it names that
      // program and leaves out the servers, which were printed with the first.
      if (p.ownArgs) {
        out << "    arguments: " << words(*p.ownArgs) << ", after " << s.programs.front().name << "\n";
      } else {
        out << "    arguments: " << words(s.args) << " (quick: " << words(s.quickArgs) << ")\n"
            << "    servers:   " << setupName(s.servers) << ", " << capsText(s) << "\n";
      }
      out << "    verdicts:  " << verdictsText(p) << (p.judges ? "" : " (feeds the next program; not judged)")
          << "\n";
      // The built-in nemesis belongs to the row, so it is printed once, under the row's first
      // program.
      if (i == 0 && s.builtInNemesis) {
        const NemesisCell& cell = *s.builtInNemesis;
        out << "    nemesis:   " << nemesisName(cell.nemesis) << " (built in): " << nemesisSchedule(cell.nemesis)
            << " (quick: " << nemesisSchedule(cell.played(true)) << ")\n";
        if (target.external) out << "    not on servers started by hand: " << whyNotOnServersStartedByHand(cell.nemesis) << "\n";
      }
    }
  }
  out << "\n=== Fault cases of target " << target.name << " ===\n";
  const auto faults = faultCaseRuns(target, every, "");
  if (faults.empty()) out << "(none)\n";
  std::vector<Plan> plans;
  for (const Run& run : faults) {
    // One run can give several plans, as a row can hold several programs. They are collected first
    // so that a single table lines up all of them.
    for (Plan& plan : planRun(run, target)) plans.push_back(std::move(plan));
  }
  if (!plans.empty()) out << plansTable(plans);
  for (const Configuration& c : target.faultCases) {
    // The configuration is passed twice: once for its expectations and once as the fault case to
    // plan with. The healthy configurations below pass nullptr there, so their cells are planned
    // without a fault case.
    if (const std::string under = underNemesesText(target, c, &c); !under.empty()) {
      out << c.program << " (case " << c.name << ")\n" << under;
    }
  }
  out << "\n=== Healthy configurations of target " << target.name << " ===\n";
  if (target.healthyConfigurations.empty()) out << "(none: every program runs on the target's plain servers)\n";
  for (const Configuration& c : target.healthyConfigurations) {
    Plan plan = planRun({.scenario = findScenario(c.program)}, target).back();
    out << c.program << ": expects " << expectedText(plan) << " — " << c.reason << "\n";
    // The server and follower lines appear only where the configuration changes something from the
    // target's plain servers.
    if (const std::string server = changesText(c.server); !server.empty()) out << "    server:   " << server << "\n";
    if (const std::string follower = changesText(c.follower); !follower.empty()) {
      out << "    follower: " << follower << "\n";
    }
    out << underNemesesText(target, c, nullptr);
  }
  out << "\n=== Nemesis cells, on target " << target.name << " ===\n";
  if (target.external) {
    // Every cell needs a server's process, data folder or links, which only servers the runner starts give it.
    out << "(none can run on servers started by hand: each needs the servers' processes, data folders or links, "
           "which only servers the runner starts give it)\n";
    return out.str();
  }
  // The vector still holds the fault cases' plans, which would otherwise be printed again in the
  // nemesis table.
  plans.clear();
  for (const Run& run : nemesisRuns(every, "")) {
    for (Plan& plan : planRun(run, target)) plans.push_back(std::move(plan));
  }
  out << (plans.empty() ? "(none)\n" : plansTable(plans));
  // The second pass adds under the table what its rows do not carry: each cell's schedule.
  for (const Run& run : nemesisRuns(every, "")) {
    out << "  " << run.cell->name() << " on " << run.scenario->programs.front().name << ": "
        << nemesisSchedule(run.cell->nemesis) << "\n";
    // The reason is asked for only where the target has control commands of its own; otherwise it
    // stays empty and no line follows.
    const std::string why = target.control ? whyNemesisUnavailable(run.cell->nemesis, target) : "";
    if (!why.empty()) out << "    not through the target's commands: " << why << "\n";
  }
  return out.str();
}

}  // namespace suite
