// The figures of each program, read from its output (its summary lines) as
// the scenario table reads its evidence; the table names one reader per
// program. Pure functions.
#pragma once

#include <string>
#include <vector>

#include "figures.h"

namespace suite {

std::vector<Figure> integrityFigures(const std::string& out);        // insert and verify phases, evicted stubs
std::vector<Figure> pinnedFigures(const std::string& out);           // bulk insert rate, bulk stubs
std::vector<Figure> mixedRwFigures(const std::string& out);          // insert and read rates, p50, p99, stubs
std::vector<Figure> crashInserterFigures(const std::string& out);    // logged inserts, phase length
std::vector<Figure> crashVerifierFigures(const std::string& out);    // verify time, recovered
std::vector<Figure> replicationFigures(const std::string& out);      // catch-up
std::vector<Figure> replicaEvictionFigures(const std::string& out);  // follower read rate, follower stubs
std::vector<Figure> multiProjectFigures(const std::string& out);     // insert and read rates
std::vector<Figure> multiProjectReplicationFigures(const std::string& out);  // each project's catch-up

}  // namespace suite
