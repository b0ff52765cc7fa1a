// Pauses, kills and full disks applied to a server from outside, with proof.
#include "nemesis.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "process.h"
#include "topology.h"

namespace suite {

namespace {

// An absolute path, so PATH plays no part: whySmallDiskUnavailable() tests the same file that
// onSmallDisk() puts at the head of the command.
const char* const kUnshare = "/usr/bin/unshare";

// Cuts the fraction off rather than rounding: 1999.9 gives "1999 ms".
std::string ms(double value) { return std::to_string(static_cast<long long>(value)) + " ms"; }

// A megabyte here is 1024 * 1024 bytes: 1572864 bytes read "1.5 MB".
std::string megabytes(double bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", bytes / (1024.0 * 1024.0));
  return text;
}

// Used and total bytes of the file system holding `path`; false when unreadable.
bool diskUse(const std::string& path, double* used, double* total) {
  // Used is counted as all blocks less those open to ordinary users (f_bavail), so blocks reserved
  // for root count as used. Used equals total exactly when f_bavail is 0, which is what DiskFull
  // asks for.
  struct statvfs fs {};
  // A file system that reports no blocks is refused as well: diskUseText() divides by the total.
  if (statvfs(path.c_str(), &fs) != 0 || fs.f_blocks == 0) return false;
  *total = static_cast<double>(fs.f_blocks) * static_cast<double>(fs.f_frsize);
  *used = static_cast<double>(fs.f_blocks - fs.f_bavail) * static_cast<double>(fs.f_frsize);
  return true;
}

std::string diskUseText(const std::string& path) {
  double used = 0, total = 0;
  if (!diskUse(path, &used, &total)) return std::string("use unreadable (") + std::strerror(errno) + ")";
  return std::to_string(static_cast<int>(used * 100 / total)) + "% used (" + megabytes(used) + " of " +
         megabytes(total) + ")";
}

}  // namespace

// Divides the kinds that act on a link from those that act on the server's process or disk; naming
// and the check of the aim depend on it.
bool isNetworkFault(NemesisKind kind) {
  return kind == NemesisKind::kCut || kind == NemesisKind::kPacketLoss || kind == NemesisKind::kBandwidth;
}

NetworkFaultSpec networkFaultSpec(const Nemesis& nemesis) {
  NetworkFaultSpec spec;
  spec.fault = nemesis.kind == NemesisKind::kPacketLoss ? LinkFault::kLoss
               : nemesis.kind == NemesisKind::kBandwidth ? LinkFault::kBandwidth
                                                          : LinkFault::kCut;
  spec.host = nemesis.aim == Aim::kReplication ? kFollowerLinkHost : kClientsHost;
  spec.port = nemesis.aim == Aim::kFollower ? kFollowerPort : kServerPort;
  spec.lossPercent = nemesis.lossPercent;
  spec.rate = nemesis.rate;
  return spec;
}

namespace {

std::string networkName(const Nemesis& nemesis) {
  const char* kind = nemesis.kind == NemesisKind::kCut          ? "cut"
                     : nemesis.kind == NemesisKind::kPacketLoss ? "packet-loss"
                                                                : "bandwidth";
  const char* link = nemesis.aim == Aim::kReplication ? "-replication"
                     : nemesis.aim == Aim::kLeader    ? "-clients-leader"
                     : nemesis.aim == Aim::kFollower  ? "-clients-follower"
                                                      : "-clients";
  const std::string value = nemesis.kind == NemesisKind::kPacketLoss ? "=" + std::to_string(nemesis.lossPercent)
                            : nemesis.kind == NemesisKind::kBandwidth ? "=" + nemesis.rate
                                                                      : "";
  return kind + std::string(link) + value;
}

std::string networkSchedule(const Nemesis& nemesis) {
  const NetworkFaultSpec spec = networkFaultSpec(nemesis);
  const std::string link = nemesis.aim == Aim::kReplication ? "the replication link (the follower's " +
                                                                  linkText(spec) + ", DNAT to the leader)"
                           : nemesis.aim == Aim::kLeader    ? "the clients' link to the leader (" + linkText(spec) + ")"
                           : nemesis.aim == Aim::kFollower ? "the clients' link to the follower (" + linkText(spec) + ")"
                                                           : "the clients' link to the server (" + linkText(spec) + ")";
  const std::string when = nemesis.lengthMs == kWholeRun
                               ? " from " + ms(nemesis.atMs) + " to the end of the run"
                               : " at " + ms(nemesis.atMs) + ", healed " + ms(nemesis.lengthMs) + " later";
  switch (nemesis.kind) {
    case NemesisKind::kCut: return link + " cut both ways (nft drop)" + when;
    case NemesisKind::kPacketLoss:
      return std::to_string(nemesis.lossPercent) + " % of the packets of " + link +
             " dropped at random, both ways (nft numgen)" + when;
    default: return link + " narrowed to " + nemesis.rate + " (tc tbf)" + when;
  }
}

}  // namespace

std::string nemesisName(const Nemesis& nemesis) {
  if (isNetworkFault(nemesis.kind)) return networkName(nemesis);
  const char* kind = nemesis.kind == NemesisKind::kPause         ? "pause"
                     : nemesis.kind == NemesisKind::kKillRestart ? "kill-restart"
                                                                 : "disk-full";
  const char* aim = nemesis.aim == Aim::kLeader ? "-leader" : nemesis.aim == Aim::kFollower ? "-follower" : "";
  return std::string(kind) + aim;
}

std::string nemesisSchedule(const Nemesis& nemesis) {
  const std::string target = nemesis.aim == Aim::kLeader     ? " of the leader"
                             : nemesis.aim == Aim::kFollower ? " of the follower"
                                                             : "";
  switch (nemesis.kind) {
    case NemesisKind::kPause:
      return "SIGSTOP" + target + " at " + ms(nemesis.atMs) + ", SIGCONT " + ms(nemesis.lengthMs) + " later" +
             (nemesis.everyMs > 0 ? ", every " + ms(nemesis.everyMs) : ", once");
    case NemesisKind::kKillRestart:
      return "SIGKILL" + target + " at " + ms(nemesis.atMs) + ", restart on the same data " +
             ms(nemesis.lengthMs) + " later";
    case NemesisKind::kDiskFull:
      return "data folder" + target + " on a " + std::to_string(nemesis.diskMb) + " MB tmpfs, filled at " +
             ms(nemesis.atMs) + ", freed " + ms(nemesis.lengthMs) + " later";
    case NemesisKind::kCut:
    case NemesisKind::kPacketLoss:
    case NemesisKind::kBandwidth: return networkSchedule(nemesis);
  }
  return "";
}

// The servers are counted with the lone server or leader as 0 and the follower as 1. Replication
// gives 1, as its fault sits on the follower's link.
size_t aimedIndex(Aim aim) { return aim == Aim::kFollower || aim == Aim::kReplication ? 1 : 0; }

std::string whySmallDiskUnavailable() {
  if (geteuid() != 0) return "a tmpfs of the server's own needs root (mount in a private mount namespace)";
  if (access(kUnshare, X_OK) != 0) return std::string("a tmpfs of the server's own needs ") + kUnshare;
  // Being root is not enough in some containers, so unshare is really tried, on a command that
  // does nothing.
  const RunResult r = run({kUnshare, "-m", "/bin/true"}, std::chrono::seconds(10));
  if (r.status != 0) return "unshare -m does not work here (status " + std::to_string(r.status) + "): " + r.err;
  return "";
}

// Wraps the command so that it runs with a tmpfs on its data folder, in a mount namespace of its
// own. In the shell, $0 is the data folder and $1 the size, such as "8m"; `shift` drops the size,
// and "$@" is then the original command. `exec` puts the server in the shell's place, so it keeps
// the pid that was started.
Template onSmallDisk(const Template& command, const std::string& dataDir, int sizeMb) {
  // The mount point has to exist before tmpfs can be mounted on it.
  std::filesystem::create_directories(dataDir);
  Template wrapped = {kUnshare, "-m", "--propagation", "private", "/bin/sh", "-c",
                      "mount -t tmpfs -o \"size=$1\" tmpfs \"$0\" && shift && exec \"$@\"", dataDir,
                      std::to_string(sizeMb) + "m"};
  wrapped.insert(wrapped.end(), command.begin(), command.end());
  return wrapped;
}

bool killProvenGone(Server& server, pid_t* pid) {
  *pid = server.pid();
  server.kill9();
  // Reaped by kill9(): a pid that no longer exists is a process gone.
  return ::kill(*pid, 0) != 0 && errno == ESRCH;
}

char processState(pid_t pid) {
  const std::string stat = readFileText("/proc/" + std::to_string(pid) + "/stat");
  // "PID (comm) S ...": the command may hold spaces and parentheses; the state follows the last ')'.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return 0;
  return stat[close + 2];
}

NemesisSchedule::NemesisSchedule(const Nemesis& nemesis, Server& server, std::string dataDir,
                                 std::chrono::steady_clock::time_point programStart)
    : nemesis_(nemesis), server_(server), dataDir_(std::move(dataDir)), start_(programStart),
      nextAt_(nemesis.atMs) {}

NemesisSchedule::~NemesisSchedule() {
  // Ends a nemesis still in force, so that a server is not left frozen, or a link cut, when the
  // run is abandoned half-way.
  try {
    finish();
  } catch (const std::exception&) {
    // A restart that fails on the way out leaves the server stopped: nothing more to undo.
  }
}

double NemesisSchedule::elapsedMs() const {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
}

void NemesisSchedule::note(const std::string& line) { proof_ += line + "\n"; }

void NemesisSchedule::tick() {
  if (finished_) return;
  const double now = elapsedMs();
  if (!active_ && now >= nextAt_) {
    begin();
  } else if (active_ && nemesis_.lengthMs != kWholeRun && now >= activeSince_ + nemesis_.lengthMs) {
    end();
  }
}

// Ends what is in force and closes the schedule. Calling it again does nothing, so the destructor
// may follow an explicit call. A nemesis not yet due is not applied any more.
void NemesisSchedule::finish() {
  if (finished_) return;
  if (active_) end();
  finished_ = true;
}

void NemesisSchedule::begin() {
  ++applied_;
  active_ = true;
  activeProven_ = false;
  switch (nemesis_.kind) {
    case NemesisKind::kPause: startPause(); break;
    case NemesisKind::kKillRestart: kill(); break;
    case NemesisKind::kDiskFull: fill(); break;
    case NemesisKind::kCut:
    case NemesisKind::kPacketLoss:
    case NemesisKind::kBandwidth: startNetworkFault(); break;
  }
}

void NemesisSchedule::end() {
  switch (nemesis_.kind) {
    case NemesisKind::kPause: endPause(); break;
    case NemesisKind::kKillRestart: restart(); break;
    case NemesisKind::kDiskFull: freeDisk(); break;
    case NemesisKind::kCut:
    case NemesisKind::kPacketLoss:
    case NemesisKind::kBandwidth: healNetworkFault(); break;
  }
  active_ = false;
  if (nemesis_.kind == NemesisKind::kPause && nemesis_.everyMs > 0) {
    nextAt_ += nemesis_.everyMs;
    while (nextAt_ < elapsedMs()) nextAt_ += nemesis_.everyMs;  // a late tick skips, never bunches
  } else {
    finished_ = true;
  }
}

void NemesisSchedule::startPause() {
  pid_ = server_.pid();
  ::kill(pid_, SIGSTOP);
  activeSince_ = elapsedMs();
  marks_.push_back({activeSince_, "pause"});
  // The whole process is stopped once its main thread shows state T.
  stoppedSeenAt_ = -1;
  for (int i = 0; i < 1000 && stoppedSeenAt_ < 0; ++i) {
    if (processState(pid_) == 'T') {
      stoppedSeenAt_ = elapsedMs();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  if (stoppedSeenAt_ < 0) unproven_ += "pid " + std::to_string(pid_) + " never showed state T after SIGSTOP; ";
}

void NemesisSchedule::endPause() {
  const double contAt = elapsedMs();
  ::kill(pid_, SIGCONT);
  double runningSeenAt = -1;
  char state = 0;
  for (int i = 0; i < 1000 && runningSeenAt < 0; ++i) {
    state = processState(pid_);
    if (state != 'T' && state != 0) {
      runningSeenAt = elapsedMs();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  marks_.push_back({contAt, "continue"});
  if (runningSeenAt < 0) {
    unproven_ += "pid " + std::to_string(pid_) + " did not leave state T after SIGCONT; ";
    return;
  }
  if (stoppedSeenAt_ < 0) return;
  note("pause: SIGSTOP to pid " + std::to_string(pid_) + " at " + ms(activeSince_) + ", state T seen at " +
       ms(stoppedSeenAt_) + "; SIGCONT at " + ms(contAt) + ", state " + std::string(1, state) + " seen at " +
       ms(runningSeenAt) + ": stopped for " + ms(runningSeenAt - stoppedSeenAt_));
}

void NemesisSchedule::kill() {
  const bool gone = killProvenGone(server_, &pid_);
  activeSince_ = elapsedMs();
  marks_.push_back({activeSince_, "kill -9"});
  if (!gone) unproven_ += "pid " + std::to_string(pid_) + " still present after SIGKILL; ";
  note("kill-restart: SIGKILL to pid " + std::to_string(pid_) + " at " + ms(activeSince_) + ": process " +
       (gone ? "gone" : "STILL PRESENT"));
}

void NemesisSchedule::restart() {
  server_.restart();  // ready by the target's own readiness test, set-up commands run again
  const double backAt = elapsedMs();
  marks_.push_back({backAt, "restart"});
  const pid_t newPid = server_.pid();
  const int port = server_.plan().port;
  const bool answers = port == 0 || portAnswers(port);
  if (newPid == pid_ || !answers) {
    unproven_ += "the restarted server (pid " + std::to_string(newPid) + ") does not answer; ";
  }
  note("kill-restart: restarted on the same data as pid " + std::to_string(newPid) + ", ready at " + ms(backAt) +
       (port ? ", answering on 127.0.0.1:" + std::to_string(port) : ""));
}

void NemesisSchedule::fill() {
  pid_ = server_.pid();
  // The server's view of its folder, from outside its mount namespace.
  const std::string folder = "/proc/" + std::to_string(pid_) + "/root" + dataDir_;
  fillerPath_ = folder + "/nemesis-filler";
  activeSince_ = elapsedMs();
  marks_.push_back({activeSince_, "disk full"});
  const int fd = ::open(fillerPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int error = fd < 0 ? errno : 0;
  const std::string chunk(64 * 1024, '\0');
  const long limit = static_cast<long>(nemesis_.diskMb) * 16 + 16;  // chunks: more than the disk holds
  for (long i = 0; fd >= 0 && error == 0 && i < limit; ++i) {
    if (::write(fd, chunk.data(), chunk.size()) < 0) error = errno;
  }
  if (fd >= 0) ::close(fd);
  double used = 0, total = 0;
  const bool full = error == ENOSPC && diskUse(folder, &used, &total) && used >= total;
  if (!full) {
    unproven_ += "filling " + fillerPath_ + " ended with " + (error ? std::strerror(error) : "no error") +
                 ", not a full disk; ";
  }
  note("disk-full: filled " + dataDir_ + " of pid " + std::to_string(pid_) + " at " + ms(activeSince_) +
       " until " + (error ? std::strerror(error) : "no error") + ": " + diskUseText(folder));
}

void NemesisSchedule::freeDisk() {
  const std::string folder = std::filesystem::path(fillerPath_).parent_path().string();
  const bool removed = ::unlink(fillerPath_.c_str()) == 0;
  const double at = elapsedMs();
  marks_.push_back({at, "disk freed"});
  if (!removed) {
    unproven_ += "could not free " + fillerPath_ + " (" + std::strerror(errno) + "); ";
    return;
  }
  note("disk-full: freed at " + ms(at) + ": " + diskUseText(folder));
}

namespace {

// The marks of a network fault on the charts: applied, then healed.
std::pair<const char*, const char*> networkMarks(NemesisKind kind) {
  if (kind == NemesisKind::kPacketLoss) return {"loss on", "loss off"};
  if (kind == NemesisKind::kBandwidth) return {"narrowed", "widened"};
  return {"cut", "healed"};
}

}  // namespace

void NemesisSchedule::startNetworkFault() {
  network_ = std::make_unique<NetworkFault>(networkFaultSpec(nemesis_));
  const bool applied = network_->apply();
  activeSince_ = elapsedMs();
  if (!applied) {
    unproven_ += nemesisName(nemesis_) + " could not be applied: " + network_->proof().text(network_->spec().fault) + "; ";
    network_.reset();
    return;
  }
  marks_.push_back({activeSince_, networkMarks(nemesis_.kind).first});
}

void NemesisSchedule::healNetworkFault() {
  if (!network_) return;  // never applied: already said why
  const NetworkFaultProof& proof = network_->heal();
  const double at = elapsedMs();
  marks_.push_back({at, networkMarks(nemesis_.kind).second});
  const LinkFault fault = network_->spec().fault;
  note(nemesisName(nemesis_) + ": applied at " + ms(activeSince_) + ", healed at " + ms(at) + ": " + proof.text(fault));
  if (!proof.proven(fault)) {
    unproven_ += !proof.removed     ? "the rules were not removed; "
                 : proof.packets == 0 ? std::string(fault == LinkFault::kBandwidth ? "no packet went through the token bucket"
                                                                                   : "no packet was dropped") +
                                            " while it was applied; "
                 : fault == LinkFault::kBandwidth && proof.tbfOverlimits == 0
                     ? "the token bucket never held a packet back: the link was never narrowed; "
                     : proof.error + "; ";
  }
  network_.reset();
}

std::string NemesisSchedule::whyNotExercised() const {
  if (applied_ == 0) return "the program ended before " + ms(nemesis_.atMs) + ", when the nemesis was due";
  return unproven_.empty() ? "" : unproven_.substr(0, unproven_.size() - 2);
}

}  // namespace suite
