// Reading what other work took from a run out of /proc.
#include "machine_load.h"

#include <dirent.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <numeric>
#include <sstream>

namespace suite {

namespace {

// Rounds to a whole percent, so 12.4 becomes "12 %".
std::string percentText(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f %%", value);
  return text;
}

// Gives an empty list when the folder cannot be opened, as happens when a process ends between two
// reads, so callers simply loop over nothing. The dot filter drops "." and "..".
std::vector<std::string> entriesOf(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return names;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') names.push_back(entry->d_name);
  }
  ::closedir(dir);
  return names;
}

}  // namespace

std::string MachineLoad::line() const {
  std::string text = "others took " + percentText(othersCpuPercent) + " of the CPU" +
                     (idleCpuPercent >= 1 ? " (and work at idle priority " + percentText(idleCpuPercent) + ")" : "") +
                     "; the run's threads waited " + percentText(waitedPercent) + " of their run time";
  // This is the highest reading among the samples, not an average over the window. I/O pressure is
  // collected too but left out of this text.
  if (cpuPressure) text += " (CPU pressure up to " + percentText(*cpuPressure) + ")";
  return text;
}

MachineLoadMeter::MachineLoadMeter(std::string procRoot, std::set<int> processors)
    : root_(std::move(procRoot)), allowed_(std::move(processors)) {}

// Pid 0 asks for the calling thread's affinity. A failed call gives an empty set, which
// readMachine() matches to no processor and so answers with the whole machine.
std::set<int> MachineLoadMeter::processorsOfThisProcess() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::set<int> processors;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return processors;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) processors.insert(cpu);
  }
  return processors;
}

std::optional<MachineLoadMeter::Machine> MachineLoadMeter::readMachine() const {
  // user nice system idle iowait irq softirq steal (guest time is inside user already)
  using Ticks = std::array<uint64_t, 8>;
  std::ifstream stat(root_ + "/stat");
  std::optional<Ticks> total;
  std::map<int, Ticks> perProcessor;
  for (std::string line; std::getline(stat, line);) {
    if (line.compare(0, 3, "cpu") != 0) continue;
    std::istringstream fields(line);
    std::string label;
    fields >> label;
    Ticks ticks{};
    for (uint64_t& value : ticks) {
      // A cpu line with fewer than eight numbers voids the whole reading, and sample() then skips
      // its turn rather than compare unlike totals.
      if (!(fields >> value)) return std::nullopt;
    }
    if (label == "cpu") {
      total = ticks;
    } else if (label.size() > 3 && label.find_first_not_of("0123456789", 3) == std::string::npos) {
      perProcessor[std::stoi(label.substr(3))] = ticks;
    }
  }
  if (!total) return std::nullopt;
  Machine m;
  // The total line where every processor listed counts, or none does (a /proc that numbers them
  // otherwise, as lxcfs may): the affinity cannot pick the run's processors out of it then.
  const auto allowedListed = std::count_if(perProcessor.begin(), perProcessor.end(),
                                           [&](const auto& p) { return allowed_.count(p.first) > 0; });
  // With processors 0 to 3 listed, an allowed set of {0, 1} matches 2 of 4, so their two lines are
  // summed; {8, 9} matches none, so the total line is used.
  m.everyProcessor = allowedListed == 0 || allowedListed == static_cast<long>(perProcessor.size());
  auto add = [&m](const Ticks& ticks) {
    const uint64_t sum = std::accumulate(ticks.begin(), ticks.end(), uint64_t{0});
    m.totalTicks += sum;
    // Indices 3 and 4 are idle and iowait, so time spent waiting for a disk is not busy. Ticks of
    // 100 0 50 800 50 0 0 0 add 1000 to the total and 150 to busy.
    m.busyTicks += sum - ticks[3] - ticks[4];
  };
  if (m.everyProcessor) {
    add(*total);
    m.processors = static_cast<int>(perProcessor.size());
  } else {
    for (const auto& [cpu, ticks] : perProcessor) {
      if (!allowed_.count(cpu)) continue;
      add(ticks);
      ++m.processors;
    }
  }
  return m;
}

// CPU ticks come from the process's own stat line, run and wait times from summing its threads. A
// thread that has ended drops out of that sum, so those two can shrink between samples; load()
// allows for it. Empty when the process is gone.
std::optional<MachineLoadMeter::Own> MachineLoadMeter::readProcess(pid_t pid) const {
  const std::string folder = root_ + "/" + std::to_string(pid);
  std::ifstream stat(folder + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return std::nullopt;
  // The name in parentheses may hold spaces: the fields count from after its closing one.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Skipping the parenthesis and the space after it lands on field 3, the state, which is why the
  // loop counts from 3.
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  Own own;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    // Fields 14 and 15 are user and system time in clock ticks, the unit of the machine's totals,
    // so load() can subtract one from the other.
    if (i == 14 || i == 15) own.cpuTicks += std::stoull(field);
  }
  for (const std::string& task : entriesOf(folder + "/task")) {
    std::ifstream schedstat(folder + "/task/" + task + "/schedstat");
    uint64_t run = 0, waited = 0;
    // The first two numbers are nanoseconds spent running and nanoseconds spent runnable but
    // waiting for a processor.
    if (schedstat >> run >> waited) {
      own.runNs += run;
      own.waitedNs += waited;
    }
  }
  return own;
}

