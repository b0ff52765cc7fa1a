// What other work took from a run, measured from outside while it runs.
//
// Sampled every few hundred milliseconds over the run's window:
//   - the machine's CPU time (/proc/stat: every state but idle and iowait)
//     against the CPU time of the run's own processes (utime + stime of
//     /proc/PID/stat for the program, every process of its servers, the
//     probe) and of every process at idle priority (SCHED_IDLE, or nice 19:
//     work that takes only what the run leaves, such as this project's own
//     builds beside its tests): what is left is the share other work took
//     of the machine's processors. A process that ends keeps its last sample, so at most one
//     period of its time is missed; a server that eats the processors itself
//     is counted as the run's own and never excuses it.
//   - how long the run's threads waited for a processor while runnable
//     (/proc/PID/task/*/schedstat, second field), against the time they ran
//     plus that wait;
//   - the machine's CPU and I/O pressure (/proc/pressure/*, "some avg10"),
//     where the kernel has it.
//
// Only the processors the runner may use count (its affinity, which the
// programs and servers it starts inherit): in a container or a CI job held to
// a few of the host's processors, the others' work elsewhere takes nothing
// from the run, and counting their idle time would hide the work beside it.
//
// The root of /proc and the processors are parameters so that tests can give
// their own. Not thread-safe: one sampler, driven by the player's thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace suite {

struct MachineLoad {
  double othersCpuPercent = 0;  // of the machine's processors over the window, taken by other work
  double ownCpuPercent = 0;     // of the machine's processors, taken by the run's own processes
  double idleCpuPercent = 0;    // of the machine's processors, taken by work at idle priority
  double waitedPercent = 0;     // of the run's threads' runnable time, spent waiting for a processor
  std::optional<double> cpuPressure = std::nullopt;  // the highest "some avg10" seen, per cent
  std::optional<double> ioPressure = std::nullopt;
  double windowMs = 0;
  int processors = 1;
  // "others took 61 % of the CPU; the run's threads waited 38 % of their run time (cpu pressure 72 %)"
  std::string line() const;
  // What all other work took, at idle priority or not: idle-priority work yields the processors but
  // still slows a run beside it (the disk, the caches; docs/machine-load.md has the figures).
  double takenByOthersPercent() const { return othersCpuPercent + idleCpuPercent; }
};

class MachineLoadMeter {
 public:
  // `processors`: the numbers of the processors that count; the runner's affinity by default.
  explicit MachineLoadMeter(std::string procRoot = "/proc", std::set<int> processors = processorsOfThisProcess());

  // The processors this process may run on (sched_getaffinity); empty where that cannot be read.
  static std::set<int> processorsOfThisProcess();

  // One sample: the machine's counters and those of `ownPids` (and their threads).
  void sample(const std::vector<pid_t>& ownPids);
  // The window from the first sample to the last; none before two samples.
  std::optional<MachineLoad> load() const;

 private:
  struct Machine {
    uint64_t busyTicks = 0;
    uint64_t totalTicks = 0;
    int processors = 0;
    bool everyProcessor = true;  // the run may use every processor: the total line is the machine's
  };
  struct Own {
    uint64_t cpuTicks = 0;   // utime + stime
    uint64_t runNs = 0;      // schedstat: time on a processor
    uint64_t waitedNs = 0;   // schedstat: time runnable, waiting
  };
  std::optional<Machine> readMachine() const;
  std::optional<Own> readProcess(pid_t pid) const;
  // The CPU ticks of every process at idle priority now, by pid: where the run is held to some of
  // `machine`'s processors, those that last ran on one of them.
  std::map<pid_t, uint64_t> idleClassTicks(const Machine& machine) const;
  std::optional<double> readPressure(const std::string& resource) const;

  const std::string root_;
  const std::set<int> allowed_;  // empty: every processor of the machine counts
  int processors_ = 1;
  std::optional<Machine> first_, last_;
  std::map<pid_t, Own> firstOwn_, lastOwn_;  // per process: at its first sample, at its latest
  std::map<pid_t, uint64_t> firstIdle_, lastIdle_;  // the same for processes at idle priority
  std::optional<double> cpuPressure_, ioPressure_;
};

}  // namespace suite
