// Start-up settings of the reference server: command-line flags, the JSON
// configuration file, migration files and the fault switches. Parsing is pure
// (no I/O but reading the named files) so that it can be tested and fuzzed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace refserver {

// Each fault breaks exactly one promise of the server, so that a checker can
// be proven to notice. All are off by default.
struct Faults {
  bool corruptPageIn = false;       // a paged-in body comes back with one byte changed
  bool loseEvicted = false;         // a stub pages in as not found
  bool evictPinned = false;         // pinned collections are evicted like others
  int slowReadsMs = 0;              // every get waits this long first
  int failReadsPermille = 0;        // this share of gets fails with RESOURCE_EXHAUSTED
  int slowWritesMs = 0;             // every insert waits this long first
  bool ackBeforeDurable = false;    // inserts acknowledged from memory, committed about once a second
  int replicationSkip = 0;          // the follower drops every N-th replicated document
  bool replicationCorrupt = false;  // the follower stores one changed byte per document
  bool leakProjects = false;        // get finds ids across all projects

  // Adds one "NAME" or "NAME=VALUE"; returns an error message or nothing.
  std::optional<std::string> add(const std::string& setting);
  // One line per fault that is on, for the start-up log.
  std::vector<std::string> describe() const;
};

// The fault table of the help text.
std::string faultHelp();

struct Options {
  std::string listen = "127.0.0.1:9005";
  std::string dataDir = "refserver-data";
  int memoryCapMb = 32;
  std::string migrationsDir;  // empty: no migrations
  std::string follow;         // leader address; empty: not a follower
  bool syncFull = true;       // every commit synced: acknowledged inserts survive a power cut
  Faults faults;
};

// Parses argv; on a usage error returns the message. `--help` sets *help.
std::optional<std::string> parseOptions(int argc, char** argv, Options* options, bool* help);

// The configuration file: {"memoryCapMb": N, "migrationsDir": "dir", "dataDir": "dir"}.
// Directories are relative to the file's folder. Fields already set on the
// command line (listed in `fromFlags`) are not overridden.
struct ConfigFile {
  std::optional<int> memoryCapMb;
  std::optional<std::string> migrationsDir;
  std::optional<std::string> dataDir;
};
std::optional<std::string> parseConfigText(const std::string& text, ConfigFile* config);

// A migration file: {"collections": [{"name": "settings", "project": "default", "pinned": true}]}.
struct MigrationCollection {
  std::string project = "default";
  std::string name;
  bool pinned = false;
};
std::optional<std::string> parseMigrationText(const std::string& text,
                                              std::vector<MigrationCollection>* collections);

// Reads a whole file; returns an error message or nothing.
std::optional<std::string> readFile(const std::string& path, std::string* text);

}  // namespace refserver
