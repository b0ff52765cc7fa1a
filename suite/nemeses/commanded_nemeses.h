// The nemeses a server on another host gets through its target's control
// commands (CommandedServer): each applied by the target's command and proven
// only by what the target's status commands print afterwards, as a local
// server's are by /proc, its cgroup and nft's counters.
//   pause         "pause", then "status" must say stopped; "resume", then running
//   kill-restart  "kill", then "status" must say gone (or a new process already
//                 running in its place); the restart, then "status" must say
//                 running with another identity, and the port must answer
//   disk-full     "fillDisk", then "diskStatus" must say full; "freeDisk", then free
//   cut           "cut"; before the heal "linkStatus" must say down or
//                 dropped N (N > 0); "heal", then up
// What each command must do and print is in docs/targets.md.
#pragma once

#include <memory>

#include "commanded_server.h"
#include "nemesis.h"

namespace suite {

std::unique_ptr<NemesisAction> commandedPause(CommandedServer& server);
std::unique_ptr<NemesisAction> commandedKillRestart(CommandedServer& server);
std::unique_ptr<NemesisAction> commandedDiskFull(CommandedServer& server);
std::unique_ptr<NemesisAction> commandedLinkCut(CommandedServer& server);

}  // namespace suite
