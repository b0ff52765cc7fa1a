// Pauses, kills, full disks, power cuts, failing and slow disks, and network
// faults applied to a server from outside, with proof: one action per kind,
// and the schedule that drives them.
#include "nemesis.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>
#include <stdexcept>
#include <thread>

#include "commanded_nemeses.h"
#include "commanded_server.h"
#include "power_cut.h"
#include "process.h"
#include "topology.h"

namespace suite {

namespace {

const char* const kUnshare = "/usr/bin/unshare";

std::string ms(double value) { return std::to_string(static_cast<long long>(value)) + " ms"; }

std::string megabytesText(double bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", bytes / (1024.0 * 1024.0));
  return text;
}

// Used and total bytes of the file system holding `path`; false when unreadable.
bool diskUse(const std::string& path, double* used, double* total) {
  struct statvfs fs {};
  if (statvfs(path.c_str(), &fs) != 0 || fs.f_blocks == 0) return false;
  *total = static_cast<double>(fs.f_blocks) * static_cast<double>(fs.f_frsize);
  *used = static_cast<double>(fs.f_blocks - fs.f_bavail) * static_cast<double>(fs.f_frsize);
  return true;
}

std::string diskUseText(const std::string& path) {
  double used = 0, total = 0;
  if (!diskUse(path, &used, &total)) return std::string("use unreadable (") + std::strerror(errno) + ")";
  return std::to_string(static_cast<int>(used * 100 / total)) + "% used (" + megabytesText(used) + " of " +
         megabytesText(total) + ")";
}


size_t countLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return static_cast<size_t>(std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
}

std::string aimedServer(Aim aim) {
  return aim == Aim::kLeader ? " of the leader" : aim == Aim::kFollower ? " of the follower" : "";
}

// When it is first due, in words: "at 1000 ms", "once FILE holds 1800 lines".
std::string firstDue(const Nemesis& nemesis) {
  if (!nemesis.dueFile.empty()) {
    return "once " + nemesis.dueFile + " holds " + std::to_string(nemesis.dueLines) + " lines";
  }
  return "at " + ms(nemesis.atMs);
}

// The whole server stops: every process of its group, frozen together (a
// postmaster's backends, a server behind its wrapper script).
class Pause final : public NemesisAction {
 public:
  explicit Pause(Server& server) : server_(server) {}

  void begin(NemesisContext& c) override {
    pid_ = server_.pid();
    ServerGroup* group = server_.group();
    frozenAt_ = c.elapsedMs();
    c.mark(frozenAt_, "pause");
    std::string seen;
    frozen_ = group && group->freeze(&seen);
    frozenSeenAt_ = c.elapsedMs();
    frozeText_ = seen;
    if (!group) {
      c.doubt("pid " + std::to_string(pid_) + " has no group to freeze");
    } else if (!frozen_) {
      c.doubt("pid " + std::to_string(pid_) + " and its group were not seen stopped: " + seen);
    }
  }

  void end(NemesisContext& c) override {
    const double thawAt = c.elapsedMs();
    ServerGroup* group = server_.group();
    std::string seen;
    const bool thawed = group && group->thaw(&seen);
    const double runningSeenAt = c.elapsedMs();
    c.mark(thawAt, "continue");
    if (!thawed) {
      c.doubt("pid " + std::to_string(pid_) + " and its group did not run again: " + seen);
      return;
    }
    if (!frozen_) return;
    c.count("stopped", runningSeenAt - frozenSeenAt_, "ms");
    c.prove("pause: pid " + std::to_string(pid_) + " and every process of its group stopped at " + ms(frozenAt_) +
            ", seen at " + ms(frozenSeenAt_) + " (" + frozeText_ + "); thawed at " + ms(thawAt) + ", seen at " +
            ms(runningSeenAt) + " (" + seen + "): stopped for " + ms(runningSeenAt - frozenSeenAt_));
  }

 private:
  Server& server_;
  pid_t pid_ = -1;
  bool frozen_ = false;
  double frozenAt_ = 0;
  double frozenSeenAt_ = 0;
  std::string frozeText_;
};

// "pid N" of a server the runner started, for restartProven.
std::function<std::string()> pidOf(const Server& server) {
  return [&server] { return "pid " + std::to_string(server.pid()); };
}

// ", with N lines in FILE" for a nemesis due by a file's lines, or "".
std::string linesCounted(const NemesisContext& c) {
  const Nemesis& n = c.nemesis();
  return n.dueFile.empty() ? "" : ", with " + std::to_string(c.clock().linesIn(n.dueFile)) + " lines in " + n.dueFile;
}

class KillRestart final : public NemesisAction {
 public:
  explicit KillRestart(Server& server) : server_(server) {}

  void begin(NemesisContext& c) override {
    const std::string counted = linesCounted(c);
    std::string said;
    const bool gone = killProvenGone(server_, &pid_, &said);
    const double at = c.elapsedMs();
    killedAt_ = at;
    c.mark(at, "kill -9");
    if (!gone) c.doubt("pid " + std::to_string(pid_) + " or its group still present after SIGKILL");
    c.prove("kill-restart: SIGKILL to pid " + std::to_string(pid_) + " at " + ms(at) + counted + ": " + said);
  }

  void end(NemesisContext& c) override {
    restartProven(c, "kill-restart", killedAt_, "pid " + std::to_string(pid_), pidOf(server_));
  }

  bool takesServerDown() const override { return true; }

 private:
  Server& server_;
  pid_t pid_ = -1;
  double killedAt_ = 0;
};

// The power cut's layer under the aimed server's data folder: lossyfs on the
// data folder over a sibling folder that holds what was synced. Its control
// socket lives in a short folder of its own (a Unix socket path is short);
// the layer's logs are copied next to the server's when it goes.
class PowerCutGround final : public NemesisGround {
 public:
  PowerCutGround(const std::string& dataDir, const std::string& logDir) : logDir_(logDir) {
    std::string pattern = "/tmp/tarnwick-lossyfs-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
      throw std::runtime_error("lossyfs: no folder for the layer's socket: " + std::string(std::strerror(errno)));
    }
    workDir_ = pattern;
    const std::string stem = dataDir.ends_with("-data") ? dataDir.substr(0, dataDir.size() - 5) : dataDir;
    const std::string backing = stem + "-synced-data";  // "-data": kept or removed with the server's data
    std::filesystem::create_directories(dataDir);
    std::filesystem::create_directories(backing);
    try {
      mount_ = std::make_unique<LossyMount>(dataDir, backing, workDir_);
    } catch (...) {
      std::error_code ec;
      std::filesystem::remove_all(workDir_, ec);
      throw;
    }
  }

