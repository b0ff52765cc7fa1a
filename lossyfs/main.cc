// lossyfs: mounts the lossy file system on a folder over a backing folder and
// serves power cuts on a control socket; or, as a client, sends one command to
// that socket and prints the answer.
//
//   lossyfs --backing DIR --control SOCKET MOUNTPOINT   serve until unmounted or SIGTERM
//   lossyfs --control SOCKET COMMAND [ARGUMENT...]      one command, its answer on stdout
//
// The control socket takes one command a line (kUsage lists them) and answers
// each with one JSON line of every counter, e.g.
//   {"command":"cut","files":F,"bytes":B,"writes":W,"names":N,"torn":T,"tornBytes":K,
//    "syncs":S,"failedSyncs":E,"failedFiles":EF,"failedBytes":EB,"slowSyncs":SS,
//    "slowWrites":SW,"folderSyncs":D,"armed":"fail-sync,slow-disk,strict-names"}
// files/bytes/writes/names (and torn/tornBytes): what the cut dropped (kept),
// or for any other command what a cut would drop now; the rest are counted
// since the mount; armed: the faults armed after the command. A socket, not a
// signal: the answer comes back on the same connection once the command is
// complete, so a caller never has to wait for a report file or guess when a
// cut is over. A bad command is answered {"error":"..."}.
#define FUSE_USE_VERSION 312
#include <fcntl.h>
#include <fuse.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lossy_fs.h"

namespace {

// These forms are parsed in run(). A new command needs a branch there, a line here and its name in
// kCommands.
constexpr const char* kUsage =
    "Usage: lossyfs --backing DIR --control SOCKET MOUNTPOINT\n"
    "       lossyfs --control SOCKET COMMAND [ARGUMENT...]\n"
    "Commands:\n"
    "  status                       what a cut would drop now, and the counters\n"
    "  cut                          the power cut: every unsynced change and name is lost\n"
    "  cut torn                     the same, but each file keeps its unsynced changes up to\n"
    "                               a sector-aligned prefix of its last write\n"
    "  fail-sync [after=N] [count=N|every] [file=PATH]\n"
    "                               after N more syncs succeed, the next N (default 1) or every\n"
    "                               sync of the file PATH names now (default any file) fails with\n"
    "                               EIO and drops its file's unsynced changes\n"
    "  slow-disk sync=MS [write=MS] every sync (and write) waits MS milliseconds first\n"
    "  strict-names                 names are durable only once their folder is fsynced\n"
    "  heal                         disarm every fault; pending names become durable\n";

// The client looks up its first word here before it connects, so a command that run() knows but
// this list lacks is refused without reaching the socket.
const char* const kCommands[] = {"status", "cut", "fail-sync", "slow-disk", "strict-names", "heal"};

// Builds the reply by hand without escaping, which works because callers pass fixed command names.
// The counters and armed faults are read here, so call it after the command has taken effect;
// `unsynced` is whatever the caller measured, which for a cut is what it dropped.
std::string answer(const std::string& command, const lossyfs::Unsynced& unsynced, lossyfs::LossyFs& fs) {
  const lossyfs::Counters c = fs.counters();
  std::string line = "{\"command\":\"" + command + "\"";
  const std::pair<const char*, uint64_t> fields[] = {
      {"files", unsynced.files},         {"bytes", unsynced.bytes},          {"writes", unsynced.writes},
      {"names", unsynced.names},         {"torn", unsynced.torn},            {"tornBytes", unsynced.tornBytes},
      {"syncs", c.syncs},                {"failedSyncs", c.failedSyncs},     {"failedFiles", c.failedFiles},
      {"failedBytes", c.failedBytes},    {"slowSyncs", c.slowSyncs},         {"slowWrites", c.slowWrites},
      {"folderSyncs", c.folderSyncs}};
  for (const auto& [name, value] : fields) line += ",\"" + std::string(name) + "\":" + std::to_string(value);
  return line + ",\"armed\":\"" + fs.armed() + "\"}\n";
}

// Splits on runs of whitespace and knows no quoting, so an argument cannot contain a space:
// "file=a b" becomes the two words "file=a" and "b", and run() refuses the second.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> result;
  std::istringstream in(line);
  for (std::string word; in >> word;) result.push_back(word);
  return result;
}

