// Flags, configuration and migration files, fault switches.
#include "options.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "client_common/address.h"
#include "validation.h"

namespace refserver {

namespace {

// Accepts text only if all of it is one number in [low, high], and writes *value only then. "12MB"
// fails because parsing stops before the end, " 12" and "+12" because from_chars skips neither
// blanks nor a plus sign, and a number too big for int through ec.
bool parseInt(const std::string& text, int low, int high, int* value) {
  int parsed = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, parsed);
  if (ec != std::errc() || ptr != end || text.empty() || parsed < low || parsed > high) return false;
  *value = parsed;
  return true;
}

// Every fault, once: a switch (flag) or a whole number in [low, high] (value).
struct FaultSwitch {
  const char* name;
  // Exactly one of flag and value is set in each row, and the code below picks the kind of fault
  // by which one is non-null. low and high count only for value rows.
  bool Faults::*flag;
  int Faults::*value;
  int low;
  int high;
  const char* valueName;  // in the help text
  const char* help;       // what it breaks, for --help
  const char* whenOn;     // the start-up line
};

// The help text, Faults::add and Faults::describe all walk this table, so a new fault needs one
// row here and its field in Faults. Keep low at 1 or more for value rows: 0 in the field means
// off.
const FaultSwitch kFaultSwitches[] = {
    {"corrupt-page-in", &Faults::corruptPageIn, nullptr, 0, 0, "", "a paged-in body comes back with one byte changed",
     "paged-in bodies come back with one byte changed"},
    {"lose-evicted", &Faults::loseEvicted, nullptr, 0, 0, "", "a stub pages in as not found",
     "stubs page in as not found"},
    {"evict-pinned", &Faults::evictPinned, nullptr, 0, 0, "", "pinned collections are evicted like others",
     "pinned collections are evicted like others"},
    {"slow-reads", nullptr, &Faults::slowReadsMs, 1, 600000, "MS", "every get waits MS milliseconds first",
     "every get waits first"},
    {"fail-reads", nullptr, &Faults::failReadsPermille, 1, 1000, "PERMILLE",
     "that share of gets fails with RESOURCE_EXHAUSTED", "that permille of gets fails"},
    {"slow-writes", nullptr, &Faults::slowWritesMs, 1, 600000, "MS", "every insert waits MS milliseconds first",
     "every insert waits first"},
    {"ack-before-durable", &Faults::ackBeforeDurable, nullptr, 0, 0, "",
     "inserts are acknowledged from memory and committed about once a second",
     "inserts acknowledged before they are committed"},
    {"replication-skip", nullptr, &Faults::replicationSkip, 1, 1000000000, "N",
     "a follower drops every N-th replicated document", "every N-th replicated document dropped"},
    {"replication-corrupt", &Faults::replicationCorrupt, nullptr, 0, 0, "",
     "a follower stores one changed byte per document", "replicated documents stored with one byte changed"},
    {"leak-projects", &Faults::leakProjects, nullptr, 0, 0, "", "get finds ids across all projects",
     "get looks in every project"},
};

}  // namespace

std::string faultHelp() {
  std::string text = "Faults (--fault NAME[=VALUE], repeatable; each breaks one promise on purpose):\n";
  for (const FaultSwitch& f : kFaultSwitches) {
    std::string usage = f.name;
    if (f.value) usage += std::string("=") + f.valueName;
    // Pads to 22 columns so the help texts line up: "slow-reads=MS" has 13 characters and gets 9
    // blanks. The max keeps a longer usage whole, where a plain resize would cut it.
    usage.resize(std::max<size_t>(usage.size(), 22), ' ');
    text += "  " + usage + " " + f.help + "\n";
  }
  return text;
}