  ~PowerCutGround() override {
    mount_.reset();  // unmounts; the server has stopped by now
    std::error_code ec;
    if (!logDir_.empty()) {
      for (const char* name : {"lossyfs.out", "lossyfs.err"}) {
        std::filesystem::copy_file(workDir_ + "/" + name, logDir_ + "/" + name,
                                   std::filesystem::copy_options::overwrite_existing, ec);
      }
    }
    std::filesystem::remove_all(workDir_, ec);
  }

  LossyMount& mount() { return *mount_; }

 private:
  std::string logDir_;
  std::string workDir_;
  std::unique_ptr<LossyMount> mount_;
};

// The layer under the aimed server's data folder, or null with the doubt said.
LossyMount* lossyMountOf(NemesisContext& c) {
  auto* ground = dynamic_cast<PowerCutGround*>(c.ground());
  if (!ground) {
    c.doubt("the server's data folder is not on lossyfs");
    return nullptr;
  }
  return &ground->mount();
}

// Arms a fault of the layer by its `command`, marks it, and proves it armed
// by the layer's answer, which names `fault` among the armed ones. *before
// holds the layer's counters from just before it was armed: its answer's
// already count what the fault did between the arming and the answer (a
// server that stops at its first failed sync fails just that one). Null,
// with the doubt said, where it was not armed; else the layer.
LossyMount* armProven(NemesisContext& c, const std::string& command, const std::string& fault,
                      const std::string& label, PowerCutReport* before) {
  LossyMount* mount = lossyMountOf(c);
  if (!mount) return nullptr;
  PowerCutReport armed;
  try {
    *before = mount->status();
    armed = mount->command(command);
  } catch (const std::runtime_error& e) {
    c.doubt(fault + " could not be armed: " + e.what());
    return nullptr;
  }
  c.mark(c.elapsedMs(), label);
  if (armed.armed().find(fault) == std::string::npos) {
    c.doubt(fault + " was not armed (armed: \"" + armed.armed() + "\")");
  }
  return mount;
}

// Disarms every fault of the layer; a fault still armed after is a doubt.
// Throws std::runtime_error when the layer does not answer.
PowerCutReport healProven(NemesisContext& c, LossyMount& mount) {
  const PowerCutReport healed = mount.command("heal");
  if (!healed.armed().empty()) c.doubt("the layer still has " + healed.armed() + " armed after the heal");
  return healed;
}

// What a power cut does with what was not synced: drops it; keeps a prefix of
// each file's last write; or drops it and puts back every name never synced
// into its folder (the layer armed with strict names before the first start).
enum class CutKind { kPlain, kTorn, kNames };

// The cut, with what it dropped counted and proven; then, after a cut of
// names, the layer healed so the restarted server runs on a plain one.
void cutProven(NemesisContext& c, LossyMount& mount, CutKind kind, const std::string& name) {
  try {
    if (kind == CutKind::kNames) {
      const std::string armed = mount.status().armed();
      if (armed.find("strict-names") == std::string::npos) {
        c.doubt("strict names were not armed at the cut (armed: \"" + armed + "\")");
        return;
      }
    }
    const PowerCutReport dropped = kind == CutKind::kTorn ? mount.command("cut torn") : mount.cut();
    c.count("bytes dropped", static_cast<double>(dropped.bytes), "bytes");
    c.count("files dropped", static_cast<double>(dropped.files), "files");
    c.count("writes dropped", static_cast<double>(dropped.writes), "writes");
    c.count("syncs served", static_cast<double>(dropped.syncs), "syncs");
    std::string line = name + ": " + (kind == CutKind::kTorn ? "torn cut" : "cut") + " at " + ms(c.elapsedMs()) +
                       ": dropped " + std::to_string(dropped.bytes) + " bytes not synced, in " +
                       std::to_string(dropped.files) + " files, from " + std::to_string(dropped.writes) +
                       " writes (" + std::to_string(dropped.syncs) + " syncs served before it)";
    if (kind == CutKind::kTorn) {
      const uint64_t torn = dropped.counter("torn"), kept = dropped.counter("tornBytes");
      c.count("files torn", static_cast<double>(torn), "files");
      c.count("bytes kept of torn writes", static_cast<double>(kept), "bytes");
      line += dropped.files == 0 ? "; nothing was unsynced, so nothing to tear"
                                 : "; the last write of " + std::to_string(torn) + " of those files kept a prefix of " +
                                       std::to_string(kept) + " bytes, the rest of the files lost theirs whole";
    }
    if (kind == CutKind::kNames) {
      const uint64_t names = dropped.counter("names"), folderSyncs = dropped.counter("folderSyncs");
      c.count("names put back", static_cast<double>(names), "names");
      c.count("folder syncs", static_cast<double>(folderSyncs), "syncs");
      line += "; put back " + std::to_string(names) + " names never synced into their folders (" +
              std::to_string(folderSyncs) + " folder syncs served before it)";
      healProven(c, mount);
    }
    c.prove(line);
  } catch (const std::runtime_error& e) {
    c.doubt(std::string("the power cut failed: ") + e.what());
  }
}

// SIGKILL, proven gone, before the cut: a server still running would write
// past it. Then the cut, with what it dropped, and a restart on what survived.
class PowerLoss final : public NemesisAction {
 public:
  PowerLoss(Server& server, CutKind kind, const char* name) : server_(server), kind_(kind), name_(name) {}

