// Network faults with nftables and tc, proven by their counters.
#include "network_fault.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "process.h"

namespace suite {

namespace {

// Injects a fault on one TCP link over lo, measures it by kernel counters and takes it away again,
// with all changes made by running nft and tc. NetworkFault::apply() clears leftovers, loads the
// nft table and, for a narrowed link, builds a qdisc tree on lo; heal() reads the counters, then
// removes both. What happened collects in one NetworkFaultProof, which proven() judges and text()
// puts in words. FollowerLink holds a separate nat table that gives the follower its own address
// to dial, and has to be set up before a fault is applied, because its constructor clears fault
// rules too.
constexpr std::chrono::seconds kToolTimeout{15};

// The tool's full path: PATH first, then where Debian puts it (root's PATH
// has /usr/sbin, a user's often not).
std::string toolPath(const std::string& name) {
  // A result without a slash counts as not found in PATH, and the fixed folders are tried next.
  const std::string found = programPath(name);
  if (found.find('/') != std::string::npos) return found;
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/"}) {
    if (access((dir + name).c_str(), X_OK) == 0) return dir + name;
  }
  return "";
}

RunResult tool(const std::string& name, std::vector<std::string> args) {
  const std::string path = toolPath(name);
  // A missing tool looks like a failed run with status 127, so a caller's one status check covers
  // it and firstLine() can still say why.
  if (path.empty()) return {127, false, "", name + " is not installed"};
  args.insert(args.begin(), path);
  return runEvenWhenInterrupted(args, kToolTimeout);
}

// Picks the words for an error message: stderr before stdout, and the exit status when the chosen
// text starts with an empty line or is empty.
std::string firstLine(const RunResult& r) {
  const std::string& text = r.err.empty() ? r.out : r.err;
  const std::string line = text.substr(0, text.find('\n'));
  return line.empty() ? "status " + std::to_string(r.status) : line;
}

bool tableExists(const char* table) { return tool("nft", {"list", "table", "inet", table}).status == 0; }

bool deleteTable(const char* table) { return tool("nft", {"delete", "table", "inet", table}).status == 0; }

// Runs an nft script as one transaction: all of it is added, or nothing.
RunResult nftScript(const std::string& script) {
  TempDir folder("tarnwick-nft");
  const std::string path = folder.path() + "/rules.nft";
  // The stream is a temporary, so the script is flushed and closed at the end of this statement,
  // before nft opens the file.
  std::ofstream(path) << script;
  return tool("nft", {"-f", path});
}

// The kind and handle of lo's root qdisc ("" when unreadable).
std::pair<std::string, std::string> rootQdisc() {
  const RunResult r = tool("tc", {"-j", "qdisc", "show", "dev", "lo", "root"});
  if (r.status != 0) return {"", ""};
  // With exceptions turned off, text that is not JSON gives a discarded value, which fails the
  // is_array() test below instead of throwing.
  const auto list = nlohmann::json::parse(r.out, nullptr, false);
  if (!list.is_array()) return {"", ""};
  for (const auto& q : list) {
    if (q.value("root", false)) return {q.value("kind", ""), q.value("handle", "")};
  }
  return {"", ""};
}

// The inode of a namespace link, or 0 when it cannot be read.
ino_t namespaceInode(const char* path) {
  struct stat st {};
  // stat follows the link to the namespace itself, so two processes in the same namespace get the
  // same inode here.
  return stat(path, &st) == 0 ? st.st_ino : 0;
}

// The interfaces of this network namespace other than lo.
std::string otherInterfaces() {
  std::ifstream dev("/proc/self/net/dev");
  std::string line, others;
  while (std::getline(dev, line)) {
    const size_t colon = line.find(':');
    // The header lines of this table have no colon; an interface line such as "  eth0: 1234 ..."
    // gives "eth0" once its padding is cut.
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    if (name != "lo") others += (others.empty() ? "" : ", ") + name;
  }
  return others;
}

// Each unit is kept up to ten of the next one: 10239 is "10239 B", 10240 is "10.0 KB", and 5000000
// is still "4882.8 KB".
std::string sizeText(uint64_t bytes) {
  char text[32];
  if (bytes < 10 * 1024) {
    std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
  } else if (bytes < 10 * 1024 * 1024) {
    std::snprintf(text, sizeof text, "%.1f KB", static_cast<double>(bytes) / 1024);
  } else {
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / (1024 * 1024));
  }
  return text;
}