// A count or a number of milliseconds: digits only, at most a day's worth of milliseconds.
bool parseNumber(const std::string& text, uint64_t* value) {
  // Nine digits at most keep the value at or below 999999999, so stoull can neither overflow nor
  // throw. On a refusal *value keeps what it held, which lets callers preset a default.
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  *value = std::stoull(text);
  return true;
}

// Runs one command line; returns the answer line.
std::string run(const std::string& line, lossyfs::LossyFs& fs) {
  // A blank line gives an empty command, which falls through to the unknown command error, so each
  // line read still gets exactly one answer.
  const std::vector<std::string> args = words(line);
  const std::string command = args.empty() ? "" : args[0];
  auto error = [](std::string message) {
    // The message can carry text sent by the client. Quotes, backslashes and control characters
    // would break the JSON string or the one-line reply, so each becomes '?'.
    std::replace_if(message.begin(), message.end(), [](char c) { return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20; }, '?');
    return "{\"error\":\"" + message + "\"}\n";
  };
  std::map<std::string, std::string> options;  // key=value arguments
  for (size_t i = 1; i < args.size(); ++i) {
    const size_t equals = args[i].find('=');
    // "torn" is the one argument without '=' and is accepted only as the sole argument of cut. It
    // is not stored in options, so the check for an empty map below still holds.
    if (command == "cut" && args[i] == "torn" && args.size() == 2) continue;
    // "=5" is refused here because its key is empty. "after=" passes with an empty value, which
    // parseNumber() then refuses.
    if (equals == std::string::npos || equals == 0) return error("unexpected argument '" + args[i] + "' to " + command);
    // The split is at the first '=', so a value may contain more of them. A repeated key keeps its
    // last value.
    options[args[i].substr(0, equals)] = args[i].substr(equals + 1);
  }
  // Returns the first key outside the list, or "" when all are allowed. The two cannot be
  // confused, as the loop above lets no empty key through.
  auto allowOnly = [&](std::initializer_list<const char*> keys) -> std::string {
    for (const auto& [key, value] : options) {
      if (std::none_of(keys.begin(), keys.end(), [&](const char* k) { return key == k; })) return key;
    }
    return "";
  };
  if (command == "status" || command == "cut") {
    if (!options.empty()) return error(command + " takes no argument but torn (cut)");
    if (command == "status") return answer("status", fs.status(), fs);
    // With options empty, a second word can only be "torn": anything else was refused in the loop.
    const bool torn = args.size() == 2;
    const lossyfs::Unsynced dropped = fs.cut(torn);
    const std::string reply = answer(torn ? "cut torn" : "cut", dropped, fs);
    std::cerr << "lossyfs: power cut: " << reply << std::flush;
    return reply;
  }
  if (command == "fail-sync") {
    if (const std::string bad = allowOnly({"after", "count", "file"}); !bad.empty()) return error("fail-sync takes after, count and file, not " + bad);
    lossyfs::SyncFailure failure;
    if (options.count("after") && !parseNumber(options["after"], &failure.after)) return error("after must be a count");
    if (options.count("count")) {
      if (options["count"] == "every") {
        // Zero stands for every sync, which is why a typed count=0 is refused below instead of
        // quietly meaning "every".
        failure.count = 0;
      } else if (!parseNumber(options["count"], &failure.count) || failure.count == 0) {
        return error("count must be a positive count or every");
      }
    }
    if (options.count("file")) {
      const std::string& file = options["file"];
      struct stat st;
      // Leading slashes go, so that fstatat resolves the path from the backing folder: "//db/log"
      // becomes "db/log". A path of slashes alone becomes empty and is refused.
      const std::string relative = file.substr(file.find_first_not_of('/') == std::string::npos ? file.size() : file.find_first_not_of('/'));
      // Two dots are refused wherever they stand, even inside a name such as "a..b", so no path
      // can step up to a parent folder. A symlink as the last component is examined itself and
      // refused, not being a regular file.
      if (relative.empty() || relative.find("..") != std::string::npos ||
          ::fstatat(fs.backing(), relative.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
        return error("no file " + file + " on the mount");
      }
      // The path is resolved to an inode once, here. If the name later moves to another file, the
      // armed fault still carries this inode.
      failure.inode = st.st_ino;
    }
    fs.failSyncs(failure);
    return answer("fail-sync", fs.status(), fs);
  }
  if (command == "slow-disk") {
    if (const std::string bad = allowOnly({"sync", "write"}); !bad.empty()) return error("slow-disk takes sync and write, not " + bad);
    uint64_t sync = 0, write = 0;
    // A sync delay is required and must be positive, while a missing write delay stays 0.
    if (!options.count("sync") || !parseNumber(options["sync"], &sync) || sync == 0) return error("slow-disk needs sync=MS, MS > 0");
    if (options.count("write") && !parseNumber(options["write"], &write)) return error("write must be milliseconds");
    fs.slowDisk(std::chrono::milliseconds(sync), std::chrono::milliseconds(write));
    return answer("slow-disk", fs.status(), fs);
  }
  if (command == "strict-names" || command == "heal") {
    if (!options.empty()) return error(command + " takes no argument");
    if (command == "heal") {
      fs.heal();
    } else {
      fs.strictNames(true);
    }
    return answer(command, fs.status(), fs);
  }
  return error("unknown command '" + command + "'; see lossyfs --help");
}

// The comparison is >= because the terminating NUL needs a byte too: where sun_path has 108 bytes,
// the longest path accepted has 107.
bool fillAddress(const std::string& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// send() may take only part of the text, so the loop goes on from what was taken. MSG_NOSIGNAL
// turns a vanished peer into an error return; without it SIGPIPE could end the whole process, and
// the mount with it. Errors are not reported to the caller.
void sendAll(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t put = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (put <= 0) return;
    done += static_cast<size_t>(put);
  }
}

// One connection: commands, one a line, until the peer closes.
void serveConnection(int fd, lossyfs::LossyFs& fs) {
  // Bytes of a line whose newline has not arrived yet. A recv() may bring half a command or
  // several at once.
  std::string pending;
  char buffer[256];
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    // Here pending holds no newline, since the inner loop took every finished line, so the limit
    // applies to one unfinished line. Once that has passed 4096 bytes, the next recv() ends the
    // connection without an answer.
    if (got <= 0 || pending.size() > 4096) break;
    pending.append(buffer, static_cast<size_t>(got));
    // Commands are run and answered in the order they came. A last line without a newline is never
    // run, even when the peer closes after it.
    for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
      const std::string command = pending.substr(0, end);
      pending.erase(0, end + 1);
      sendAll(fd, run(command, fs));
    }
  }
  ::close(fd);
}