// "slow-reads=50" splits at the first '=' and stores 50 in slowReadsMs through the row's member
// pointer. Naming a value fault again overwrites the earlier number; a refused setting leaves the
// field as it was.
std::optional<std::string> Faults::add(const std::string& setting) {
  const size_t eq = setting.find('=');
  // Without '=', eq is npos and substr takes the whole setting as the name.
  const std::string name = setting.substr(0, eq);
  const bool hasValue = eq != std::string::npos;
  const std::string value = hasValue ? setting.substr(eq + 1) : "";
  for (const FaultSwitch& f : kFaultSwitches) {
    if (name != f.name) continue;
    if (f.flag) {
      if (hasValue) return "fault " + name + " takes no value";
      this->*f.flag = true;
    } else if (!parseInt(value, f.low, f.high, &(this->*f.value))) {
      return "fault " + name + " needs a whole number from " + std::to_string(f.low) + " to " +
             std::to_string(f.high) + ", got '" + value + "'";
    }
    return std::nullopt;
  }
  return "unknown fault '" + name + "'";
}

std::vector<std::string> Faults::describe() const {
  std::vector<std::string> lines;
  for (const FaultSwitch& f : kFaultSwitches) {
    if (f.flag && this->*f.flag) lines.push_back(std::string(f.name) + ": " + f.whenOn);
    // Non-zero is enough to mean on, since add accepts no value below the row's low. Gives lines
    // such as "slow-reads=50: every get waits first".
    if (f.value && this->*f.value) {
      lines.push_back(std::string(f.name) + "=" + std::to_string(this->*f.value) + ": " + f.whenOn);
    }
  }
  return lines;
}

// Reads all flags first and the configuration file last, so a flag wins wherever --config stands
// among them. Settings are stored as they are read: after an error *options may be partly filled,
// and the caller should not use it.
std::optional<std::string> parseOptions(int argc, char** argv, Options* options, bool* help) {
  *help = false;
  std::optional<std::string> configPath;
  bool capFromFlag = false, dataFromFlag = false;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      *help = true;
      // Ends parsing at once: a mistake before --help is still reported, whatever follows it is
      // not looked at.
      return std::nullopt;
    }
    // All options but help take a value, so this is tested before the name is known; an unknown
    // last word gets this message too.
    if (i + 1 >= argc) return "option " + flag + " needs a value (see --help)";
    const std::string value = argv[++i];
    if (flag == "--listen") {
      options->listen = value;
    } else if (flag == "--data-dir") {
      options->dataDir = value;
      dataFromFlag = true;
    } else if (flag == "--memory-cap-mb") {
      if (!parseInt(value, 1, 1024 * 1024, &options->memoryCapMb)) {
        return "--memory-cap-mb needs a whole number of megabytes from 1 to 1048576, got '" + value + "'";
      }
      capFromFlag = true;
    } else if (flag == "--config") {
      // Only remembered here; if the option is repeated, the last path is the one read.
      configPath = value;
    } else if (flag == "--follow") {
      // Follower::run parses the address again and falls back to a default-built one if that
      // fails, so a malformed leader has to be refused here.
      if (!tarnwick::database::hostAndPort(value)) {
        return "--follow needs the leader as HOST:PORT, got '" + value + "'";
      }
      options->follow = value;
    } else if (flag == "--sync") {
      if (value != "normal" && value != "full") return "--sync must be normal or full, got '" + value + "'";
      options->syncFull = value == "full";
    } else if (flag == "--fault") {
      if (auto error = options->faults.add(value)) return *error;
    } else {
      return "unknown option '" + flag + "' (see --help)";
    }
  }
  if (configPath) {
    std::string text;
    if (auto error = readFile(*configPath, &text)) return *error;
    ConfigFile config;
    if (auto error = parseConfigText(text, &config)) return "config " + *configPath + ": " + *error;
    // For "conf/ref.json", a dataDir of "data" becomes "conf/data". An absolute folder replaces
    // the base, as path's / operator does, and a bare file name has an empty base, leaving the
    // folder relative to the working directory.
    const std::filesystem::path base = std::filesystem::path(*configPath).parent_path();
    if (config.memoryCapMb && !capFromFlag) options->memoryCapMb = *config.memoryCapMb;
    if (config.dataDir && !dataFromFlag) options->dataDir = (base / *config.dataDir).string();
    // No flag sets this one, so there is nothing to give way to.
    if (config.migrationsDir) options->migrationsDir = (base / *config.migrationsDir).string();
  }
  return std::nullopt;
}

