// Loopback servers the conformance kit points a client library at, to see
// what it does where the real server cannot be made to misbehave: a port
// nobody listens on, a server that accepts and never answers, and a relay to
// the real server that can drop its connections. Each runs on threads of
// its own that live as long as the process (the kit ends with _Exit), so a
// call the library never ends cannot block their shutdown.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace contract {

// Whether a TCP connection to `address` is accepted within `patience`.
bool acceptsConnections(const std::string& address, std::chrono::milliseconds patience);

// A loopback port that was free a moment ago and that nothing listens on now
// (for a server to be started on).
int closedPort();

// A loopback port that refuses every connection for the rest of the process:
// bound and never listening, so that no other socket can take it meanwhile.
int refusingPort();

// Accepts connections on a loopback port and never sends a byte.
// Returns its port; throws std::runtime_error when it cannot listen.
int startSilentServer();

// Forwards connections on a loopback port to `target`. dropConnections()
// plays a server that went away and came back: it ends every connection it
// carries and resets the next `refused` it accepts as soon as they come.
// Copies share one relay; its threads outlive them. Thread-safe.
class Relay {
 public:
  // Throws std::runtime_error when it cannot listen.
  explicit Relay(const std::string& target);
  int port() const { return port_; }
  void dropConnections(int refused);

 private:
  struct State;
  std::shared_ptr<State> state_;
  int port_ = 0;
};

}  // namespace contract