// Maps each process at idle priority to the CPU ticks it has used since it started; sample() turns
// these into a baseline and a latest value.
std::map<pid_t, uint64_t> MachineLoadMeter::idleClassTicks(const Machine& machine) const {
  std::map<pid_t, uint64_t> ticks;
  for (const std::string& name : entriesOf(root_)) {
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(root_ + "/" + name + "/stat");
    std::string text;
    if (!std::getline(stat, text)) continue;
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    uint64_t cpu = 0;
    long nice = 0, processor = 0, policy = 0;
    for (int i = 3; i <= 41 && fields >> field; ++i) {
      if (i == 14 || i == 15) cpu += std::stoull(field);
      if (i == 19) nice = std::stol(field);
      if (i == 39) processor = std::stol(field);
      if (i == 41) policy = std::stol(field);
    }
    constexpr long kSchedIdle = 5;
    // Where the run is held to some processors, by the one it last ran on: a sample's approximation.
    const bool beside = machine.everyProcessor || allowed_.count(static_cast<int>(processor)) > 0;
    if ((policy == kSchedIdle || nice >= 19) && beside) {
      ticks[static_cast<pid_t>(std::stol(name))] = cpu;
    }
  }
  return ticks;
}

// Takes avg10 from the "some" line: the percentage of the last ten seconds in which at least one
// task was stalled on the resource. Empty where the kernel offers no such file.
std::optional<double> MachineLoadMeter::readPressure(const std::string& resource) const {
  std::ifstream pressure(root_ + "/pressure/" + resource);
  for (std::string line; std::getline(pressure, line);) {
    double avg10 = 0;
    if (std::sscanf(line.c_str(), "some avg10=%lf", &avg10) == 1) return avg10;
  }
  return std::nullopt;
}

// Needs at least two calls around the work to be measured: the first sets the baselines, later
// ones move the end of the window. When the machine's totals cannot be read, nothing changes.
void MachineLoadMeter::sample(const std::vector<pid_t>& ownPids) {
  const std::optional<Machine> machine = readMachine();
  if (!machine) return;
  const bool firstSample = !first_;
  if (firstSample) first_ = machine;
  processors_ = std::max(machine->processors, 1);
  last_ = machine;
  for (pid_t pid : ownPids) {
    const std::optional<Own> own = readProcess(pid);
    if (!own) continue;
    // A process that started within the window spent all its time in it.
    if (!firstOwn_.count(pid)) firstOwn_[pid] = firstSample ? *own : Own{};
    // A process that ends keeps its last reading, so what it used up to then still counts as the
    // run's own.
    lastOwn_[pid] = *own;
  }
  for (const auto& [pid, ticks] : idleClassTicks(*machine)) {
    // The run's own processes stay out even at idle priority, or load() would subtract their ticks
    // from busy twice.
    if (std::find(ownPids.begin(), ownPids.end(), pid) != ownPids.end()) continue;
    if (!firstIdle_.count(pid)) firstIdle_[pid] = firstSample ? ticks : 0;
    lastIdle_[pid] = ticks;
  }
  auto highest = [](std::optional<double>& seen, std::optional<double> now) {
    if (now && (!seen || *now > *seen)) seen = now;
  };
  highest(cpuPressure_, readPressure("cpu"));
  highest(ioPressure_, readPressure("io"));
}

// Works on differences between the first and latest samples, and gives nothing until the machine's
// total has advanced between them.
std::optional<MachineLoad> MachineLoadMeter::load() const {
  if (!first_ || !last_ || last_->totalTicks <= first_->totalTicks) return std::nullopt;
  uint64_t ownTicks = 0, runNs = 0, waitedNs = 0;
  for (const auto& [pid, last] : lastOwn_) {
    const Own& first = firstOwn_.at(pid);
    // The counters are unsigned, so the min keeps a fallen one from wrapping: first 50, last 30
    // gives 30 - 30 = 0.
    ownTicks += last.cpuTicks - std::min(first.cpuTicks, last.cpuTicks);
    runNs += last.runNs - std::min(first.runNs, last.runNs);
    waitedNs += last.waitedNs - std::min(first.waitedNs, last.waitedNs);
  }
  uint64_t idleTicks = 0;
  for (const auto& [pid, last] : lastIdle_) idleTicks += last - std::min(firstIdle_.at(pid), last);
  const double total = static_cast<double>(last_->totalTicks - first_->totalTicks);
  const double busy = static_cast<double>(last_->busyTicks - std::min(first_->busyTicks, last_->busyTicks));
  MachineLoad load;
  load.processors = processors_;
  const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
  // The total adds up all counted processors, hence the division: 4000 ticks over 4 processors at
  // 100 a second is 10000 ms.
  load.windowMs = total / processors_ * 1000.0 / static_cast<double>(ticksPerSecond > 0 ? ticksPerSecond : 100);
  load.ownCpuPercent = std::min(100.0, static_cast<double>(ownTicks) * 100 / total);
  load.idleCpuPercent = std::min(100.0, static_cast<double>(idleTicks) * 100 / total);
  // What remains of busy once the run and idle-priority work are taken out: of 1000 ticks, 600
  // busy, 400 own and 50 idle-priority leave 150, or 15 %. The readings are taken one after
  // another, so the remainder can fall below zero; subtracting as doubles lets the clamp catch
  // that.
  load.othersCpuPercent =
      std::clamp((busy - static_cast<double>(ownTicks) - static_cast<double>(idleTicks)) * 100 / total, 0.0, 100.0);
  // The share is of running and waiting together: 300 ms run and 100 ms waited give 25 %. The zero
  // case avoids dividing by zero when no thread time was read.
  load.waitedPercent = runNs + waitedNs == 0 ? 0 : static_cast<double>(waitedNs) * 100 / static_cast<double>(runNs + waitedNs);
  load.cpuPressure = cpuPressure_;
  load.ioPressure = ioPressure_;
  return load;
}

}  // namespace suite
