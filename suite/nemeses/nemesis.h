// Nemeses: faults applied from outside to a server the runner started, on a
// schedule measured from the moment the program under test started (or, for
// one due by a count, once a file the program writes holds that many lines).
//   pause         SIGSTOP, SIGCONT after lengthMs; again every everyMs (0: once)
//   kill-restart  SIGKILL, then after lengthMs a restart on the same data
//   disk-full     the server's data folder is a tmpfs of diskMb in a mount
//                 namespace of its own; filled at atMs, freed lengthMs later
//   power-loss    the server's data folder is on lossyfs; SIGKILL, then a
//                 power cut drops every write not synced, then a restart
//   power-loss-torn   the same, the cut keeping a sector-aligned prefix of
//                 each file's last unsynced write
//   power-loss-names  the same, on a layer where names are durable only once
//                 their folder is synced (armed before the first start)
//   disk-error    on lossyfs, every sync fails with EIO for lengthMs (and
//                 drops what it would have made durable); then SIGKILL, a
//                 power cut, the disk healed and a restart
//   slow-disk     on lossyfs, every sync waits syncDelayMs for lengthMs
//   cut           a link's packets all dropped (nftables), both directions
//   packet-loss   lossPercent of a link's packets dropped at random
//   bandwidth     a link narrowed to `rate` (tc token bucket)
// Each may be aimed at the single server, or at the leader or the follower of
// a pair; a network fault at the clients' link to that server, or at the
// replication link between follower and leader (see network_fault.h). A
// network fault or a slow disk lasts lengthMs, or kWholeRun: until the
// program ends. Every application is proven from outside (the process state
// in /proc, the file system's use, the process gone and a new one answering,
// the counters of nft, tc and lossyfs); a nemesis that was not proven did
// not happen.
//
// A kind is one NemesisAction (nemesis.cc keeps one per kind, with its name
// and its schedule in words): the schedule decides when, the action applies,
// proves and marks. A new kind is a new action and one line of that list.
//
// A server on another host, controlled through its target's commands
// (CommandedServer), gets the kind's commanded action where the kind has one
// (commanded_nemeses.h): the same schedule and marks, applied by the
// target's commands and proven by what its status commands print. The kinds
// that need the server's own file system under the runner's layer (a power
// cut) have none and are not applied to such servers.
//
// NemesisSchedule is driven by tick() from the thread that started the
// servers (a restarted child dies with the thread that started it, so the
// schedule has no thread of its own). finish() — also run by the destructor —
// continues a paused server and frees a filled disk before anything stops it.
// Not thread-safe; borrows the Server it acts on.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mark.h"
#include "network_fault.h"
#include "server.h"