std::optional<std::string> readFile(const std::string& path, std::string* text) {
  std::error_code ec;
  // Asked first because on POSIX systems a directory can be opened like a file and fails only when
  // read. With ec the query does not throw; if it fails, the open below reports the problem.
  if (std::filesystem::is_directory(path, ec)) return "cannot read " + path + ": it is a directory";
  std::ifstream in(path, std::ios::binary);
  if (!in) return "cannot open " + path;
  std::ostringstream buffer;
  // An empty file sets the fail bit on buffer, not on in, so it counts as read and yields an empty
  // text.
  buffer << in.rdbuf();
  if (in.bad()) return "cannot read " + path;
  *text = buffer.str();
  return std::nullopt;
}

// Unknown keys are errors, so a misspelt one is reported instead of silently leaving a default in
// place. Fields read before a bad key stay set in *config.
std::optional<std::string> parseConfigText(const std::string& text, ConfigFile* config) {
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::string("not valid JSON");
  if (!j.is_object()) return std::string("must be a JSON object");
  for (const auto& [key, value] : j.items()) {
    if (key == "memoryCapMb") {
      // The range is checked on 64 bits, before the cast to int: 4294967297 is refused here rather
      // than cut down to 1. 32.0 is refused as well, being a floating-point number in JSON.
      if (!value.is_number_integer() || value.get<int64_t>() < 1 || value.get<int64_t>() > 1024 * 1024) {
        return "memoryCapMb must be a whole number from 1 to 1048576, got " + value.dump();
      }
      config->memoryCapMb = static_cast<int>(value.get<int64_t>());
    } else if (key == "migrationsDir" || key == "dataDir") {
      if (!value.is_string() || value.get<std::string>().empty()) {
        return key + " must be a non-empty string, got " + value.dump();
      }
      (key == "dataDir" ? config->dataDir : config->migrationsDir) = value.get<std::string>();
    } else {
      return "unknown key '" + key + "' (known: memoryCapMb, migrationsDir, dataDir)";
    }
  }
  return std::nullopt;
}

// Appends to *collections in file order. When a later entry is bad, those before it have already
// been added, so a caller has to discard the list on error.
std::optional<std::string> parseMigrationText(const std::string& text,
                                              std::vector<MigrationCollection>* collections) {
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::string("not valid JSON");
  // The order of the tests matters: j is const, and indexing a const object by a key it lacks is
  // undefined, so contains must come before j["collections"].
  if (!j.is_object() || j.size() != 1 || !j.contains("collections") || !j["collections"].is_array()) {
    return std::string("must be an object with one key, \"collections\", holding an array");
  }
  for (const auto& entry : j["collections"]) {
    if (!entry.is_object()) return "each collection must be an object, got " + entry.dump();
    // Fresh for each entry, so nothing carries over from the one before: {"name": "settings"}
    // gives project "default", not pinned.
    MigrationCollection c;
    for (const auto& [key, value] : entry.items()) {
      if (key == "name" && value.is_string()) {
        c.name = value.get<std::string>();
      } else if (key == "project" && value.is_string()) {
        c.project = value.get<std::string>();
      } else if (key == "pinned" && value.is_boolean()) {
        c.pinned = value.get<bool>();
      } else {
        return "collection key '" + key + "' is unknown or of the wrong type (name: string, "
               "project: string, pinned: boolean)";
      }
    }
    // Checked after the key loop, so that a key left out is checked too, with the value it has by
    // default.
    if (auto s = checkName("collection", c.name); !s.ok()) return s.message();
    if (auto s = checkName("project", c.project); !s.ok()) return s.message();
    collections->push_back(std::move(c));
  }
  return std::nullopt;
}

}  // namespace refserver