// Returns the exit status: 0 for an answer, 2 for a command the server refused, 1 when there was
// no connection or no complete answer.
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
  // Stops at the newline and does not wait for the end of the stream: the server keeps the
  // connection open for more commands until this side closes, so both would wait forever.
  while (reply.find('\n') == std::string::npos) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    reply.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  // rfind() with position 0 tests for a prefix. It relies on the exact text that error() in run()
  // starts with.
  if (reply.rfind("{\"error\"", 0) == 0) {
    std::cerr << "lossyfs: '" << command << "' refused: " << reply << std::flush;
    return 2;
  }
  if (reply.find('\n') == std::string::npos) {
    std::cerr << "lossyfs: no answer to '" << command << "' from " << socketPath << (reply.empty() ? "" : ": " + reply) << "\n";
    return 1;
  }
  std::cout << reply << std::flush;
  return 0;
}

}  // namespace

// Without --backing the positional words are a client command; with it the single one is the mount
// point. Usage errors return 2, failures to set up or to reach the socket 1.
int main(int argc, char** argv) {
  std::string backing, control, mountPoint;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option given last, without its value, fails this test and ends in the unexpected argument
    // branch, because it starts with '-'.
    if ((arg == "--backing" || arg == "--control") && i + 1 < argc) {
      (arg == "--backing" ? backing : control) = argv[++i];
    } else if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (!arg.empty() && arg[0] != '-') {
      positional.push_back(arg);
    } else {
      std::cerr << "lossyfs: unexpected argument '" << arg << "'\n" << kUsage;
      return 2;
    }
  }
  if (control.empty() || positional.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  if (backing.empty()) {
    // Only the command's name is checked here; its arguments are left to run() on the server.
    if (std::none_of(std::begin(kCommands), std::end(kCommands), [&](const char* c) { return positional[0] == c; })) {
      std::cerr << "lossyfs: unknown command '" << positional[0] << "'\n" << kUsage;
      return 2;
    }
    std::string command;
    // The words are joined with single spaces and split again by the server, so shell quoting does
    // not survive the trip.
    for (const std::string& word : positional) command += (command.empty() ? "" : " ") + word;
    return runClient(control, command);
  }
  if (positional.size() != 1) {
    std::cerr << "lossyfs: unexpected argument '" << positional[1] << "'\n" << kUsage;
    return 2;
  }
  mountPoint = positional[0];

  // The backing folder is opened before the mount, so it may be the mount point itself.
  const int root = ::open(backing.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) {
    std::cerr << "lossyfs: cannot open the backing folder " << backing << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  char resolved[PATH_MAX];
  // Gives an absolute path free of symlinks, and fails for a missing mount point before the
  // control socket is touched.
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
  // bind() fails on a path that exists, so a socket left by an earlier run has to go first.
  // Anything else at that path is left alone and makes the bind fail.
  if (::lstat(control.c_str(), &existing) == 0 && S_ISSOCK(existing.st_mode)) ::unlink(control.c_str());
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The mask is process-wide, so it is changed only around bind() and put back while no other
  // thread has been started.
  const mode_t oldMask = ::umask(0077);  // only the owner may cut power
  const bool bound = listener >= 0 && ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::listen(listener, 8) == 0;
  ::umask(oldMask);
  // umask() cannot fail and leaves errno alone, so the message still shows the error of the call
  // that failed.
  if (!bound) {
    std::cerr << "lossyfs: cannot listen on " << control << ": " << std::strerror(errno) << "\n";
    return 1;
  }

  // The fuse handle and the control thread both use this object. It outlives them, as main joins
  // the thread and destroys the handle before it returns.
  lossyfs::LossyFs fs(root);
  std::vector<std::string> options = {argv[0], "-o", "fsname=lossyfs,subtype=lossyfs"};
  if (::geteuid() == 0) options.insert(options.end(), {"-o", "allow_other"});  // servers may run as other users
  // These pointers lead into the strings of `options`, so that vector must not change until
  // fuse_new() has read them.
  std::vector<char*> fuseArgv;
  for (auto& option : options) fuseArgv.push_back(option.data());
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(fuseArgv.size()), fuseArgv.data());
  // &fs becomes the private data that the FUSE operations can reach through their context.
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
  // Both are set before the control thread starts, so no command runs while the handle or the
  // mount point is unset.
  fs.setFuse(fuse);
  fs.setMountPoint(resolved);
  // SIGTERM, SIGINT and SIGHUP now end the loop instead of the process, so the shutdown steps
  // after it get to run.
  fuse_set_signal_handlers(fuse_get_session(fuse));

  std::thread controlThread([&] {
    for (;;) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // These errors concern one call or one connection, not the listener, so accepting goes on.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // the listener was shut down
      }
      serveConnection(fd, fs);  // one at a time: cuts never overlap
    }
  });
  std::cout << "lossyfs: mounted " << resolved << " over " << backing << ", control socket " << control << std::endl;

  // Blocks until the unmount or a signal. File requests run on FUSE's own threads, at the same
  // time as commands on the control thread.
  const int loopResult = fuse_loop_mt(fuse, nullptr);

  ::shutdown(listener, SHUT_RDWR);
  // The shutdown wakes a blocked accept4() with an error, which ends the thread. The listener is
  // closed only after the join, so its descriptor number cannot be reused while the thread may
  // still pass it to accept4().
  controlThread.join();
  ::close(listener);
  ::unlink(control.c_str());
  // Read after the join, so no command can still change what is reported.
  const lossyfs::Unsynced left = fs.status();
  fuse_remove_signal_handlers(fuse_get_session(fuse));
  fuse_unmount(fuse);
  fuse_destroy(fuse);
  std::cout << "lossyfs: unmounted; " << left.files << " files had unsynced data (" << left.bytes
            << " bytes), not written" << std::endl;
  return loopResult < 0 ? 1 : 0;  // a positive result is the signal that ended the loop: a clean stop
}