namespace suite {

enum class NemesisKind {
  kPause, kKillRestart, kDiskFull, kPowerLoss, kPowerLossTorn, kPowerLossNames, kDiskError, kSlowDisk,
  kCut, kPacketLoss, kBandwidth
};
// A server, or for a network fault the clients' link to it; kReplication: the
// link from the follower to its leader (network faults only).
enum class Aim { kServer, kLeader, kFollower, kReplication };

// lengthMs of a fault that lasts until the program ends.
constexpr int kWholeRun = -1;

struct Nemesis {
  NemesisKind kind = NemesisKind::kPause;
  Aim aim = Aim::kServer;
  int atMs = 1000;      // first application, after the program started
  int lengthMs = 1000;  // paused for, down for before the restart, full, cut, lossy or narrow for
  int everyMs = 0;      // pause only: period of repeated pauses (0: once)
  int diskMb = 64;      // disk-full only: size of the tmpfs
  int lossPercent = 0;  // packet-loss only: the share dropped, 1..100
  std::string rate = "";  // bandwidth only: a tc rate ("1mbit")
  int syncDelayMs = 20;   // slow-disk only: what each sync waits first
  // Where set: first due once this file holds dueLines lines, in place of atMs.
  std::string dueFile = "";
  int dueLines = 0;
};

bool isNetworkFault(NemesisKind kind);
// A power cut: the power-loss matrix pairs each cell of such a kind with the row's own kill.
bool cutsPower(const Nemesis& nemesis);
// The link a network fault acts on, and what it does there.
LinkFaultSettings linkFaultSettings(const Nemesis& nemesis);
// Whether the follower of a pair must dial its leader through an address of
// its own (FollowerLink, {leaderHost}) for this nemesis: every network fault
// on a pair, so that a rule on the clients' link never touches replication.
bool needsFollowerLink(const Nemesis& nemesis);

// "pause", "kill-restart-follower", "disk-full-leader": kind and aim;
// "cut-replication", "cut-clients-leader", "packet-loss-clients=30", "bandwidth-replication=1mbit".
std::string nemesisName(const Nemesis& nemesis);
// Parameters and schedule in words: "SIGSTOP at 1000 ms for 3500 ms, once".
std::string nemesisSchedule(const Nemesis& nemesis);
// What the runner must be able to do to the server, in words ("kill the
// server and restart it on the same data"), for a run that cannot.
std::string nemesisNeeds(const Nemesis& nemesis);
// The same, said of the server ("killed and restarted").
std::string nemesisDone(const Nemesis& nemesis);
// Index of the aimed server among those of a topology (leader first).
size_t aimedIndex(Aim aim);
// Why this nemesis cannot be applied on this machine ("" when it can).
std::string whyNemesisUnavailable(const Nemesis& nemesis);
// The same for the servers of `target`: for a target whose servers are under
// control commands, whether the kind can be applied and proven through them
// and the target gives the commands it needs.
std::string whyNemesisUnavailable(const Nemesis& nemesis, const Target& target);
// Why servers started by hand cannot have it: "NAME needs ...".
std::string whyNotOnServersStartedByHand(const Nemesis& nemesis);
// What a kind sets up under the aimed server before it starts and keeps until
// it has stopped (the power cut's file system layer). The player owns it and
// destroys it after the servers have stopped; the action reaches it through
// NemesisContext::ground().
class NemesisGround {
 public:
  virtual ~NemesisGround() = default;
};

// Changes the aimed server's plan before it starts (a disk of its own, a layer
// under its data folder); returns what must outlive the server (null: nothing).
// A server under control commands keeps all of that on its host: unchanged.
// Throws std::runtime_error when that cannot be set up.
std::shared_ptr<NemesisGround> prepareAimedServer(const Nemesis& nemesis, ServerPlan& plan);

// Why a small disk of its own cannot be given to a server here ("" when it can):
// it needs root and a working `unshare -m`.
std::string whySmallDiskUnavailable();
// `command` started inside a mount namespace of its own with a tmpfs of
// `sizeMb` on `dataDir` (created here when missing). The process keeps the
// pid of `command` (unshare and sh exec into it). No value is scanned by a
// shell: the folder and the size are passed as arguments.
Template onSmallDisk(const Template& command, const std::string& dataDir, int sizeMb);

// SIGKILL to every process of the server's group and wait: true when its pid
// (stored in *pid) is proven gone and its group empty; *said is the proof's words.
bool killProvenGone(Server& server, pid_t* pid, std::string* said);

// The program's clock as a schedule reads it: the time since the program
// under test started, and how many lines a file it writes holds (for a
// nemesis due by a count). Tests drive a schedule with one of their own.
class ProgramClock {
 public:
  virtual ~ProgramClock() = default;
  virtual double elapsedMs() const = 0;
  virtual size_t linesIn(const std::string& path) const = 0;
};

// The real one: a steady clock from the program's start, lines counted in the file.
class SteadyProgramClock final : public ProgramClock {
 public:
  explicit SteadyProgramClock(std::chrono::steady_clock::time_point programStart) : start_(programStart) {}
  double elapsedMs() const override;
  size_t linesIn(const std::string& path) const override;

 private:
  const std::chrono::steady_clock::time_point start_;
};

// When a nemesis begins and ends, from its parameters and the clock alone:
// first at atMs (or once dueFile holds dueLines lines), ended lengthMs after
// it began (never, for kWholeRun: the program's end ends it), and where the
// kind repeats, again every everyMs, a late tick skipping rather than bunching.
class NemesisTimetable {
 public:
  enum class Step { kWait, kBegin, kEnd };
  NemesisTimetable(const Nemesis& nemesis, const ProgramClock& clock);

  Step due() const;  // what is due now
  void begun();      // an application began now
  void ended();      // the application ended now: the next is scheduled, or there is none
  void stop();       // nothing more is applied
  bool active() const { return active_; }
  bool stopped() const { return stopped_; }
  int applications() const { return applications_; }
  // When the first application was due, in words ("1000 ms", "FILE holds 1800 lines").
  std::string firstDueText() const;

