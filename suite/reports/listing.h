// What `tarnwick_suite --list` prints, from the tables alone (nothing runs):
// the programs with their promises, servers and arguments (full and quick),
// the target's fault cases and healthy configurations, and the nemesis cells
// with the verdict each expects on that target and why.
#pragma once

#include <string>

#include "target.h"

namespace suite {

std::string listing(const Target& target);

}  // namespace suite
