// lossyfs: mounts the lossy file system on a folder over a backing folder and
// serves power cuts on a control socket; or, as a client, sends one command to
// that socket and prints the answer.
//
//   lossyfs --backing DIR --control SOCKET MOUNTPOINT   serve until unmounted or SIGTERM
//   lossyfs --control SOCKET cut|status                 one command, its answer on stdout
//
// The control socket answers each line ("cut" or "status") with one JSON line:
//   {"command":"cut","files":F,"bytes":B,"writes":W,"syncs":S}
// files/bytes/writes: what the cut dropped (or what a cut would drop now);
// syncs: fsyncs served since the mount. A socket, not a signal: the answer
// comes back on the same connection once the cut is complete, so a caller
// never has to wait for a report file or guess when the cut is over.
#define FUSE_USE_VERSION 312
#include <fcntl.h>
#include <fuse.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "lossy_fs.h"

namespace {

constexpr const char* kUsage =
    "Usage: lossyfs --backing DIR --control SOCKET MOUNTPOINT\n"
    "       lossyfs --control SOCKET cut|status\n";

std::string answer(const std::string& command, const lossyfs::Unsynced& unsynced, uint64_t syncs) {
  return "{\"command\":\"" + command + "\",\"files\":" + std::to_string(unsynced.files) +
         ",\"bytes\":" + std::to_string(unsynced.bytes) + ",\"writes\":" + std::to_string(unsynced.writes) +
         ",\"syncs\":" + std::to_string(syncs) + "}\n";
}

bool fillAddress(const std::string& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

void sendAll(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t put = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (put <= 0) return;
    done += static_cast<size_t>(put);
  }
}

// One connection: commands, one a line, until the peer closes.
void serveConnection(int fd, lossyfs::LossyFs& fs) {
  std::string pending;
  char buffer[256];
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0 || pending.size() > 4096) break;
    pending.append(buffer, static_cast<size_t>(got));
    for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
      const std::string command = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (command == "cut") {
        const lossyfs::Unsynced dropped = fs.cut();
        const std::string line = answer("cut", dropped, fs.syncs());
        std::cerr << "lossyfs: power cut: " << line << std::flush;
        sendAll(fd, line);
      } else if (command == "status") {
        sendAll(fd, answer("status", fs.status(), fs.syncs()));
      } else {
        sendAll(fd, "{\"error\":\"unknown command; cut or status\"}\n");
      }
    }
  }
  ::close(fd);
}

int runClient(const std::string& socketPath, const std::string& command) {
  sockaddr_un address;
  if (!fillAddress(socketPath, address)) {
    std::cerr << "lossyfs: control socket path too long: " << socketPath << "\n";
    return 1;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::cerr << "lossyfs: cannot reach the control socket " << socketPath << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  sendAll(fd, command + "\n");
  std::string reply;
  char buffer[256];
  while (reply.find('\n') == std::string::npos) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    reply.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  if (reply.find('\n') == std::string::npos || reply.rfind("{\"error\"", 0) == 0) {
    std::cerr << "lossyfs: no answer to '" << command << "' from " << socketPath << (reply.empty() ? "" : ": " + reply) << "\n";
    return 1;
  }
  std::cout << reply << std::flush;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string backing, control, mountPoint, command;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--backing" || arg == "--control") && i + 1 < argc) {
      (arg == "--backing" ? backing : control) = argv[++i];
    } else if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (!arg.empty() && arg[0] != '-' && mountPoint.empty() && command.empty()) {
      (backing.empty() ? command : mountPoint) = arg;
    } else {
      std::cerr << "lossyfs: unexpected argument '" << arg << "'\n" << kUsage;
      return 2;
    }
  }
  if (control.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  if (backing.empty()) {
    if (command != "cut" && command != "status") {
      std::cerr << "lossyfs: the command must be cut or status\n" << kUsage;
      return 2;
    }
    return runClient(control, command);
  }
  if (mountPoint.empty()) {
    std::cerr << kUsage;
    return 2;
  }

  // The backing folder is opened before the mount, so it may be the mount point itself.
  const int root = ::open(backing.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) {
    std::cerr << "lossyfs: cannot open the backing folder " << backing << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  char resolved[PATH_MAX];
  if (!::realpath(mountPoint.c_str(), resolved)) {
    std::cerr << "lossyfs: no mount point " << mountPoint << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  sockaddr_un address;
  if (!fillAddress(control, address)) {
    std::cerr << "lossyfs: control socket path too long: " << control << "\n";
    return 1;
  }
  struct stat existing;
  if (::lstat(control.c_str(), &existing) == 0 && S_ISSOCK(existing.st_mode)) ::unlink(control.c_str());
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const mode_t oldMask = ::umask(0077);  // only the owner may cut power
  const bool bound = listener >= 0 && ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::listen(listener, 8) == 0;
  ::umask(oldMask);
  if (!bound) {
    std::cerr << "lossyfs: cannot listen on " << control << ": " << std::strerror(errno) << "\n";
    return 1;
  }

  lossyfs::LossyFs fs(root);
  std::vector<std::string> options = {argv[0], "-o", "fsname=lossyfs,subtype=lossyfs"};
  if (::geteuid() == 0) options.insert(options.end(), {"-o", "allow_other"});  // servers may run as other users
  std::vector<char*> fuseArgv;
  for (auto& option : options) fuseArgv.push_back(option.data());
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(fuseArgv.size()), fuseArgv.data());
  struct fuse* fuse = fuse_new(&args, &lossyfs::LossyFs::operations(), sizeof(fuse_operations), &fs);
  fuse_opt_free_args(&args);
  if (!fuse) {
    std::cerr << "lossyfs: fuse_new failed\n";
    return 1;
  }
  if (fuse_mount(fuse, resolved) != 0) {
    std::cerr << "lossyfs: cannot mount on " << resolved << "\n";
    fuse_destroy(fuse);
    return 1;
  }
  fs.setFuse(fuse);
  fs.setMountPoint(resolved);
  fuse_set_signal_handlers(fuse_get_session(fuse));

  std::thread controlThread([&] {
    for (;;) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // the listener was shut down
      }
      serveConnection(fd, fs);  // one at a time: cuts never overlap
    }
  });
  std::cout << "lossyfs: mounted " << resolved << " over " << backing << ", control socket " << control << std::endl;

  const int loopResult = fuse_loop_mt(fuse, nullptr);

  ::shutdown(listener, SHUT_RDWR);
  controlThread.join();
  ::close(listener);
  ::unlink(control.c_str());
  const lossyfs::Unsynced left = fs.status();
  fuse_remove_signal_handlers(fuse_get_session(fuse));
  fuse_unmount(fuse);
  fuse_destroy(fuse);
  std::cout << "lossyfs: unmounted; " << left.files << " files had unsynced data (" << left.bytes
            << " bytes), not written" << std::endl;
  return loopResult < 0 ? 1 : 0;  // a positive result is the signal that ended the loop: a clean stop
}