 private:
  const Nemesis nemesis_;
  const bool repeats_;
  const ProgramClock& clock_;
  double nextAt_;
  double activeSince_ = 0;
  bool active_ = false;
  bool stopped_ = false;
  int applications_ = 0;
};

// What an action acts on and records into: the aimed server, the clock of
// the program under test, and the schedule's proof, figures, marks and doubts.
class NemesisContext {
 public:
  virtual ~NemesisContext() = default;
  virtual ServerControl& server() = 0;
  virtual const std::string& dataDir() const = 0;
  virtual const Nemesis& nemesis() const = 0;
  // What prepareAimedServer set up for this server (null: nothing).
  virtual NemesisGround* ground() = 0;
  virtual const ProgramClock& clock() const = 0;
  double elapsedMs() const { return clock().elapsedMs(); }
  virtual void prove(const std::string& line) = 0;   // one line of proof
  // A measured number of the proof, added up over the applications: what
  // reports and tables read, never the proof's words.
  virtual void count(const std::string& name, double value, const std::string& unit) = 0;
  virtual void doubt(const std::string& why) = 0;    // the application is not proven
  virtual void mark(double atMs, const std::string& label) = 0;
  // The server did not come back after the nemesis took it down: `why` is its
  // last error line. Ends the schedule.
  virtual void didNotRecover(const std::string& why) = 0;
};

// One kind of nemesis: how it begins and ends, with proof. One object per
// schedule, so an action may keep what it needs between begin and end.
class NemesisAction {
 public:
  virtual ~NemesisAction() = default;
  virtual void begin(NemesisContext& context) = 0;
  virtual void end(NemesisContext& context) = 0;
  // The server is down on purpose between begin and end.
  virtual bool takesServerDown() const { return false; }
};

// Restarts the context's server on the same data after the nemesis took it
// down, and proves that a new process answers on its port: `identity` says
// what runs now ("pid 4300"; "" where nothing is seen running), `killed` what
// ran before. A restart that fails is the server not recovering
// (didNotRecover, with its last error line).
void restartProven(NemesisContext& c, const std::string& kind, double killedAt, const std::string& killed,
                   const std::function<std::string()>& identity);

// "1234 ms".
std::string msText(double value);

// A measured number of a nemesis's proof: "bytes dropped", 4096, "bytes".
struct ProofFigure {
  std::string name;
  double value = 0;
  std::string unit;
  bool operator==(const ProofFigure&) const = default;
};

class NemesisSchedule {
 public:
  // `dataDir` is the server's data folder as the runner names it (disk-full);
  // `clock` is the program's (times count from its start) and outlives the schedule.
  // `ground` is what prepareAimedServer gave for this server, if anything.
  NemesisSchedule(const Nemesis& nemesis, ServerControl& server, std::string dataDir, const ProgramClock& clock,
                  std::shared_ptr<NemesisGround> ground = nullptr);
  ~NemesisSchedule();
  NemesisSchedule(const NemesisSchedule&) = delete;
  NemesisSchedule& operator=(const NemesisSchedule&) = delete;

  // Applies what is due now; may block while a killed server restarts.
  // Throws what Server::restart throws.
  void tick();
  // Ends the nemesis: continues a paused server, frees a filled disk. Idempotent.
  void finish();

  // Whether `server` is down on purpose now: killed and not yet restarted.
  bool holdsDown(const ServerControl& server) const {
    return timetable_.active() && action_->takesServerDown() && &server == &server_;
  }
  // Why the server did not come back after the nemesis took it down (its last
  // error line), or "" when it did or was never taken down.
  const std::string& notRecovered() const { return notRecovered_; }
  // The aimed server, for a server that did not recover.
  const ServerControl& server() const { return server_; }
  // Every application began and ended with its proof.
  bool happened() const { return timetable_.applications() > 0 && unproven_.empty(); }
  // Why it is not proven, for a cell that was "not exercised".
  std::string whyNotExercised() const;
  // One line per application, with what was measured.
  const std::string& proof() const { return proof_; }
  // The proof's measured numbers ("bytes dropped", "stopped"), added up over the applications.
  const std::vector<ProofFigure>& figures() const { return figures_; }
  const std::vector<Mark>& marks() const { return marks_; }
  // When it held the server down on purpose: (from, to) in ms since the program started.
  const std::vector<std::pair<double, double>>& downTimes() const { return downTimes_; }

 private:
  class Context;
  void begin();
  void end();

  const Nemesis nemesis_;
  ServerControl& server_;
  const std::string dataDir_;
  const ProgramClock& clock_;
  std::shared_ptr<NemesisGround> ground_;
  std::unique_ptr<NemesisAction> action_;
  std::unique_ptr<Context> context_;
  NemesisTimetable timetable_;
  std::string unproven_;
  std::string notRecovered_;
  std::string proof_;
  std::vector<ProofFigure> figures_;
  std::vector<Mark> marks_;
  std::vector<std::pair<double, double>> downTimes_;
};

}  // namespace suite
