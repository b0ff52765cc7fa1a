// Nemeses through a target's control commands, proven by its status commands.
#include "commanded_nemeses.h"

#include <sstream>

namespace suite {

namespace {

// `"running 4242"`: what a status command said, quoted for a proof.
std::string inQuotes(const std::string& said) { return "\"" + said + "\""; }

// Runs the target's command for `action`; false, with the doubt said, where it failed.
bool ran(NemesisContext& c, CommandedServer& server, const std::string& action) {
  // A failure here only adds a doubt and returns false. The caller decides whether to go on, and
  // any doubt is reported by whyNotExercised().
  const RunResult r = server.command(action);
  if (r.status == 0) return true;
  c.doubt("the target's " + action + " command ended with status " + std::to_string(r.status) + ": " +
          firstLineOf(r.err.empty() ? r.out : r.err));
  return false;
}

// The first word of a status command's first line, and the rest of that line.
struct Said {
  std::string word;
  std::string rest;
  std::string line;
};

// Unlike ran(), a failing status command raises no doubt here. The word stays empty, so it matches
// none of the words callers compare it with, and line carries the failure for them to quote.
Said read(CommandedServer& server, const std::string& action) {
  const RunResult r = server.command(action);
  Said said;
  said.line = firstLineOf(r.out);
  if (r.status != 0) {
    said.line = action + " ended with status " + std::to_string(r.status) + (said.line.empty() ? "" : ": " + said.line);
    return said;
  }
  // "dropped 42" gives word "dropped" and rest "42"; a one-word line such as "full" leaves rest
  // empty.
  std::istringstream words(said.line);
  words >> said.word;
  std::getline(words >> std::ws, said.rest);
  return said;
}

class CommandedPause final : public NemesisAction {
 public:
  explicit CommandedPause(CommandedServer& server) : server_(server) {}

  void begin(NemesisContext& c) override {
    pausedAt_ = c.elapsedMs();
    c.mark(pausedAt_, "pause");
    // A pause can repeat on its period with this same object, so the last round's sighting must
    // not vouch for a round whose pause command fails.
    stopped_ = false;
    if (!ran(c, server_, "pause")) return;
    // The exit status of the pause command is not taken as proof; only a separate status reading
    // sets stopped_.
    const CommandedServer::Status seen = server_.status();
    stoppedSeenAt_ = c.elapsedMs();
    stoppedSaid_ = seen.said;
    stopped_ = seen.state == "stopped";
    if (!stopped_) c.doubt("the status command did not show the " + server_.plan().name + " stopped after the pause: " + inQuotes(seen.said));
  }

  void end(NemesisContext& c) override {
    const double resumedAt = c.elapsedMs();
    c.mark(resumedAt, "continue");
    // Resume is sent even when the stop was never seen, since the server may be paused all the
    // same.
    if (!ran(c, server_, "resume")) return;
    const CommandedServer::Status seen = server_.status();
    const double runningSeenAt = c.elapsedMs();
    if (seen.state != "running") {
      c.doubt("the status command did not show the " + server_.plan().name + " running after the resume: " + inQuotes(seen.said));
      return;
    }
    // Without a sighting of the stop there is no start to measure from; begin() has already said
    // the doubt.
    if (!stopped_) return;
    // Measured between the two sightings, not between the commands: seen stopped at 1200 ms and
    // seen running at 3100 ms counts 1900 ms, even if the pause was asked for at 1000 ms.
    c.count("stopped", runningSeenAt - stoppedSeenAt_, "ms");
    c.prove("pause: the " + server_.plan().name + " paused by the target's command at " + msText(pausedAt_) +
            ", seen stopped at " + msText(stoppedSeenAt_) + " (status " + inQuotes(stoppedSaid_) + "); resumed at " +
            msText(resumedAt) + ", seen running at " + msText(runningSeenAt) + " (status " + inQuotes(seen.said) +
            "): stopped for " + msText(runningSeenAt - stoppedSeenAt_));
  }

 private:
  CommandedServer& server_;
  bool stopped_ = false;
  double pausedAt_ = 0;
  double stoppedSeenAt_ = 0;
  std::string stoppedSaid_;
};

// "process 4242", what tells a process from the next, or "" where the status
// command shows none running.
std::string processSeen(const CommandedServer::Status& status) {
  // A running server without an identity counts as none seen, because it could not be told from
  // its successor.
  if (status.state != "running" || status.identity.empty()) return "";
  return "process " + status.identity;
}

class CommandedKillRestart final : public NemesisAction {
 public:
  explicit CommandedKillRestart(CommandedServer& server) : server_(server) {}

  void begin(NemesisContext& c) override {
    const CommandedServer::Status before = server_.status();
    // The identity must be read before the kill: it is compared with the status after the kill,
    // and again by restartProven() after the restart.
    killed_ = processSeen(before);
    killedAt_ = c.elapsedMs();
    c.mark(killedAt_, "kill -9");
    if (killed_.empty()) c.doubt("the status command showed no process running before the kill: " + inQuotes(before.said));
    if (!ran(c, server_, "kill")) return;
    const CommandedServer::Status after = server_.status();
    // Gone, or already replaced by its host (an orchestrator restarts what dies).
    const bool gone = after.state == "gone" || (!processSeen(after).empty() && processSeen(after) != killed_);
    if (!gone) c.doubt("the status command did not show " + (killed_.empty() ? "the server" : killed_) + " gone after the kill: " + inQuotes(after.said));
    // The proof line is written whether or not the process went; it is the doubt above that leaves
    // the kill unproven.
    c.prove("kill-restart: the target's kill command at " + msText(killedAt_) + ": status " + inQuotes(before.said) +
            " before, " + inQuotes(after.said) + " after: " + (gone ? "process gone" : "process STILL PRESENT"));
  }

