// Network faults with nft and tc, in a network namespace this test makes for
// itself: each fault against real TCP connections on loopback (the aimed link
// hit, the other link not, the counters above 0, the rules gone after the
// heal, the connection alive after a cut), the refusal in a namespace that
// may be the machine's, and a leftover of an interrupted run removed.
#include "network_fault.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "own_namespaces.h"
#include "process.h"

namespace {

constexpr int kPort = 9105;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

sockaddr_in address(const char* host, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host, &a.sin_addr);
  return a;
}

Fd listenOn(int port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in a = address(suite::kClientsHost, port);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  EXPECT_EQ(::listen(fd.get(), 8), 0);
  return fd;
}

// One connection to host:port through the listener: the sending end and the receiving end.
struct Connection {
  Fd sender;
  Fd receiver;
  size_t sent = 0;
  size_t received = 0;

  // Writes what the socket takes now, without waiting: during a cut the
  // bytes queue in the kernel and go out once the link heals.
  void send(size_t bytes) {
    const std::string chunk(std::min<size_t>(bytes, 16384), 'x');
    for (size_t left = bytes; left > 0;) {
      const ssize_t n = ::send(sender.get(), chunk.data(), std::min(left, chunk.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
      left -= static_cast<size_t>(n);
    }
  }
  void drain() {
    char buffer[65536];
    for (ssize_t n; (n = ::recv(receiver.get(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) {
      received += static_cast<size_t>(n);
    }
  }
  // Sends `bytes` in all, reading as it goes, for up to `limit`.
  bool sendAll(size_t bytes, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    const size_t goal = sent + bytes;
    while (sent < goal && std::chrono::steady_clock::now() < until) {
      send(goal - sent);
      drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return sent == goal;
  }
  // Reads until everything sent has arrived, for up to `limit`.
  bool allArrives(std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      drain();
      if (received == sent) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

Connection connectThrough(const Fd& listener, const char* host, int port) {
  Connection c;
  c.sender = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  setsockopt(c.sender.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const sockaddr_in a = address(host, port);
  EXPECT_EQ(::connect(c.sender.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a), 0)
      << host << ": " << std::strerror(errno);
  c.receiver = Fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  EXPECT_GE(c.receiver.get(), 0);
  return c;
}

// Sends small messages on both connections for a while, reading as it goes.
void traffic(Connection& a, Connection& b, std::chrono::milliseconds length) {
  const auto until = std::chrono::steady_clock::now() + length;
  while (std::chrono::steady_clock::now() < until) {
    a.send(512);
    b.send(512);
    a.drain();
    b.drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

struct Case {
  const char* name;
  suite::LinkFault fault;
  bool aimAtFollowerLink;  // else at the clients' link
  int lossPercent;
  const char* rate;
};

// Each fault on the link it aims at, with a follower's connection (through
// 127.0.0.2 and the DNAT) and a client's (to 127.0.0.1) side by side.
TEST(NetworkFault, EachFaultHitsItsLinkOnlyIsCountedAndHealsWithoutTrace) {
  ENTER_NETWORK_NAMESPACE_OF_ITS_OWN();
  const Case cases[] = {
      {"cut-replication", suite::LinkFault::kCut, true, 0, ""},
      {"cut-clients", suite::LinkFault::kCut, false, 0, ""},
      {"packet-loss-replication=30", suite::LinkFault::kLoss, true, 30, ""},
      {"packet-loss-clients=30", suite::LinkFault::kLoss, false, 30, ""},
      {"bandwidth-replication=8mbit", suite::LinkFault::kBandwidth, true, 0, "8mbit"},
  };
  const Fd listener = listenOn(kPort);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    suite::FollowerLink link(kPort);
    Connection follower = connectThrough(listener, suite::kFollowerLinkHost, kPort);
    Connection client = connectThrough(listener, suite::kClientsHost, kPort);
    Connection& aimed = c.aimAtFollowerLink ? follower : client;
    Connection& other = c.aimAtFollowerLink ? client : follower;

    suite::LinkFaultSettings settings;
    settings.fault = c.fault;
    settings.host = c.aimAtFollowerLink ? suite::kFollowerLinkHost : suite::kClientsHost;
    settings.port = kPort;
    settings.lossPercent = c.lossPercent;
    settings.rate = c.rate;
    suite::NetworkFault fault(settings);
    ASSERT_TRUE(fault.apply()) << fault.proof().error;
    EXPECT_TRUE(suite::faultTableExists());
    if (c.fault == suite::LinkFault::kBandwidth) {
      EXPECT_TRUE(suite::narrowingQdiscExists());
      // A megabyte each: far more than the bucket holds, so it must hold packets back.
      EXPECT_TRUE(other.sendAll(1 << 20));
      EXPECT_TRUE(aimed.sendAll(1 << 20));
      EXPECT_TRUE(aimed.allArrives()) << aimed.received << " of " << aimed.sent;
    } else {
      traffic(follower, client, std::chrono::milliseconds(400));
      // The other link is untouched: everything it sent arrives while the fault holds.
      EXPECT_TRUE(other.allArrives()) << other.received << " of " << other.sent;
      if (c.fault == suite::LinkFault::kCut) {
        EXPECT_EQ(aimed.received, 0u);
      }
    }

    const suite::NetworkFaultProof& proof = fault.heal();
    SCOPED_TRACE(proof.text(c.fault));
    EXPECT_TRUE(proof.proven(c.fault));
    EXPECT_GT(proof.packets, 0u);
    EXPECT_TRUE(proof.removed);
    EXPECT_FALSE(suite::faultTableExists());
    EXPECT_FALSE(suite::narrowingQdiscExists());
    EXPECT_TRUE(suite::linkTableExists());
    if (c.fault == suite::LinkFault::kLoss) {
      EXPECT_GT(proof.seenPackets, proof.packets);
    }
    if (c.fault == suite::LinkFault::kBandwidth) {
      EXPECT_GT(proof.tbfOverlimits, 0u);
      EXPECT_GT(proof.bytes, size_t{1} << 20);  // the aimed link's megabyte went through the bucket
    }
    // No RST: the connection survives the fault and delivers everything once healed.
    aimed.send(512);
    EXPECT_TRUE(aimed.allArrives()) << aimed.received << " of " << aimed.sent;
  }
  EXPECT_FALSE(suite::linkTableExists());  // the last FollowerLink took its table with it
}

// A namespace holding an interface other than lo may be the machine's: refused.
TEST(NetworkFault, RefusedWhereTheNamespaceMayBeTheMachines) {
  ENTER_NETWORK_NAMESPACE_OF_ITS_OWN();
  const auto added = suite::run({"/usr/sbin/ip", "link", "add", "twtest0", "type", "veth", "peer", "name", "twtest1"},
                                std::chrono::seconds(10));
  if (added.status != 0) GTEST_SKIP() << "no veth here to play a second interface: " << added.err;
  const std::string why = suite::whyNetworkFaultsUnavailable();
  suite::run({"/usr/sbin/ip", "link", "del", "twtest0"}, std::chrono::seconds(10));
  EXPECT_NE(why.find("interfaces other than lo (twtest1, twtest0)"), std::string::npos) << why;
  EXPECT_NE(why.find("unshare -n"), std::string::npos) << why;
  EXPECT_EQ(suite::whyNetworkFaultsUnavailable(), "");
}

// Rules left by a run that was killed are removed before new ones are added.
TEST(NetworkFault, LeftoverOfAKilledRunIsRemovedFirst) {
  ENTER_NETWORK_NAMESPACE_OF_ITS_OWN();
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"/usr/sbin/nft", "add", "table", "inet", suite::kFaultTable},
        std::vector<std::string>{"/usr/sbin/nft", "add", "table", "inet", suite::kLinkTable},
        std::vector<std::string>{"/usr/sbin/tc", "qdisc", "add", "dev", "lo", "root", "handle", suite::kQdiscHandle,
                                 "htb"}}) {
    ASSERT_EQ(suite::run(command, std::chrono::seconds(10)).status, 0) << command.back();
  }
  suite::LinkFaultSettings settings;
  settings.fault = suite::LinkFault::kCut;
  suite::NetworkFault fault(settings);
  ASSERT_TRUE(fault.apply()) << fault.proof().error;
  // The link table may be a live FollowerLink's: only a run's setup removes a leftover one.
  EXPECT_EQ(fault.proof().leftover, "table inet tarnwick_nemesis, qdisc 7477: of lo");
  EXPECT_TRUE(suite::linkTableExists());
  EXPECT_FALSE(suite::narrowingQdiscExists());
  // Nothing went over the link while it was cut: applied, removed, and not proven.
  const suite::NetworkFaultProof& proof = fault.heal();
  EXPECT_TRUE(proof.applied);
  EXPECT_TRUE(proof.removed);
  EXPECT_EQ(proof.packets, 0u);
  EXPECT_FALSE(proof.proven(suite::LinkFault::kCut));
  EXPECT_NE(proof.text(suite::LinkFault::kCut).find("removed a leftover table inet tarnwick_nemesis"),
            std::string::npos);
  EXPECT_FALSE(suite::faultTableExists());
  EXPECT_EQ(suite::removeLeftoverNetworkRules(), "table inet tarnwick_link");
  EXPECT_FALSE(suite::linkTableExists());
}

}  // namespace
