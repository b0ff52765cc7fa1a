// Listening sockets and their owners, from /proc.
#include "listeners.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>

namespace suite {

namespace {

constexpr const char* kListenState = "0A";

// The whole of a /proc file, or "" when it cannot be read. A process may end
// between listing /proc and reading its files: reading then fails with ESRCH,
// which a stream would throw from the middle of a read.
std::string readProcFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  close(fd);
  return text;
}

std::vector<pid_t> allPids() {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (std::filesystem::directory_iterator entry("/proc", ec), end; !ec && entry != end; entry.increment(ec)) {
    const std::string name = entry->path().filename().string();
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) pids.push_back(std::stoi(name));
  }
  return pids;
}

// The parent of `pid` from /proc/PID/stat (the field after the parenthesised name), or 0.
pid_t parentOf(pid_t pid) {
  const std::string stat = readProcFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

std::string commandOf(pid_t pid) {
  std::string line = readProcFile("/proc/" + std::to_string(pid) + "/cmdline");
  while (!line.empty() && line.back() == '\0') line.pop_back();
  // Arguments are separated by NULs and may hold line breaks of their own: one line, for the message.
  for (char& c : line) {
    if (std::iscntrl(static_cast<unsigned char>(c))) c = ' ';
  }
  if (line.size() > 120) line = line.substr(0, 117) + "...";
  return line;
}

}  // namespace

std::vector<unsigned long> listeningInodes(int port) {
  std::vector<unsigned long> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream in(readProcFile(table));
    std::string line;
    std::getline(in, line);  // heading
    while (std::getline(in, line)) {
      // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      unsigned long inode = 0;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
        continue;
      }
      const size_t colon = local.rfind(':');
      if (state != kListenState || colon == std::string::npos) continue;
      if (std::strtol(local.c_str() + colon + 1, nullptr, 16) == port) inodes.push_back(inode);
    }
  }
  return inodes;
}

std::vector<pid_t> processesHolding(const std::vector<unsigned long>& inodes) {
  std::vector<std::string> links;
  for (unsigned long inode : inodes) links.push_back("socket:[" + std::to_string(inode) + "]");
  std::vector<pid_t> holders;
  for (pid_t pid : allPids()) {
    // The process may end while its folder is read: every step takes an error code.
    std::error_code ec;
    for (std::filesystem::directory_iterator fd("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && fd != end;
         fd.increment(ec)) {
      std::error_code linkError;
      const std::string target = std::filesystem::read_symlink(fd->path(), linkError).string();
      if (!linkError && std::find(links.begin(), links.end(), target) != links.end()) {
        holders.push_back(pid);
        break;
      }
    }
  }
  return holders;
}

std::string whoListens(int port) {
  const std::vector<unsigned long> inodes = listeningInodes(port);
  if (inodes.empty()) return "";
  std::string who;
  for (pid_t pid : processesHolding(inodes)) {
    who += (who.empty() ? "" : ", ") + std::string("pid ") + std::to_string(pid) + " (" + commandOf(pid) + ")";
  }
  return who.empty() ? "a process this user cannot see" : who;
}

bool listensFrom(pid_t root, const std::vector<pid_t>& group, int port) {
  const std::vector<unsigned long> inodes = listeningInodes(port);
  if (inodes.empty()) return false;
  std::map<pid_t, pid_t> parents;
  for (pid_t pid : allPids()) parents[pid] = parentOf(pid);
  auto descends = [&](pid_t pid) {
    if (std::find(group.begin(), group.end(), pid) != group.end()) return true;
    for (int depth = 0; pid > 1 && depth < 64; ++depth) {
      if (pid == root) return true;
      const auto it = parents.find(pid);
      pid = it == parents.end() ? 0 : it->second;
    }
    return false;
  };
  // Every socket must be ours: a stray listening beside our server could answer the programs.
  for (unsigned long inode : inodes) {
    const std::vector<pid_t> holders = processesHolding({inode});
    if (holders.empty() || !std::any_of(holders.begin(), holders.end(), descends)) return false;
  }
  return true;
}

}  // namespace suite