  void begin(NemesisContext& c) override {
    const std::string counted = linesCounted(c);
    std::string said;
    const bool gone = killProvenGone(server_, &pid_, &said);
    const double killedAt = c.elapsedMs();
    killedAt_ = killedAt;
    c.mark(killedAt, "power cut");
    c.prove(name_ + ": SIGKILL to pid " + std::to_string(pid_) + " at " + ms(killedAt) + counted + ": " + said);
    if (!gone) {
      c.doubt("pid " + std::to_string(pid_) + " or its group still present after SIGKILL: no cut while it may write");
      return;
    }
    if (LossyMount* mount = lossyMountOf(c)) cutProven(c, *mount, kind_, name_);
  }

  void end(NemesisContext& c) override {
    restartProven(c, name_, killedAt_, "pid " + std::to_string(pid_), pidOf(server_));
  }

  bool takesServerDown() const override { return true; }

 private:
  Server& server_;
  const CutKind kind_;
  const std::string name_;
  pid_t pid_ = -1;
  double killedAt_ = 0;
};

// Every sync fails for the window, dropping what it would have made durable;
// the server may stop by itself meanwhile (its disk failed), so it is down on
// purpose until the end: then killed, proven gone, the power cut, the disk
// healed and the server restarted on what survived. What it acknowledged is
// judged after: a write acknowledged on a failed sync is gone by then.
class DiskError final : public NemesisAction {
 public:
  explicit DiskError(Server& server) : server_(server) {}

  void begin(NemesisContext& c) override {
    PowerCutReport before;
    mount_ = armProven(c, "fail-sync count=every", "fail-sync", "disk error", &before);
    armedAt_ = c.elapsedMs();
    failedBefore_ = before.counter("failedSyncs");
    bytesBefore_ = before.counter("failedBytes");
  }

  void end(NemesisContext& c) override {
    if (!mount_) return;  // never armed: already said why
    const std::optional<int> ended = server_.ended();
    const std::string lastLine = ended ? server_.lastErrorLine() : "";
    try {
      const PowerCutReport seen = mount_->status();
      const uint64_t failed = seen.counter("failedSyncs") - failedBefore_;
      const uint64_t bytes = seen.counter("failedBytes") - bytesBefore_;
      c.count("failed syncs", static_cast<double>(failed), "syncs");
      c.count("bytes dropped by failed syncs", static_cast<double>(bytes), "bytes");
      c.prove("disk-error: every sync failed with EIO from " + ms(armedAt_) + " to " + ms(c.elapsedMs()) + ": " +
              std::to_string(failed) + " syncs failed, dropping " + std::to_string(bytes) +
              " bytes they would have made durable; " +
              (ended ? "the server had ended by itself (status " + std::to_string(*ended) + ")" +
                           (lastLine.empty() ? "" : ": " + lastLine)
                     : std::string("the server was still running")));
      if (failed == 0) c.doubt("no sync failed: the server synced nothing while its disk failed");
    } catch (const std::runtime_error& e) {
      c.doubt(std::string("the layer did not answer: ") + e.what());
    }
    std::string said;
    pid_t pid = -1;
    const bool gone = killProvenGone(server_, &pid, &said);
    const double killedAt = c.elapsedMs();
    c.mark(killedAt, "power cut");
    c.prove("disk-error: SIGKILL to pid " + std::to_string(pid) + " at " + ms(killedAt) + ": " + said);
    if (gone) {
      cutProven(c, *mount_, CutKind::kPlain, "disk-error");
    } else {
      c.doubt("pid " + std::to_string(pid) + " or its group still present after SIGKILL: no cut while it may write");
    }
    try {
      const std::string armed = healProven(c, *mount_).armed();
      c.prove("disk-error: healed at " + ms(c.elapsedMs()) + ": " + (armed.empty() ? "nothing" : armed) + " armed");
    } catch (const std::runtime_error& e) {
      c.doubt(std::string("the disk could not be healed: ") + e.what());
      return;
    }
    if (gone) restartProven(c, "disk-error", killedAt, "pid " + std::to_string(pid), pidOf(server_));
  }

  bool takesServerDown() const override { return true; }

 private:
  Server& server_;
  LossyMount* mount_ = nullptr;
  double armedAt_ = 0;
  uint64_t failedBefore_ = 0;
  uint64_t bytesBefore_ = 0;
};

// Every sync (of files and folders) waits syncDelayMs first for the window;
// the server runs on. Proven by the layer arming it and by the heal leaving
// nothing armed; the syncs it slowed are counted (none where the server
// syncs nothing: a slow disk cannot slow what never waits for it).
class SlowDisk final : public NemesisAction {
 public:
  void begin(NemesisContext& c) override {
    PowerCutReport before;
    const std::string command = "slow-disk sync=" + std::to_string(c.nemesis().syncDelayMs);
    mount_ = armProven(c, command, "slow-disk", "slow disk", &before);
    armedAt_ = c.elapsedMs();
    slowBefore_ = before.counter("slowSyncs");
  }

  void end(NemesisContext& c) override {
    if (!mount_) return;
    try {
      const PowerCutReport healed = healProven(c, *mount_);
      const double at = c.elapsedMs();
      c.mark(at, "disk fast");
      const uint64_t slowed = healed.counter("slowSyncs") - slowBefore_;
      c.count("slowed syncs", static_cast<double>(slowed), "syncs");
      c.prove("slow-disk: every sync waited " + std::to_string(c.nemesis().syncDelayMs) + " ms from " +
              ms(armedAt_) + " to " + ms(at) + ": " + std::to_string(slowed) + " syncs slowed" +
              (slowed == 0 ? " (the server synced nothing meanwhile)" : "") + "; healed: " +
              (healed.armed().empty() ? "nothing" : healed.armed()) + " armed");
    } catch (const std::runtime_error& e) {
      c.doubt(std::string("the slow disk could not be healed: ") + e.what());
    }
  }

 private:
  LossyMount* mount_ = nullptr;
  double armedAt_ = 0;
  uint64_t slowBefore_ = 0;
};

class DiskFull final : public NemesisAction {
 public:
  explicit DiskFull(Server& server) : server_(server) {}