// The match of one link: both directions of the TCP connections opened to host:port.
std::string linkMatch(const LinkFaultSettings& settings) {
  // Conntrack keeps the address and port first dialled, so replies match as well as requests. It
  // also keeps them from before any dnat, which is what tells connections made through
  // FollowerLink's address from the clients' own, although both end at the same host and port.
  return "ct original ip daddr " + settings.host + " meta l4proto tcp ct original proto-dst " +
         std::to_string(settings.port);
}

std::string faultScript(const LinkFaultSettings& settings) {
  std::ostringstream s;
  s << "table inet " << kFaultTable << " {\n";
  switch (settings.fault) {
    case LinkFault::kCut:
      // At the input hook: the sender's kernel counts the packet as sent, so
      // both ends see silence, as behind a broken switch (no error, no RST).
      s << "  counter dropped { }\n"
        << "  chain input {\n    type filter hook input priority 0; policy accept;\n"
        << "    " << linkMatch(settings) << " counter name \"dropped\" drop\n  }\n";
      break;
    case LinkFault::kLoss:
      // The order within the rule matters: "seen" counts each matching packet, then numgen draws 0
      // to 99, and only draws below lossPercent go on to "dropped" and the drop. With 30, the
      // draws 0 to 29 are lost, about 30 packets in 100.
      s << "  counter seen { }\n  counter dropped { }\n"
        << "  chain input {\n    type filter hook input priority 0; policy accept;\n"
        << "    " << linkMatch(settings) << " counter name \"seen\" numgen random mod 100 < " << settings.lossPercent
        << " counter name \"dropped\" drop\n  }\n";
      break;
    case LinkFault::kBandwidth:
      // Marked on the way out, before lo's qdisc classifies it (tc here has u32, not fw).
      s << "  counter seen { }\n"
        << "  chain output {\n    type filter hook output priority -150; policy accept;\n"
        << "    " << linkMatch(settings) << " ip dscp set cs1 counter name \"seen\"\n  }\n";
      break;
  }
  s << "}\n";
  return s.str();
}

// tc rate "1mbit" in bytes per second (for the bucket's size); 0 when unknown.
double bytesPerSecond(const std::string& rate) {
  size_t used = 0;
  double value = 0;
  try {
    value = std::stod(rate, &used);
  } catch (const std::exception&) {
    return 0;
  }
  // stod stops at the first character that is not part of the number: "1mbit" leaves 1 and "mbit",
  // giving 125000. A bare number leaves an empty unit, which matches nothing and gives 0.
  const std::string unit = rate.substr(used);
  const std::vector<std::pair<std::string, double>> units = {
      {"bit", 1.0 / 8}, {"kbit", 1e3 / 8}, {"mbit", 1e6 / 8}, {"gbit", 1e9 / 8},
      {"bps", 1},       {"kbps", 1e3},     {"mbps", 1e6},     {"gbps", 1e9}};
  for (const auto& [name, factor] : units) {
    if (unit == name) return value * factor;
  }
  return 0;
}

}  // namespace

