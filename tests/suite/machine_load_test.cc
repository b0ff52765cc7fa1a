// What other work took from a run, read from a /proc of the test's own: the
// machine's CPU time against the run's processes', the time the run's threads
// waited for a processor, and the pressure the kernel reports.
#include "machine_load.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>

#include "process.h"

namespace {

class FakeProc {
 public:
  FakeProc() : dir_("fake-proc") {}
  const std::string& root() const { return dir_.path(); }

  // The machine's ticks: user nice system idle iowait irq softirq steal, two processors.
  void machine(uint64_t user, uint64_t system, uint64_t idle, uint64_t iowait) {
    std::ofstream(root() + "/stat") << "cpu  " << user << " 0 " << system << " " << idle << " " << iowait
                                    << " 0 0 0 0 0\ncpu0 0 0 0 0 0 0 0 0 0 0\ncpu1 0 0 0 0 0 0 0 0 0 0\nintr 1\n";
  }
  // A process with a name holding spaces and parentheses, its CPU ticks and one thread's schedstat.
  // `idlePriority`: its scheduling policy (the 41st field) is SCHED_IDLE.
  // `processor`: the one it last ran on (the 39th field).
  void process(pid_t pid, uint64_t utime, uint64_t stime, uint64_t runNs, uint64_t waitedNs,
               bool idlePriority = false, int processor = 0) {
    const std::string folder = root() + "/" + std::to_string(pid);
    std::filesystem::create_directories(folder + "/task/" + std::to_string(pid));
    std::ofstream stat(folder + "/stat");
    stat << pid << " (my (odd) name) S 1 1 1 0 -1 0 0 0 0 0 " << utime << " " << stime << " 0 0 20 0 3 0";
    for (int field = 22; field <= 40; ++field) stat << " " << (field == 39 ? processor : 0);
    stat << " " << (idlePriority ? 5 : 0) << " 0 0\n";
    std::ofstream(folder + "/task/" + std::to_string(pid) + "/schedstat") << runNs << " " << waitedNs << " 5\n";
  }
  // Four processors, each given as {busy, idle} ticks; the total line is their sum.
  void processors(const std::array<std::array<uint64_t, 2>, 4>& ticks) {
    uint64_t busy = 0, idle = 0;
    std::string lines;
    for (size_t cpu = 0; cpu < ticks.size(); ++cpu) {
      busy += ticks[cpu][0];
      idle += ticks[cpu][1];
      lines += "cpu" + std::to_string(cpu) + " " + std::to_string(ticks[cpu][0]) + " 0 0 " +
               std::to_string(ticks[cpu][1]) + " 0 0 0 0 0 0\n";
    }
    std::ofstream(root() + "/stat") << "cpu  " << busy << " 0 0 " << idle << " 0 0 0 0 0 0\n" << lines << "intr 1\n";
  }
  void gone(pid_t pid) { std::filesystem::remove_all(root() + "/" + std::to_string(pid)); }
  void pressure(double cpuAvg10) {
    std::filesystem::create_directories(root() + "/pressure");
    std::ofstream(root() + "/pressure/cpu") << "some avg10=" << cpuAvg10 << " avg60=1.00 avg300=1.00 total=9\n"
                                            << "full avg10=0.00 avg60=0.00 avg300=0.00 total=0\n";
  }