  void begin(NemesisContext& c) override {
    const pid_t pid = server_.pid();
    // The server's view of its folder, from outside its mount namespace.
    const std::string folder = "/proc/" + std::to_string(pid) + "/root" + c.dataDir();
    fillerPath_ = folder + "/nemesis-filler";
    const double at = c.elapsedMs();
    c.mark(at, "disk full");
    const int fd = ::open(fillerPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int error = fd < 0 ? errno : 0;
    const std::string chunk(64 * 1024, '\0');
    const long limit = static_cast<long>(c.nemesis().diskMb) * 16 + 16;  // chunks: more than the disk holds
    for (long i = 0; fd >= 0 && error == 0 && i < limit; ++i) {
      if (::write(fd, chunk.data(), chunk.size()) < 0) error = errno;
    }
    if (fd >= 0) ::close(fd);
    double used = 0, total = 0;
    const bool full = error == ENOSPC && diskUse(folder, &used, &total) && used >= total;
    if (!full) {
      c.doubt("filling " + fillerPath_ + " ended with " + (error ? std::strerror(error) : "no error") +
              ", not a full disk");
    }
    c.prove("disk-full: filled " + c.dataDir() + " of pid " + std::to_string(pid) + " at " + ms(at) + " until " +
            (error ? std::strerror(error) : "no error") + ": " + diskUseText(folder));
  }

  void end(NemesisContext& c) override {
    const std::string folder = std::filesystem::path(fillerPath_).parent_path().string();
    if (const auto status = server_.ended()) {
      // Its disk lived in its mount namespace and went with it: nothing is left to free.
      const double at = c.elapsedMs();
      c.mark(at, "server ended");
      const std::string line = server_.lastErrorLine();
      c.prove("disk-full: the server ended (status " + std::to_string(*status) + ") before the free at " + ms(at) +
              (line.empty() ? "" : ": " + line));
      return;
    }
    const bool removed = ::unlink(fillerPath_.c_str()) == 0;
    const double at = c.elapsedMs();
    c.mark(at, "disk freed");
    if (!removed) {
      c.doubt("could not free " + fillerPath_ + " (" + std::strerror(errno) + ")");
      return;
    }
    c.prove("disk-full: freed at " + ms(at) + ": " + diskUseText(folder));
  }

 private:
  Server& server_;
  std::string fillerPath_;
};

// The link of a network fault in words, for its schedule.
std::string linkWords(const Nemesis& n) {
  const std::string link = linkText(linkFaultSettings(n));
  switch (n.aim) {
    case Aim::kReplication: return "the replication link (the follower's " + link + ", DNAT to the leader)";
    case Aim::kLeader: return "the clients' link to the leader (" + link + ")";
    case Aim::kFollower: return "the clients' link to the follower (" + link + ")";
    case Aim::kServer: break;
  }
  return "the clients' link to the server (" + link + ")";
}

// When a fault that lasts holds (a network fault, a slow disk), in words.
std::string heldWhen(const Nemesis& n) {
  if (n.lengthMs == kWholeRun) return " from " + firstDue(n).substr(3) + " to the end of the run";
  return " " + firstDue(n) + ", healed " + ms(n.lengthMs) + " later";
}

// One network fault on its link: applied at begin, counted and removed at
// end; proven by the counters of nft (and tc), and by the rules being gone.
class LinkFaultAction final : public NemesisAction {
 public:
  LinkFaultAction(const char* appliedMark, const char* healedMark)
      : appliedMark_(appliedMark), healedMark_(healedMark) {}

  void begin(NemesisContext& c) override {
    fault_ = std::make_unique<NetworkFault>(linkFaultSettings(c.nemesis()));
    const bool applied = fault_->apply();
    appliedAt_ = c.elapsedMs();
    if (!applied) {
      c.doubt(nemesisName(c.nemesis()) + " could not be applied: " + fault_->proof().text(fault_->settings().fault));
      fault_.reset();
      return;
    }
    c.mark(appliedAt_, appliedMark_);
  }

  void end(NemesisContext& c) override {
    if (!fault_) return;  // never applied: already said why
    const NetworkFaultProof& proof = fault_->heal();
    const double at = c.elapsedMs();
    c.mark(at, healedMark_);
    const LinkFault fault = fault_->settings().fault;
    c.count(fault == LinkFault::kBandwidth ? "packets through the bucket" : "packets dropped",
            static_cast<double>(proof.packets), "packets");
    c.prove(nemesisName(c.nemesis()) + ": applied at " + ms(appliedAt_) + ", healed at " + ms(at) + ": " +
            proof.text(fault));
    if (!proof.proven(fault)) {
      if (!proof.removed) {
        c.doubt("the rules were not removed");
      } else if (proof.packets == 0) {
        c.doubt(std::string(fault == LinkFault::kBandwidth ? "no packet went through the token bucket"
                                                           : "no packet was dropped") +
                " while it was applied");
      } else if (fault == LinkFault::kBandwidth && proof.tbfOverlimits == 0) {
        c.doubt("the token bucket never held a packet back: the link was never narrowed");
      } else {
        c.doubt(proof.error);
      }
    }
    fault_.reset();
  }