// Returns the first obstacle found, or "" when there is none. Neither apply() nor FollowerLink
// asks this, so a caller has to do so before changing any rules.
std::string whyNetworkFaultsUnavailable() {
  if (geteuid() != 0) return "network faults need root (nftables rules and tc qdiscs)";
  if (toolPath("nft").empty()) return "network faults need nft (Debian package nftables)";
  if (toolPath("tc").empty()) return "network faults need tc (Debian package iproute2)";
  const ino_t own = namespaceInode("/proc/self/ns/net");
  const ino_t init = namespaceInode("/proc/1/ns/net");
  if (own == 0) return "network faults need /proc/self/ns/net, to tell this network namespace from the machine's";
  const std::string hint = "; run the suite in a network namespace of its own (unshare -n, then ip link set lo up)";
  if (own == init) return "the runner is in the machine's own network namespace, whose rules it never changes" + hint;
  // Differing inodes do not settle it, since process 1 may be a container's own or its link
  // unreadable (0). A namespace holding nothing but lo is therefore required as well.
  if (const std::string others = otherInterfaces(); !others.empty()) {
    return "this network namespace has interfaces other than lo (" + others +
           "): it may be the machine's, whose rules the runner never changes" + hint;
  }
  return "";
}

namespace {

// The fault's table and lo's qdisc of an earlier run; the link table (if
// `withLink`) too, which a run's own FollowerLink holds while a fault comes and goes.
std::string removeLeftovers(bool withLink) {
  std::string removed;
  for (const char* table : {kFaultTable, kLinkTable}) {
    if (table == kLinkTable && !withLink) continue;
    if (tableExists(table) && deleteTable(table)) {
      removed += std::string(removed.empty() ? "" : ", ") + "table inet " + table;
    }
  }
  // The handle marks the qdisc as one set up here; a root qdisc with any other handle stays.
  // Deleting the root takes its classes, filter and token bucket with it.
  if (rootQdisc().second == kQdiscHandle && tool("tc", {"qdisc", "del", "dev", "lo", "root"}).status == 0) {
    removed += std::string(removed.empty() ? "" : ", ") + "qdisc " + kQdiscHandle + " of lo";
  }
  return removed;
}

}  // namespace

std::string removeLeftoverNetworkRules() { return removeLeftovers(true); }

bool faultTableExists() { return tableExists(kFaultTable); }
bool linkTableExists() { return tableExists(kLinkTable); }
bool narrowingQdiscExists() { return rootQdisc().second == kQdiscHandle; }

FollowerLink::FollowerLink(int leaderPort) {
  leftover_ = removeLeftoverNetworkRules();
  const std::string port = std::to_string(leaderPort);
  // The follower's connections start on this machine, so the translation sits at the output hook.
  // Only the address changes; the port stays the leader's.
  const RunResult r = nftScript(std::string("table inet ") + kLinkTable + " {\n" +
                                "  chain output {\n    type nat hook output priority -100; policy accept;\n" +
                                "    ip daddr " + kFollowerLinkHost + " tcp dport " + port + " dnat ip to " +
                                kClientsHost + ":" + port + "\n  }\n}\n");
  // A throwing constructor means the destructor will not run, but nothing needs undoing: a script
  // that nft refuses adds no rules.
  if (r.status != 0) {
    throw std::runtime_error(std::string("could not give the follower an address of its own (") +
                             kFollowerLinkHost + "): nft: " + firstLine(r));
  }
}

FollowerLink::~FollowerLink() { deleteTable(kLinkTable); }

std::string linkText(const LinkFaultSettings& settings) {
  return "connections to " + settings.host + ":" + std::to_string(settings.port);
}

// Rules that met no traffic prove nothing, so packets must have been counted. For a narrowed link
// those are the packets the bucket sent, which would also pass an idle bucket, so it must have
// held traffic back at least once.
bool NetworkFaultProof::proven(LinkFault fault) const {
  return applied && removed && packets > 0 && error.empty() && (fault != LinkFault::kBandwidth || tbfOverlimits > 0);
}

