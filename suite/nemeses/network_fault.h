// Network faults on loopback, applied with nftables and tc inside the network
// namespace the runner runs in, and proven by those tools' own counters.
//
//   cut        every packet of a link dropped, both directions, at the input hook
//              (the sender's kernel believes it sent: both ends see silence, no RST)
//   loss       a share of a link's packets dropped at random (nft numgen), both directions
//   bandwidth  a link's packets marked (DSCP CS1) by nft and sent by tc through a
//              token bucket (tbf) of the given rate; the rest of lo keeps its speed
//
// A link is every TCP connection opened to one host:port (conntrack's original
// tuple, so a rule sees both directions of it). The follower reaches its leader
// through an address of its own, kFollowerLinkHost, which FollowerLink turns
// into the leader's (DNAT): the replication link is then the connections to
// kFollowerLinkHost, and the clients' link to a server those to kClientsHost on
// its port; neither rule can touch the other link.
//
// Safety: nothing is applied unless whyNetworkFaultsUnavailable() is empty
// (root, nft and tc present, and a network namespace that is not the
// machine's). Rules live only in the tables kLinkTable and kFaultTable and in a
// root qdisc of lo with handle kQdiscHandle; a leftover of those from an
// interrupted run is removed before anything is added, and the destructors
// remove what they added.
//
// Not thread-safe. Each object owns the rules it added.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace suite {

inline constexpr const char* kClientsHost = "127.0.0.1";
inline constexpr const char* kFollowerLinkHost = "127.0.0.2";
inline constexpr const char* kLinkTable = "tarnwick_link";      // family inet: the follower's address
inline constexpr const char* kFaultTable = "tarnwick_nemesis";  // family inet: the fault itself
inline constexpr const char* kQdiscHandle = "7477:";            // lo's root qdisc while narrowed

// Why network faults cannot be applied here ("" when they can): not root, nft
// or tc missing, or the runner is in the machine's own network namespace. The
// namespace counts as the runner's own when its inode differs from that of
// pid 1 (where /proc/1/ns/net is readable) and it holds no interface but lo
// (/proc/self/net/dev): a namespace made with `unshare -n` has only lo, the
// machine's always has the interface it is reached through.
std::string whyNetworkFaultsUnavailable();

// Removes every table and qdisc of ours (a run killed before it could),
// before a run sets up its links; returns
// what it removed, in words ("" when nothing was left).
std::string removeLeftoverNetworkRules();

// Whether a table of ours exists (the proof that a heal removed it).
bool faultTableExists();
bool linkTableExists();
// Whether lo's root qdisc is ours.
bool narrowingQdiscExists();

// The follower's own way to its leader: connections to kFollowerLinkHost:port
// go to kClientsHost:port (nft nat output chain), for as long as this lives.
class FollowerLink {
 public:
  // Throws std::runtime_error with nft's message when the table cannot be added.
  explicit FollowerLink(int leaderPort);
  ~FollowerLink();
  FollowerLink(const FollowerLink&) = delete;
  FollowerLink& operator=(const FollowerLink&) = delete;
  // What was removed before it was added (a leftover of a killed run), or "".
  const std::string& leftover() const { return leftover_; }

 private:
  std::string leftover_;
};

enum class LinkFault { kCut, kLoss, kBandwidth };

struct LinkFaultSettings {
  LinkFault fault = LinkFault::kCut;
  std::string host = kClientsHost;  // the link: connections opened to host:port
  int port = 9005;
  int lossPercent = 0;              // loss: 1..100
  std::string rate;                 // bandwidth: a tc rate ("1mbit", "500kbit")
};

// The link in words: "connections to 127.0.0.2:9005".
std::string linkText(const LinkFaultSettings& settings);

// What the tools counted while a fault was applied.
struct NetworkFaultProof {
  bool applied = false;
  uint64_t packets = 0;      // cut, loss: dropped; bandwidth: sent through the token bucket
  uint64_t bytes = 0;
  uint64_t seenPackets = 0;  // loss: all packets of the link; bandwidth: marked by nft
  uint64_t tbfDrops = 0;     // bandwidth only
  uint64_t tbfOverlimits = 0;
  bool removed = false;      // the table (and qdisc) gone after the heal
  std::string error;         // what failed, when something did
  std::string leftover;      // rules of an interrupted run removed before applying
  // Applied, counted something (a bucket that never held a packet back did not narrow), and removed.
  bool proven(LinkFault fault) const;
  // "dropped 57 packets (4.1 KB); table inet tarnwick_nemesis gone after the heal"
  std::string text(LinkFault fault) const;
};

class NetworkFault {
 public:
  explicit NetworkFault(LinkFaultSettings settings) : settings_(std::move(settings)) {}
  ~NetworkFault();  // heals what is still applied
  NetworkFault(const NetworkFault&) = delete;
  NetworkFault& operator=(const NetworkFault&) = delete;

  // Adds the rules (one nft transaction, then tc for bandwidth). False with
  // the tool's message in proof().error when they could not be added; what
  // was added is removed again.
  bool apply();
  // Reads the counters, then removes the rules and checks they are gone. Idempotent.
  const NetworkFaultProof& heal();
  // Counters as they are now, without healing (tests, marks).
  NetworkFaultProof read() const;
  const NetworkFaultProof& proof() const { return proof_; }
  const LinkFaultSettings& settings() const { return settings_; }

 private:
  void remove();

  const LinkFaultSettings settings_;
  bool active_ = false;
  NetworkFaultProof proof_;
};

}  // namespace suite