 private:
  const char* const appliedMark_;
  const char* const healedMark_;
  std::unique_ptr<NetworkFault> fault_;
  double appliedAt_ = 0;
};

std::string whyLinkFaultUnavailable(const Nemesis& n) {
  const LinkFault fault = linkFaultSettings(n).fault;
  if (fault == LinkFault::kLoss && (n.lossPercent < 1 || n.lossPercent > 100)) {
    return nemesisName(n) + ": a share of packets from 1 to 100 %";
  }
  if (fault == LinkFault::kBandwidth && n.rate.empty()) return nemesisName(n) + ": no rate given";
  return whyNetworkFaultsUnavailable();
}

std::string whyLossyUnavailable(const Nemesis&) { return LossyMount::whyUnavailable(); }

std::shared_ptr<PowerCutGround> lossyGround(const Nemesis& n, const ServerPlan& plan) {
  if (plan.dataDir.empty()) throw std::runtime_error(nemesisName(n) + ": the server's plan names no data folder");
  return std::make_shared<PowerCutGround>(plan.dataDir, plan.logDir);
}

std::shared_ptr<NemesisGround> onLossyGround(const Nemesis& n, ServerPlan& plan) { return lossyGround(n, plan); }

const char* const kLinkNeeds = "change the rules of the servers' links in its own network namespace";
const char* const kLinkDone = "cut off, or slowed, on their links";

// A kind on a server under its target's control commands: its action, the
// commands it needs (space-separated), or where it has no action, why not.
struct CommandedKind {
  std::unique_ptr<NemesisAction> (*make)(CommandedServer& server);
  const char* needs;
  const char* whyNot;
};

const CommandedKind kOnlyLossyHere = {
    nullptr, nullptr,
    "needs the server's data folder on lossyfs under the runner, on this machine: a server on another host, "
    "controlled through its target's commands, cannot be cut off from power (nor its syncs failed or slowed) with "
    "proof"};
const CommandedKind kOnlyCutByCommands = {
    nullptr, nullptr,
    "is not played through a target's control commands: of the network faults only a cut is (cut, heal and "
    "linkStatus), proven by the link status its commands print"};

// Everything the runner knows of one kind, in one row.
struct Kind {
  NemesisKind kind;
  const char* name;
  std::optional<LinkFault> link;  // a network fault: what it does to the link it aims at; none: acts on a server
  bool cutsPower;                 // the power-loss matrix pairs it with the row's own kill
  bool repeats;                   // applied again every everyMs
  std::string (*value)(const Nemesis& n);  // the "=VALUE" its name ends with (null: none)
  std::string (*schedule)(const Nemesis& n, const std::string& aimed);
  const char* needs;          // what the runner must be able to do to the server
  const char* done;           // the same, said of the server: "killed and restarted"
  const char* startedByHand;  // why servers started by hand cannot have it
  std::unique_ptr<NemesisAction> (*make)(Server& server);
  std::string (*whyUnavailable)(const Nemesis& n);  // null: available wherever the runner is
  // null: the plan as it is; returns what must outlive the server (or null)
  std::shared_ptr<NemesisGround> (*prepare)(const Nemesis& n, ServerPlan& plan);
  CommandedKind commanded;  // on a server under the target's control commands
};

const char* const kNeedsProcess =
    "needs the server's process (and its data folder), which only servers the runner starts give it; servers "
    "started by hand cannot be paused, killed or filled up by the runner";
const char* const kNeedsLinks =
    "needs the servers' links inside the runner's own network namespace; servers started by hand may be on a "
    "shared network, whose rules the runner never changes";

const Kind kKinds[] = {
    {NemesisKind::kPause, "pause", std::nullopt, false, true, nullptr,
     [](const Nemesis& n, const std::string& aimed) {
       return "SIGSTOP" + aimed + " " + firstDue(n) + ", SIGCONT " + ms(n.lengthMs) + " later" +
              (n.everyMs > 0 ? ", every " + ms(n.everyMs) : ", once");
     },
     "stop and continue the server's process", "stopped and continued", kNeedsProcess,
     [](Server& s) -> std::unique_ptr<NemesisAction> { return std::make_unique<Pause>(s); }, nullptr, nullptr,
     {commandedPause, "pause resume status", nullptr}},
    {NemesisKind::kKillRestart, "kill-restart", std::nullopt, false, false, nullptr,
     [](const Nemesis& n, const std::string& aimed) {
       return "SIGKILL" + aimed + " " + firstDue(n) + ", restart on the same data " + ms(n.lengthMs) + " later";
     },
     "kill the server and restart it on the same data", "killed and restarted", kNeedsProcess,
     [](Server& s) -> std::unique_ptr<NemesisAction> { return std::make_unique<KillRestart>(s); }, nullptr, nullptr,
     {commandedKillRestart, "kill status", nullptr}},
    {NemesisKind::kDiskFull, "disk-full", std::nullopt, false, false, nullptr,
     [](const Nemesis& n, const std::string& aimed) {
       return "data folder" + aimed + " on a " + std::to_string(n.diskMb) + " MB tmpfs, filled " + firstDue(n) +
              ", freed " + ms(n.lengthMs) + " later";
     },
     "give the server a disk of its own and fill it", "given a disk of its own and filled", kNeedsProcess,
     [](Server& s) -> std::unique_ptr<NemesisAction> { return std::make_unique<DiskFull>(s); },
     [](const Nemesis&) { return whySmallDiskUnavailable(); },
     [](const Nemesis& n, ServerPlan& plan) -> std::shared_ptr<NemesisGround> {
       plan.start = onSmallDisk(plan.start, plan.dataDir, n.diskMb);
       plan.restart = {};  // the start command: a new, empty tmpfs (no disk-full cell restarts)
       return nullptr;
     },
     {commandedDiskFull, "fillDisk freeDisk diskStatus", nullptr}},
    {NemesisKind::kPowerLoss, "power-loss", std::nullopt, true, false, nullptr,
     [](const Nemesis& n, const std::string& aimed) {
       return "data folder" + aimed + " on lossyfs; SIGKILL " + firstDue(n) +
              " and a power cut (every write not synced dropped), restart on what survived " + ms(n.lengthMs) +
              " later";
     },
     "put the server's data folder on lossyfs, kill it, cut power and restart it",
     "put on lossyfs, killed, cut off from power and restarted", kNeedsProcess,
     [](Server& s) -> std::unique_ptr<NemesisAction> {
       return std::make_unique<PowerLoss>(s, CutKind::kPlain, "power-loss");
     },
     whyLossyUnavailable, onLossyGround,
     kOnlyLossyHere},
    {NemesisKind::kPowerLossTorn, "power-loss-torn", std::nullopt, false, false, nullptr,
     [](const Nemesis& n, const std::string& aimed) {
       return "data folder" + aimed + " on lossyfs; SIGKILL " + firstDue(n) +
              " and a torn power cut (every write not synced dropped, but each file's last one keeps the bytes "
              "before a 512-byte sector boundary), restart on what survived " +
              ms(n.lengthMs) + " later";
     },
     "put the server's data folder on lossyfs, kill it, cut power tearing its last writes and restart it",
     "put on lossyfs, killed, cut off from power mid-write and restarted", kNeedsProcess,
     [](Server& s) -> std::unique_ptr<NemesisAction> {
       return std::make_unique<PowerLoss>(s, CutKind::kTorn, "power-loss-torn");
     },
     whyLossyUnavailable, onLossyGround,
     kOnlyLossyHere},
    {NemesisKind::kPowerLossNames, "power-loss-names", std::nullopt, false, false, nullptr,
     [](const Nemesis& n, const std::string& aimed) {
       return "data folder" + aimed + " on lossyfs where a name is durable only once its folder is synced (from "
              "before the first start); SIGKILL " + firstDue(n) +
              " and a power cut (every write and name not synced dropped), restart on what survived " +
              ms(n.lengthMs) + " later";
     },
     "put the server's data folder on lossyfs with strict names, kill it, cut power and restart it",
     "put on lossyfs with strict names, killed, cut off from power and restarted", kNeedsProcess,
     [](Server& s) -> std::unique_ptr<NemesisAction> {
       return std::make_unique<PowerLoss>(s, CutKind::kNames, "power-loss-names");
     },
     whyLossyUnavailable,
     [](const Nemesis& n, ServerPlan& plan) -> std::shared_ptr<NemesisGround> {
       std::shared_ptr<PowerCutGround> ground = lossyGround(n, plan);
       ground->mount().command("strict-names");  // before the server makes its first name
       return ground;
     },
     kOnlyLossyHere},
    {NemesisKind::kDiskError, "disk-error", std::nullopt, false, false, nullptr,
     [](const Nemesis& n, const std::string& aimed) {
       return "data folder" + aimed + " on lossyfs; every sync fails with EIO (dropping the writes it would have "
              "made durable) " + firstDue(n) + " for " + ms(n.lengthMs) +
              ", then SIGKILL, a power cut, the disk healed and a restart on what survived";
     },
     "put the server's data folder on lossyfs, fail its syncs, kill it, cut power and restart it",
     "put on lossyfs, given failing syncs, killed, cut off from power and restarted", kNeedsProcess,
     [](Server& s) -> std::unique_ptr<NemesisAction> { return std::make_unique<DiskError>(s); }, whyLossyUnavailable,
     onLossyGround,
     kOnlyLossyHere},
    {NemesisKind::kSlowDisk, "slow-disk", std::nullopt, false, false, nullptr,
     [](const Nemesis& n, const std::string& aimed) {
       return "data folder" + aimed + " on lossyfs; every sync waits " + std::to_string(n.syncDelayMs) + " ms" +
              heldWhen(n);
     },
     "put the server's data folder on lossyfs and slow its syncs", "put on lossyfs and given a slow disk",
     kNeedsProcess, [](Server&) -> std::unique_ptr<NemesisAction> { return std::make_unique<SlowDisk>(); },
     [](const Nemesis& n) {
       return n.syncDelayMs < 1 ? nemesisName(n) + ": a sync delay of at least 1 ms" : whyLossyUnavailable(n);
     },
     onLossyGround,
     kOnlyLossyHere},
    {NemesisKind::kCut, "cut", LinkFault::kCut, false, false, nullptr,
     [](const Nemesis& n, const std::string&) { return linkWords(n) + " cut both ways (nft drop)" + heldWhen(n); },
     kLinkNeeds, kLinkDone, kNeedsLinks,
     [](Server&) -> std::unique_ptr<NemesisAction> { return std::make_unique<LinkFaultAction>("cut", "healed"); },
     whyLinkFaultUnavailable, nullptr,
     {commandedLinkCut, "cut heal linkStatus", nullptr}},
    {NemesisKind::kPacketLoss, "packet-loss", LinkFault::kLoss, false, false,
     [](const Nemesis& n) { return std::to_string(n.lossPercent); },
     [](const Nemesis& n, const std::string&) {
       return std::to_string(n.lossPercent) + " % of the packets of " + linkWords(n) +
              " dropped at random, both ways (nft numgen)" + heldWhen(n);
     },
     kLinkNeeds, kLinkDone, kNeedsLinks,
     [](Server&) -> std::unique_ptr<NemesisAction> { return std::make_unique<LinkFaultAction>("loss on", "loss off"); },
     whyLinkFaultUnavailable, nullptr,
     kOnlyCutByCommands},
    {NemesisKind::kBandwidth, "bandwidth", LinkFault::kBandwidth, false, false,
     [](const Nemesis& n) { return n.rate; },
     [](const Nemesis& n, const std::string&) {
       return linkWords(n) + " narrowed to " + n.rate + " (tc tbf)" + heldWhen(n);
     },
     kLinkNeeds, kLinkDone, kNeedsLinks,
     [](Server&) -> std::unique_ptr<NemesisAction> { return std::make_unique<LinkFaultAction>("narrowed", "widened"); },
     whyLinkFaultUnavailable, nullptr,
     kOnlyCutByCommands},
};

const Kind& kindOf(NemesisKind kind) {
  for (const Kind& k : kKinds) {
    if (k.kind == kind) return k;
  }
  throw std::logic_error("a nemesis kind without its row in nemesis.cc");
}

const Kind& kindOf(const Nemesis& nemesis) { return kindOf(nemesis.kind); }

// The action a kind has on a server of each kind; null where it has none.
class ActionFor final : public ServerVisitor {
 public:
  explicit ActionFor(const Kind& kind) : kind_(kind) {}
  void visit(Server& server) override { action = kind_.make(server); }
  void visit(CommandedServer& server) override {
    if (kind_.commanded.make) action = kind_.commanded.make(server);
  }
  std::unique_ptr<NemesisAction> action;

