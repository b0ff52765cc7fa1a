// Who listens on a TCP port of this network namespace: read from
// /proc/net/tcp and tcp6 (the listening sockets' inodes) and /proc/*/fd (the
// processes holding them). The runner uses it to refuse a port someone else
// holds before it starts a server, and to prove after "ready" that the
// process it started (or one of its descendants) is the one listening.
//
// Stateless functions; each call reads /proc afresh. Processes this user may
// not look into are reported as unknown rather than guessed.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace suite {

// The inodes of the sockets listening on `port` (any local address, IPv4 and IPv6).
std::vector<unsigned long> listeningInodes(int port);

// The processes holding any of `inodes` as an open file.
std::vector<pid_t> processesHolding(const std::vector<unsigned long>& inodes);

// "" when nothing listens on `port`; otherwise who does, for a message:
// "pid 1234 (nc -l 127.0.0.1 9005)", or "a process this user cannot see".
std::string whoListens(int port);

// Whether something listens on `port` and every listening socket on it is
// held by `root`, one of its descendants, or a process of `group`.
bool listensFrom(pid_t root, const std::vector<pid_t>& group, int port);

}  // namespace suite