std::string NetworkFaultProof::text(LinkFault fault) const {
  std::string t = leftover.empty() ? "" : "removed a leftover " + leftover + " first; ";
  if (!applied) return t + "not applied: " + error;
  switch (fault) {
    case LinkFault::kCut:
      t += "nft dropped " + std::to_string(packets) + " packets (" + sizeText(bytes) + ")";
      break;
    case LinkFault::kLoss: {
      char share[32];
      // The share is worked out from the counters, not from the setting: 290 dropped of 1000 seen
      // reads "29.0", and nothing seen reads "0.0" rather than dividing by zero.
      std::snprintf(share, sizeof share, "%.1f", seenPackets ? 100.0 * static_cast<double>(packets) /
                                                                   static_cast<double>(seenPackets)
                                                             : 0.0);
      t += "nft dropped " + std::to_string(packets) + " of " + std::to_string(seenPackets) + " packets (" + share +
          " %, " + sizeText(bytes) + ")";
      break;
    }
    case LinkFault::kBandwidth:
      t += "nft marked " + std::to_string(seenPackets) + " packets; the token bucket sent " + std::to_string(packets) +
          " packets (" + sizeText(bytes) + "), held back " + std::to_string(tbfOverlimits) + " times, dropped " +
          std::to_string(tbfDrops);
      break;
  }
  t += removed ? std::string("; table inet ") + kFaultTable + (fault == LinkFault::kBandwidth ? " and lo's qdisc" : "") +
                     " gone after the heal"
               : "; RULES STILL PRESENT after the heal";
  if (!error.empty()) t += "; " + error;
  return t;
}

// Covers a fault still in force when its owner goes away; after an explicit heal() this does
// nothing. Exceptions are caught because one leaving a destructor ends the program.
NetworkFault::~NetworkFault() {
  try {
    heal();
  } catch (const std::exception&) {
    // Reading the counters failed on the way out; remove() has still run below.
    if (active_) remove();
  }
}

bool NetworkFault::apply() {
  proof_ = {};
  // The link table is spared here, since a FollowerLink may be holding it for the whole run.
  proof_.leftover = removeLeftovers(false);
  // Checked after leftovers are gone and before any rule is loaded, so this return has nothing to
  // undo. "noqueue" is what lo has when no qdisc was configured; an unreadable qdisc gives "" and
  // is refused too.
  if (settings_.fault == LinkFault::kBandwidth && rootQdisc().first != "noqueue") {
    proof_.error = "lo's root qdisc is " + rootQdisc().first + ", not ours: it is left alone";
    return false;
  }
  const RunResult r = nftScript(faultScript(settings_));
  if (r.status != 0) {
    proof_.error = "nft: " + firstLine(r);
    return false;
  }
  // Set as soon as the nft table is in place, so that a failure or exception during the tc steps
  // still leaves the destructor something to remove.
  active_ = true;
  if (settings_.fault == LinkFault::kBandwidth) {
    // htb sends the marked packets (TOS 0x20, DSCP CS1) to a class whose
    // qdisc is the token bucket; all else goes through the default class at
    // full speed. The bucket holds at least lo's 64 KB packets.
    const double rate = bytesPerSecond(settings_.rate);
    // The bucket holds 10 ms of traffic at the given rate, but at least 128 KB: "1mbit" is 125000
    // bytes per second, so 1250 is raised to 131072, while "1gbit" gives 1250000.
    const long burst = std::max(131072L, static_cast<long>(rate / 100));
    const std::string root = kQdiscHandle;
    // Cuts the trailing colon off the handle so that class ids such as major + ":2" can be built
    // from it.
    const std::string major = root.substr(0, root.size() - 1);
    const std::vector<std::vector<std::string>> commands = {
        {"qdisc", "add", "dev", "lo", "root", "handle", root, "htb", "default", "1"},
        {"class", "add", "dev", "lo", "parent", root, "classid", major + ":1", "htb", "rate", "100gbit", "quantum",
         "65536"},
        {"class", "add", "dev", "lo", "parent", root, "classid", major + ":2", "htb", "rate", "100gbit", "quantum",
         "65536"},
        {"qdisc", "add", "dev", "lo", "parent", major + ":2", "handle", "7478:", "tbf", "rate", settings_.rate, "burst",
         std::to_string(burst), "latency", "2s"},
        {"filter", "add", "dev", "lo", "parent", root, "protocol", "ip", "prio", "1", "u32", "match", "ip", "tos",
         "0x20", "0xfc", "flowid", major + ":2"},
    };
    for (const auto& command : commands) {
      const RunResult t = tool("tc", command);
      if (t.status != 0) {
        proof_.error = "tc " + command.front() + " " + command.at(1) + ": " + firstLine(t);
        // Takes back the table and whatever part of the tc tree was built. proof_.applied stays
        // false, so text() reports the failed command.
        remove();
        return false;
      }
    }
  }
  proof_.applied = true;
  return true;
}