 private:
  const Kind& kind_;
};

// A kind without an action on the server it was aimed at: never proven.
class Unprovable final : public NemesisAction {
 public:
  explicit Unprovable(std::string why) : why_(std::move(why)) {}
  void begin(NemesisContext& c) override { c.doubt(why_); }
  void end(NemesisContext&) override {}

 private:
  const std::string why_;
};

std::unique_ptr<NemesisAction> actionOn(const Nemesis& nemesis, ServerControl& server) {
  ActionFor action(kindOf(nemesis));
  server.accept(action);
  if (action.action) return std::move(action.action);
  return std::make_unique<Unprovable>(nemesisName(nemesis) + " " + kindOf(nemesis).commanded.whyNot);
}

}  // namespace

std::string msText(double value) { return ms(value); }

void restartProven(NemesisContext& c, const std::string& kind, double killedAt, const std::string& killed,
                   const std::function<std::string()>& identity) {
  ServerControl& server = c.server();
  try {
    server.restart();  // ready by the target's own readiness test, set-up commands run again
  } catch (const Interrupted&) {
    throw;
  } catch (const std::runtime_error& e) {
    const double failedAt = c.elapsedMs();
    c.mark(failedAt, "no restart");
    std::string why = e.what();
    why = why.substr(0, why.find('\n'));
    const std::string line = server.lastErrorLine();
    c.prove(kind + ": the restart on the same data failed at " + ms(failedAt) + ": " + why);
    c.didNotRecover(line.empty() ? why : line);
    return;
  }
  const double backAt = c.elapsedMs();
  c.mark(backAt, "restart");
  c.count("down", backAt - killedAt, "ms");
  const std::string now = identity();
  const int port = server.plan().port;
  const bool answers = port == 0 || portAnswers(port);
  if (now.empty() || now == killed || !answers) {
    c.doubt("the restarted server (" + (now.empty() ? "nothing seen running" : now) + ") does not answer" +
            (now == killed ? " as a new process" : ""));
  }
  c.prove(kind + ": restarted on the same data as " + (now.empty() ? "nothing seen running" : now) + ", ready at " +
          ms(backAt) + (port ? ", answering on 127.0.0.1:" + std::to_string(port) : ""));
}

bool isNetworkFault(NemesisKind kind) { return kindOf(kind).link.has_value(); }

bool cutsPower(const Nemesis& nemesis) { return kindOf(nemesis).cutsPower; }

bool needsFollowerLink(const Nemesis& nemesis) { return isNetworkFault(nemesis.kind); }

LinkFaultSettings linkFaultSettings(const Nemesis& nemesis) {
  LinkFaultSettings settings;
  settings.fault = kindOf(nemesis).link.value_or(LinkFault::kCut);
  settings.host = nemesis.aim == Aim::kReplication ? kFollowerLinkHost : kClientsHost;
  settings.port = nemesis.aim == Aim::kFollower ? kFollowerPort : kServerPort;
  settings.lossPercent = nemesis.lossPercent;
  settings.rate = nemesis.rate;
  return settings;
}

std::string nemesisName(const Nemesis& nemesis) {
  const Kind& kind = kindOf(nemesis);
  const std::string value = kind.value ? "=" + kind.value(nemesis) : "";
  if (kind.link) {
    const char* link = nemesis.aim == Aim::kReplication ? "-replication"
                       : nemesis.aim == Aim::kLeader    ? "-clients-leader"
                       : nemesis.aim == Aim::kFollower  ? "-clients-follower"
                                                        : "-clients";
    const char* toEnd = nemesis.lengthMs == kWholeRun ? "-to-end" : "";
    return kind.name + std::string(link) + toEnd + value;
  }
  const char* aim = nemesis.aim == Aim::kLeader ? "-leader" : nemesis.aim == Aim::kFollower ? "-follower" : "";
  return kind.name + std::string(aim) + value;
}

std::string nemesisSchedule(const Nemesis& nemesis) {
  return kindOf(nemesis).schedule(nemesis, aimedServer(nemesis.aim));
}

std::string nemesisNeeds(const Nemesis& nemesis) { return kindOf(nemesis).needs; }

std::string nemesisDone(const Nemesis& nemesis) { return kindOf(nemesis).done; }

size_t aimedIndex(Aim aim) { return aim == Aim::kFollower || aim == Aim::kReplication ? 1 : 0; }

std::string whyNemesisUnavailable(const Nemesis& nemesis) {
  const Kind& kind = kindOf(nemesis);
  if (nemesis.aim == Aim::kReplication && !kind.link) {
    return nemesisName(nemesis) + " aims at the replication link, which only a network fault can";
  }
  if (nemesis.everyMs > 0 && !kind.repeats) return nemesisName(nemesis) + " is applied once: it takes no period";
  return kind.whyUnavailable ? kind.whyUnavailable(nemesis) : "";
}

std::string whyNemesisUnavailable(const Nemesis& nemesis, const Target& target) {
  if (!target.control) return whyNemesisUnavailable(nemesis);
  const Kind& kind = kindOf(nemesis);
  if (!kind.commanded.make) return nemesisName(nemesis) + " " + kind.commanded.whyNot;
  if (nemesis.aim == Aim::kReplication) {
    return nemesisName(nemesis) + " aims at the replication link between the target's hosts, which its cut "
           "command does not single out from the clients' link";
  }
  if (nemesis.everyMs > 0 && !kind.repeats) return nemesisName(nemesis) + " is applied once: it takes no period";
  std::istringstream needs(kind.commanded.needs);
  std::string missing;
  for (std::string action; needs >> action;) {
    if (!target.control->actions.count(action)) missing += (missing.empty() ? "" : ", ") + action;
  }
  if (missing.empty()) return "";
  return nemesisName(nemesis) + " needs the target's control commands " + kind.commanded.needs +
         "; it gives none for " + missing;
}

std::string whyNotOnServersStartedByHand(const Nemesis& nemesis) {
  return nemesisName(nemesis) + " " + kindOf(nemesis).startedByHand;
}

std::shared_ptr<NemesisGround> prepareAimedServer(const Nemesis& nemesis, ServerPlan& plan) {
  if (!plan.control.empty()) return nullptr;  // its disk and file system are its host's
  const Kind& kind = kindOf(nemesis);
  return kind.prepare ? kind.prepare(nemesis, plan) : nullptr;
}

std::string whySmallDiskUnavailable() {
  if (geteuid() != 0) return "a tmpfs of the server's own needs root (mount in a private mount namespace)";
  if (access(kUnshare, X_OK) != 0) return std::string("a tmpfs of the server's own needs ") + kUnshare;
  const RunResult r = run({kUnshare, "-m", "/bin/true"}, std::chrono::seconds(10));
  if (r.status != 0) return "unshare -m does not work here (status " + std::to_string(r.status) + "): " + r.err;
  return "";
}

Template onSmallDisk(const Template& command, const std::string& dataDir, int sizeMb) {
  std::filesystem::create_directories(dataDir);
  Template wrapped = {kUnshare, "-m", "--propagation", "private", "/bin/sh", "-c",
                      "mount -t tmpfs -o \"size=$1\" tmpfs \"$0\" && shift && exec \"$@\"", dataDir,
                      std::to_string(sizeMb) + "m"};
  wrapped.insert(wrapped.end(), command.begin(), command.end());
  return wrapped;
}

bool killProvenGone(Server& server, pid_t* pid, std::string* said) {
  *pid = server.pid();
  ServerGroup* group = server.group();
  const std::vector<pid_t> members = group ? group->pids() : std::vector<pid_t>{};
  const std::string where = group ? group->description() : "no group";
  const bool groupEmpty = server.kill9();
  // Reaped by kill9(): a pid that no longer exists is a process gone.
  const bool gone = ::kill(*pid, 0) != 0 && errno == ESRCH;
  *said = std::string("process ") + (gone ? "gone" : "STILL PRESENT") + ", its group (" + where + ", " +
          pidList(members) + ") " + (groupEmpty ? "empty" : "NOT EMPTY");
  return gone && groupEmpty;
}

double SteadyProgramClock::elapsedMs() const {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
}

size_t SteadyProgramClock::linesIn(const std::string& path) const { return countLines(path); }

NemesisTimetable::NemesisTimetable(const Nemesis& nemesis, const ProgramClock& clock)
    : nemesis_(nemesis), repeats_(kindOf(nemesis).repeats && nemesis.everyMs > 0), clock_(clock),
      nextAt_(nemesis.atMs) {}

NemesisTimetable::Step NemesisTimetable::due() const {
  if (stopped_) return Step::kWait;
  const double now = clock_.elapsedMs();
  if (active_) {
    const bool over = nemesis_.lengthMs != kWholeRun && now >= activeSince_ + nemesis_.lengthMs;
    return over ? Step::kEnd : Step::kWait;
  }
  if (!nemesis_.dueFile.empty() && applications_ == 0) {
    return clock_.linesIn(nemesis_.dueFile) >= static_cast<size_t>(nemesis_.dueLines) ? Step::kBegin : Step::kWait;
  }
  return now >= nextAt_ ? Step::kBegin : Step::kWait;
}

void NemesisTimetable::begun() {
  ++applications_;
  active_ = true;
  activeSince_ = clock_.elapsedMs();
}

void NemesisTimetable::ended() {
  active_ = false;
  if (!repeats_) {
    stopped_ = true;
    return;
  }
  const double now = clock_.elapsedMs();
  nextAt_ += nemesis_.everyMs;
  while (nextAt_ < now) nextAt_ += nemesis_.everyMs;  // a late tick skips, never bunches
}

void NemesisTimetable::stop() { stopped_ = true; }

std::string NemesisTimetable::firstDueText() const {
  return nemesis_.dueFile.empty() ? ms(nemesis_.atMs) : firstDue(nemesis_).substr(5);
}

// The schedule as its action sees it.
class NemesisSchedule::Context final : public NemesisContext {
 public:
  explicit Context(NemesisSchedule& schedule) : s_(schedule) {}
  ServerControl& server() override { return s_.server_; }
  const std::string& dataDir() const override { return s_.dataDir_; }
  const Nemesis& nemesis() const override { return s_.nemesis_; }
  NemesisGround* ground() override { return s_.ground_.get(); }
  const ProgramClock& clock() const override { return s_.clock_; }
  void prove(const std::string& line) override { s_.proof_ += line + "\n"; }
  void count(const std::string& name, double value, const std::string& unit) override {
    for (ProofFigure& f : s_.figures_) {
      if (f.name == name) {
        f.value += value;
        return;
      }
    }
    s_.figures_.push_back({name, value, unit});
  }
  void doubt(const std::string& why) override { s_.unproven_ += why + "; "; }
  void mark(double atMs, const std::string& label) override { s_.marks_.push_back({atMs, label}); }
  void didNotRecover(const std::string& why) override {
    s_.notRecovered_ = why;
    s_.timetable_.stop();  // nothing more to apply to a server that is gone
  }

