// LossyMount: the lossyfs child process, its control socket and its mount.
#include "power_cut.h"

#include <limits.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace suite {

namespace {

std::string layerProgram() { return binDir() + "/lossyfs"; }

// The absolute form of a folder that may be a dead FUSE mount (where realpath
// itself fails): its parent resolved, its own name kept.
std::string absoluteFolder(const std::string& path) {
  const std::filesystem::path given = std::filesystem::absolute(path).lexically_normal();
  std::filesystem::path folder = given.has_filename() ? given : given.parent_path();
  char resolved[PATH_MAX];
  if (!::realpath(folder.parent_path().c_str(), resolved)) return folder.string();
  return (std::filesystem::path(resolved) / folder.filename()).string();
}

// Whether a lossyfs file system is mounted on `path`, by /proc/self/mountinfo
// (mount point is field 5, with spaces as \040; the type follows " - ").
bool lossyfsMountedOn(const std::string& path) {
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    for (size_t at; (at = point.find("\\040")) != std::string::npos;) point.replace(at, 4, " ");
    if (point == path && line.find(" - fuse.lossyfs ") != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string LossyMount::whyUnavailable() {
  if (::geteuid() != 0) return "needs root to mount the lossyfs file system";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no usable /dev/fuse here (" + std::string(std::strerror(errno)) + ")";
  if (programPath("fusermount3").find('/') == std::string::npos) return "no fusermount3 (install fuse3)";
  if (::access(layerProgram().c_str(), X_OK) != 0) return "lossyfs was not built (install libfuse3-dev and rebuild)";
  return "";
}

LossyMount::LossyMount(std::string mountPoint, std::string backing, std::string workDir,
                       std::chrono::milliseconds timeout)
    : mountPoint_(absoluteFolder(mountPoint)),
      backing_(std::move(backing)),
      socketPath_(workDir + "/lossyfs.sock"),
      errorPath_(workDir + "/lossyfs.err") {
  if (socketPath_.size() >= sizeof(sockaddr_un{}.sun_path)) {
    throw std::runtime_error("lossyfs: the control socket path is too long for a Unix socket: " + socketPath_);
  }
  detach();  // a dead mount from a killed run
  Process::Options options;
  options.stdoutPath = workDir + "/lossyfs.out";
  options.stderrPath = errorPath_;
  layer_ = std::make_unique<Process>(
      std::vector<std::string>{layerProgram(), "--backing", backing_, "--control", socketPath_, mountPoint_}, options);
  try {
    waitUntilMounted(timeout);
  } catch (...) {
    layer_.reset();  // stops it
    detach();
    throw;
  }
}

void LossyMount::waitUntilMounted(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (interrupted()) throw Interrupted();
    if (!layer_->running()) {
      throw std::runtime_error("lossyfs ended before mounting " + mountPoint_ + ": " + errorLog());
    }
    try {
      if (lossyfsMountedOn(mountPoint_)) {
        status();
        return;
      }
    } catch (const std::runtime_error&) {
      // not answering yet
    }
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("lossyfs did not mount " + mountPoint_ + " in time: " + errorLog());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

LossyMount::~LossyMount() {
  if (layer_) layer_->stop();  // SIGTERM: the layer unmounts itself
  detach();
}

void LossyMount::crash() {
  layer_->signal(SIGKILL);
  layer_->wait(std::chrono::seconds(10), false);
  detach();
}

void LossyMount::detach() {
  // Lazily, so a server's open file on a dead mount does not keep it busy.
  if (lossyfsMountedOn(mountPoint_)) ::umount2(mountPoint_.c_str(), MNT_DETACH);
}

pid_t LossyMount::pid() const { return layer_ ? layer_->pid() : -1; }

std::string LossyMount::errorLog() const { return readFileText(errorPath_); }

uint64_t PowerCutReport::counter(const std::string& name) const {
  const nlohmann::json answer = nlohmann::json::parse(line, nullptr, false);
  if (!answer.is_object() || !answer.contains(name) || !answer[name].is_number_unsigned()) return 0;
  return answer[name].get<uint64_t>();
}

std::string PowerCutReport::armed() const {
  const nlohmann::json answer = nlohmann::json::parse(line, nullptr, false);
  return answer.is_object() ? answer.value("armed", std::string()) : "";
}

PowerCutReport LossyMount::cut() { return command("cut"); }
PowerCutReport LossyMount::status() { return command("status"); }

PowerCutReport LossyMount::command(const std::string& command) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("lossyfs: no socket: " + std::string(std::strerror(errno)));
  const timeval limit{60, 0};  // a cut writes back the mount's dirty pages first
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string reply;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = command + "\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buffer[256];
      while (reply.find('\n') == std::string::npos) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        reply.append(buffer, static_cast<size_t>(got));
      }
    }
  }
  const int error = errno;
  ::close(fd);
  if (reply.find('\n') == std::string::npos) {
    throw std::runtime_error("lossyfs: no answer to '" + command + "' on " + socketPath_ + ": " + std::strerror(error));
  }
  reply.erase(reply.find('\n'));
  const nlohmann::json answer = nlohmann::json::parse(reply, nullptr, false);
  if (!answer.is_object() || !answer.contains("files")) {
    throw std::runtime_error("lossyfs: unexpected answer to '" + command + "': " + reply);
  }
  return PowerCutReport{answer.value("files", uint64_t{0}), answer.value("bytes", uint64_t{0}),
                        answer.value("writes", uint64_t{0}), answer.value("syncs", uint64_t{0}), reply};
}

}  // namespace suite