  void end(NemesisContext& c) override {
    // This runs even after a failed kill command. The lambda asks for a fresh status once the
    // server has restarted; an empty identity, or the killed one again, becomes a doubt.
    restartProven(c, "kill-restart", killedAt_, killed_, [this] { return processSeen(server_.status()); });
  }

  // Makes NemesisSchedule record a down time from just before the kill until the restart has been
  // tried.
  bool takesServerDown() const override { return true; }

 private:
  CommandedServer& server_;
  std::string killed_;
  double killedAt_ = 0;
};

class CommandedDiskFull final : public NemesisAction {
 public:
  explicit CommandedDiskFull(CommandedServer& server) : server_(server) {}

  void begin(NemesisContext& c) override {
    const double at = c.elapsedMs();
    c.mark(at, "disk full");
    // Remembered so that end() frees the disk only if the fill command succeeded.
    filled_ = ran(c, server_, "fillDisk");
    if (!filled_) return;
    const Said seen = read(server_, "diskStatus");
    if (seen.word != "full") c.doubt("the disk status did not say full after the fill: " + inQuotes(seen.line));
    c.prove("disk-full: filled by the target's command at " + msText(at) + ": disk status " + inQuotes(seen.line));
  }

  void end(NemesisContext& c) override {
    if (!filled_) return;
    const double at = c.elapsedMs();
    c.mark(at, "disk freed");
    if (!ran(c, server_, "freeDisk")) return;
    const Said seen = read(server_, "diskStatus");
    if (seen.word != "free") c.doubt("the disk status did not say free after the free: " + inQuotes(seen.line));
    c.prove("disk-full: freed at " + msText(at) + ": disk status " + inQuotes(seen.line));
  }

 private:
  CommandedServer& server_;
  bool filled_ = false;
};

// Packets dropped by a cut as its link status says it ("dropped 42"), -1 for
// a link that is down (nothing passes, nothing counted), or 0: not cut.
long long cutSeen(const Said& said) {
  // -1 differs from 0, so a link that is down passes as cut, yet it is not above 0, so no packets
  // are counted for it.
  if (said.word == "down") return -1;
  if (said.word != "dropped") return 0;
  try {
    // Throws when rest has no leading number or one too large; either reads as 0, not cut.
    return std::stoll(said.rest);
  } catch (const std::exception&) {
    return 0;
  }
}

class CommandedLinkCut final : public NemesisAction {
 public:
  explicit CommandedLinkCut(CommandedServer& server) : server_(server) {}

  void begin(NemesisContext& c) override {
    appliedAt_ = c.elapsedMs();
    applied_ = ran(c, server_, "cut");
    // Marked only once the command has succeeded, but at the time taken before it ran.
    if (applied_) c.mark(appliedAt_, "cut");
  }

  void end(NemesisContext& c) override {
    if (!applied_) return;  // already said why
    // Read before the heal, at the end of the window, so that packets have had time to meet the
    // cut; a healed link that says "up" would read as 0.
    const Said before = read(server_, "linkStatus");
    const long long dropped = cutSeen(before);
    const bool healed = ran(c, server_, "heal");
    const double at = c.elapsedMs();
    c.mark(at, "healed");
    const Said after = read(server_, "linkStatus");
    if (dropped > 0) c.count("packets dropped", static_cast<double>(dropped), "packets");
    c.prove(nemesisName(c.nemesis()) + ": applied by the target's cut command at " + msText(appliedAt_) +
            ", healed at " + msText(at) + ": link status " + inQuotes(before.line) + " before the heal, " +
            inQuotes(after.line) + " after");
    if (dropped == 0) c.doubt("the link status showed no packet dropped and the link not down while it was cut");
    // A failed heal has already raised its own doubt in ran().
    if (healed && after.word != "up") c.doubt("the link status did not say up after the heal");
  }

 private:
  CommandedServer& server_;
  bool applied_ = false;
  double appliedAt_ = 0;
};

}  // namespace

// The action keeps a reference to the server, which must outlive it. ActionFor calls these
// factories through the kind's CommandedKind row.
std::unique_ptr<NemesisAction> commandedPause(CommandedServer& server) {
  return std::make_unique<CommandedPause>(server);
}
std::unique_ptr<NemesisAction> commandedKillRestart(CommandedServer& server) {
  return std::make_unique<CommandedKillRestart>(server);
}
std::unique_ptr<NemesisAction> commandedDiskFull(CommandedServer& server) {
  return std::make_unique<CommandedDiskFull>(server);
}
std::unique_ptr<NemesisAction> commandedLinkCut(CommandedServer& server) {
  return std::make_unique<CommandedLinkCut>(server);
}

}  // namespace suite