 private:
  suite::TempDir dir_;
};

TEST(MachineLoad, OthersShareIsTheMachinesBusyTimeLessTheRunsOwn) {
  FakeProc proc;
  suite::MachineLoadMeter meter(proc.root());
  proc.machine(100, 100, 800, 0);
  proc.process(100, 40, 10, 1'000'000'000, 0);  // the program
  meter.sample({100, 200});
  EXPECT_FALSE(meter.load()) << "one sample is no window";

  // 2000 ticks later (1000 per processor): 1200 busy, of which the program took 300 and a
  // server that started meanwhile 100; the program then ends, keeping its last sample.
  proc.machine(700, 700, 1500, 100);
  proc.process(100, 250, 100, 2'000'000'000, 1'000'000'000);
  proc.process(200, 80, 20, 0, 0);
  proc.process(300, 150, 50, 0, 0, true);  // a build at idle priority: 200 ticks that excuse nothing
  proc.pressure(72.5);
  meter.sample({100, 200});
  proc.gone(100);
  meter.sample({100, 200});

  const std::optional<suite::MachineLoad> load = meter.load();
  ASSERT_TRUE(load);
  EXPECT_EQ(load->processors, 2);
  EXPECT_DOUBLE_EQ(load->ownCpuPercent, 20);
  EXPECT_DOUBLE_EQ(load->idleCpuPercent, 10);
  EXPECT_DOUBLE_EQ(load->othersCpuPercent, 30);
  EXPECT_DOUBLE_EQ(load->waitedPercent, 50);
  ASSERT_TRUE(load->cpuPressure);
  EXPECT_DOUBLE_EQ(*load->cpuPressure, 72.5);
  EXPECT_EQ(load->line(),
            "others took 30 % of the CPU (and work at idle priority 10 %); the run's threads waited 50 % of their run "
            "time (CPU pressure up to 72 %)");
}

// The run itself eating the processors is never other work's share.
TEST(MachineLoad, ARunThatTakesTheMachineItselfLeavesOthersNothing) {
  FakeProc proc;
  suite::MachineLoadMeter meter(proc.root());
  proc.machine(0, 0, 0, 0);
  proc.process(7, 0, 0, 0, 0);
  meter.sample({7});
  proc.machine(900, 100, 0, 0);
  proc.process(7, 950, 50, 0, 0);
  meter.sample({7});
  ASSERT_TRUE(meter.load());
  EXPECT_DOUBLE_EQ(meter.load()->othersCpuPercent, 0);
  EXPECT_DOUBLE_EQ(meter.load()->ownCpuPercent, 100);
  EXPECT_FALSE(meter.load()->cpuPressure);
}

// A run held to processors 2 and 3 (a container's cpuset, a CI job's share): work on the others takes
// nothing from it, and their idle time does not dilute the work beside it.
TEST(MachineLoad, OnlyTheProcessorsTheRunMayUseCount) {
  FakeProc proc;
  suite::MachineLoadMeter meter(proc.root(), {2, 3});
  proc.processors({{{0, 0}, {0, 0}, {0, 0}, {0, 0}}});
  proc.process(10, 0, 0, 0, 0);                 // the program
  proc.process(20, 0, 0, 0, 0, true, 0);        // a build at idle priority on processor 0
  proc.process(30, 0, 0, 0, 0, true, 3);        // and one on processor 3, beside the run
  meter.sample({10});
  // Processors 0 and 1 fully busy with others' work; 2 and 3 half busy: the program 60 ticks,
  // the idle-priority build beside it 20, other work 20.
  proc.processors({{{100, 0}, {100, 0}, {50, 50}, {50, 50}}});
  proc.process(10, 60, 0, 0, 0);
  proc.process(20, 200, 0, 0, 0, true, 0);
  proc.process(30, 20, 0, 0, 0, true, 3);
  meter.sample({10});
  const std::optional<suite::MachineLoad> load = meter.load();
  ASSERT_TRUE(load);
  EXPECT_EQ(load->processors, 2);
  EXPECT_DOUBLE_EQ(load->ownCpuPercent, 30);
  EXPECT_DOUBLE_EQ(load->idleCpuPercent, 10);
  EXPECT_DOUBLE_EQ(load->othersCpuPercent, 10);

  // Held to every processor there is, the machine's total line counts, as without a cpuset.
  suite::MachineLoadMeter whole(proc.root(), {0, 1, 2, 3, 4, 5});
  whole.sample({});
  proc.processors({{{200, 0}, {200, 0}, {100, 100}, {100, 100}}});
  whole.sample({});
  ASSERT_TRUE(whole.load());
  EXPECT_EQ(whole.load()->processors, 4);
  EXPECT_DOUBLE_EQ(whole.load()->othersCpuPercent, 75);
}

// The real /proc: this process is found and the window measured.
TEST(MachineLoad, ReadsThisMachine) {
  suite::MachineLoadMeter meter;
  meter.sample({getpid()});
  volatile uint64_t spin = 0;
  for (uint64_t i = 0; i < 300'000'000; ++i) spin = spin + i;
  meter.sample({getpid()});
  const std::optional<suite::MachineLoad> load = meter.load();
  ASSERT_TRUE(load);
  EXPECT_GT(load->ownCpuPercent, 0);
  EXPECT_GE(load->processors, 1);
}

}  // namespace