 private:
  NemesisSchedule& s_;
};

NemesisSchedule::NemesisSchedule(const Nemesis& nemesis, ServerControl& server, std::string dataDir,
                                 const ProgramClock& clock, std::shared_ptr<NemesisGround> ground)
    : nemesis_(nemesis), server_(server), dataDir_(std::move(dataDir)), clock_(clock), ground_(std::move(ground)),
      action_(actionOn(nemesis, server)), context_(std::make_unique<Context>(*this)), timetable_(nemesis_, clock) {}

NemesisSchedule::~NemesisSchedule() {
  try {
    finish();
  } catch (const std::exception&) {
    // A restart that fails on the way out leaves the server stopped: nothing more to undo.
  }
}

void NemesisSchedule::tick() {
  switch (timetable_.due()) {
    case NemesisTimetable::Step::kBegin: begin(); break;
    case NemesisTimetable::Step::kEnd: end(); break;
    case NemesisTimetable::Step::kWait: break;
  }
}

void NemesisSchedule::finish() {
  if (timetable_.active()) end();
  timetable_.stop();
}

void NemesisSchedule::begin() {
  if (action_->takesServerDown()) downTimes_.emplace_back(clock_.elapsedMs(), clock_.elapsedMs());
  action_->begin(*context_);
  timetable_.begun();
}

void NemesisSchedule::end() {
  action_->end(*context_);
  if (action_->takesServerDown() && !downTimes_.empty()) downTimes_.back().second = clock_.elapsedMs();
  timetable_.ended();
}

std::string NemesisSchedule::whyNotExercised() const {
  if (timetable_.applications() == 0) {
    return "the program ended before " + timetable_.firstDueText() + ", when the nemesis was due";
  }
  return unproven_.empty() ? "" : unproven_.substr(0, unproven_.size() - 2);
}

}  // namespace suite
