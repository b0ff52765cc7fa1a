// Loopback servers for the kit: plain sockets and detached threads.
#include "loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "client_common/address.h"

namespace contract {

namespace {

// A socket bound to 127.0.0.1 on an ephemeral port, not yet listening.
int bindOnLoopback(int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const std::string why = std::strerror(errno);
    ::close(fd);
    throw std::runtime_error("cannot bind on loopback: " + why);
  }
  *port = ntohs(address.sin_port);
  return fd;
}

// A listening socket on 127.0.0.1 with an ephemeral port.
int listenOnLoopback(int* port) {
  const int fd = bindOnLoopback(port);
  if (::listen(fd, 64) != 0) {
    const std::string why = std::strerror(errno);
    ::close(fd);
    throw std::runtime_error("cannot listen on loopback: " + why);
  }
  return fd;
}

// A connected socket to `address`, or -1. Waits at most `patience` for the connection.
int connectTo(const std::string& address, std::chrono::milliseconds patience) {
  const std::optional<tarnwick::database::HostAndPort> parts = tarnwick::database::hostAndPort(address);
  if (!parts) return -1;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(parts->host.c_str(), std::to_string(parts->port).c_str(), &hints, &found) != 0) return -1;
  int connected = -1;
  for (addrinfo* a = found; a != nullptr && connected < 0; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    bool ok = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0;
    if (!ok && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int error = 0;
      socklen_t length = sizeof error;
      ok = ::poll(&p, 1, static_cast<int>(patience.count())) == 1 &&
           ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
    if (ok) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      connected = fd;
    } else {
      ::close(fd);
    }
  }
  ::freeaddrinfo(found);
  return connected;
}

// Copies bytes both ways until either side closes or is shut down.
void pump(int a, int b) {
  char buffer[16384];
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  while (::poll(fds, 2, -1) > 0) {
    bool open = true;
    for (int i = 0; i < 2 && open; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      open = n > 0;
      for (ssize_t sent = 0; open && sent < n;) {
        // MSG_NOSIGNAL: the relay drops connections on purpose, and a write into one the other
        // side has reset must end the copy, not the kit (SIGPIPE, status 141, was seen).
        const ssize_t w = ::send(fds[1 - i].fd, buffer + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
        open = w > 0;
        sent += open ? w : 0;
      }
    }
    if (!open) break;
  }
}

// Closes `fd` with a reset rather than an orderly end, as a dying server's socket does.
void reset(int fd) {
  linger abort{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(fd);
}

}  // namespace

bool acceptsConnections(const std::string& address, std::chrono::milliseconds patience) {
  const int fd = connectTo(address, patience);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

int closedPort() {
  int port = 0;
  ::close(listenOnLoopback(&port));
  return port;
}

int refusingPort() {
  int port = 0;
  (void)bindOnLoopback(&port);  // held for the rest of the process, never listening
  return port;
}

int startSilentServer() {
  int port = 0;
  const int listener = listenOnLoopback(&port);
  // The accepted sockets stay open and unread for the rest of the process.
  std::thread([listener] {
    while (::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) >= 0 || errno == EINTR) {
    }
  }).detach();
  return port;
}

struct Relay::State {
  std::mutex mutex;  // guards carried and refused
  std::set<int> carried;  // client sockets of the connections being forwarded
  int refused = 0;
};

Relay::Relay(const std::string& target) : state_(std::make_shared<State>()) {
  const int listener = listenOnLoopback(&port_);
  std::thread([listener, target, state = state_] {
    for (;;) {
      const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (errno == EINTR) continue;
        return;
      }
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (state->refused > 0) {
          --state->refused;
          reset(client);
          continue;
        }
      }
      const int server = connectTo(target, std::chrono::seconds(5));
      if (server < 0) {
        reset(client);
        continue;
      }
      std::lock_guard<std::mutex> lock(state->mutex);
      state->carried.insert(client);
      std::thread([client, server, state] {
        pump(client, server);
        {
          std::lock_guard<std::mutex> lock(state->mutex);
          state->carried.erase(client);
        }
        ::close(client);
        ::close(server);
      }).detach();
    }
  }).detach();
}

void Relay::dropConnections(int refused) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->refused = refused;
  // The pump wakes, sees the end and closes both sides; the socket stays
  // ours until then, so it cannot be another connection's by now.
  for (const int client : state_->carried) ::shutdown(client, SHUT_RDWR);
}

}  // namespace contract