// Fills in a copy, so the counters can be read while the fault is in force without changing the
// stored proof. With no fault in force, that stored proof is the answer.
NetworkFaultProof NetworkFault::read() const {
  NetworkFaultProof p = proof_;
  if (!active_) return p;
  const RunResult r = tool("nft", {"-j", "list", "counters", "table", "inet", kFaultTable});
  const auto doc = nlohmann::json::parse(r.out, nullptr, false);
  if (r.status != 0 || !doc.is_object() || !doc.contains("nftables")) {
    p.error = "counters unreadable: nft: " + firstLine(r);
    return p;
  }
  for (const auto& item : doc["nftables"]) {
    // The list also carries entries that are not counters, such as nft's metainfo.
    if (!item.contains("counter")) continue;
    const auto& c = item["counter"];
    const std::string name = c.value("name", "");
    const uint64_t packets = c.value("packets", uint64_t{0});
    const uint64_t bytes = c.value("bytes", uint64_t{0});
    if (name == "dropped") {
      p.packets = packets;
      p.bytes = bytes;
    } else if (name == "seen") {
      p.seenPackets = packets;
    }
  }
  if (settings_.fault == LinkFault::kBandwidth) {
    const RunResult t = tool("tc", {"-s", "-j", "qdisc", "show", "dev", "lo"});
    const auto list = nlohmann::json::parse(t.out, nullptr, false);
    bool found = false;
    if (list.is_array()) {
      for (const auto& q : list) {
        // Kind and handle must match the bucket added in apply(). For this fault the bucket's own
        // numbers fill packets and bytes, as its nft table has no "dropped" counter.
        if (q.value("kind", "") != "tbf" || q.value("handle", "") != "7478:") continue;
        found = true;
        p.packets = q.value("packets", uint64_t{0});
        p.bytes = q.value("bytes", uint64_t{0});
        p.tbfDrops = q.value("drops", uint64_t{0});
        p.tbfOverlimits = q.value("overlimits", uint64_t{0});
      }
    }
    if (!found) p.error = "the token bucket's counters are unreadable: tc: " + firstLine(t);
  }
  return p;
}

const NetworkFaultProof& NetworkFault::heal() {
  if (!active_) return proof_;
  // The counters vanish with the table, so they are read first. remove() then sets removed on this
  // new proof; in the other order the assignment would come after it. A second heal() returns the
  // same proof.
  proof_ = read();
  remove();
  return proof_;
}

void NetworkFault::remove() {
  deleteTable(kFaultTable);
  bool qdiscGone = true;
  if (settings_.fault == LinkFault::kBandwidth) {
    // Looks at the handle again before deleting, so a root qdisc put there by something else is
    // not taken away.
    if (narrowingQdiscExists()) tool("tc", {"qdisc", "del", "dev", "lo", "root"});
    qdiscGone = !narrowingQdiscExists();
  }
  // Judged by asking again what is present, not by the exit status of the delete commands.
  proof_.removed = !faultTableExists() && qdiscGone;
  active_ = false;
}

}  // namespace suite
