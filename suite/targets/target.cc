// Reading target files: every field checked, every error naming file and field.
#include "target.h"

#include <pwd.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "process.h"

namespace suite {

namespace {

using nlohmann::json;

// {sh:NAME}: the value of NAME quoted for a shell.
const char* const kQuotedPrefix = "sh:";

// The name between the braces at `open` and `close` where they may hold a
// placeholder: not inside doubled braces, which a container engine's or
// kubectl's templates use ("{{end}}") and which are kept as written.
bool mayBePlaceholder(const std::string& element, size_t open, size_t close) {
  // Both neighbours must be looked at because callers try the braces one by one. In "{{end}}" the
  // outer '{' pairs with the first '}', which another '}' follows; the inner '{' pairs with the
  // same '}' but has a '{' before it. The two index tests keep the look-around inside the string.
  return !(open > 0 && element[open - 1] == '{') && !(close + 1 < element.size() && element[close + 1] == '}');
}

// Readers of one target file: each names the field it reads in its errors.
class TargetFileReader {
 public:
  explicit TargetFileReader(std::string file) : file_(std::move(file)) {}

  // Ends in a throw on every path, and [[noreturn]] says so. The readers rely on that: they use a
  // value right after its check, with no else branch.
  [[noreturn]] void fail(const std::string& field, const std::string& message) const {
    throw TargetError("target file " + file_ + ": field '" + field + "': " + message);
  }

  // Also the proof that a value is an object, so the readers call it before they look up any key.
  // With an empty `field`, the top level of the file, join() leaves out the dot and a stray key
  // "foo" is reported as 'foo', not '.foo'.
  void onlyKeys(const json& object, const std::string& field, const std::set<std::string>& allowed) const {
    if (!object.is_object()) fail(field.empty() ? "(top level)" : field, "must be an object");
    for (const auto& [key, value] : object.items()) {
      if (!allowed.count(key)) fail(join(field, key), "is not a known field");
    }
  }

  std::string text(const json& value, const std::string& field) const {
    if (!value.is_string()) fail(field, "must be a string");
    return value.get<std::string>();
  }

  // Accepts an empty array and empty elements; program() adds the stricter rule for commands that
  // are run. Placeholders are checked while loading because expand() leaves an unknown one as it
  // stands, so a misspelt name would otherwise only show up in the arguments of a started command.
  Template command(const json& value, const std::string& field) const {
    if (!value.is_array()) fail(field, "must be an array of strings, one per argument");
    Template result;
    for (size_t i = 0; i < value.size(); ++i) {
      const std::string element = text(value[i], field + "[" + std::to_string(i) + "]");
      checkPlaceholders(element, field + "[" + std::to_string(i) + "]");
      result.push_back(element);
    }
    return result;
  }

  // A command to run: at least its program.
  Template program(const json& value, const std::string& field) const {
    // Looks at the unexpanded template, so "{bin}/x" passes here and whether the program exists is
    // left to whyTargetCannotRun(). Arguments after the first may be empty strings.
    Template result = command(value, field);
    if (result.empty() || result[0].empty()) fail(field, "must name a program to run");
    return result;
  }

  // `configuration`: the changes of one program's configuration, which may also set its caps.
  ServerChanges changes(const json& value, const std::string& field, bool configuration = false) const {
    // With `configuration` false the two cap fields stay out of the allowed set and onlyKeys()
    // refuses them, so the cap lines further down find something only for a configuration's server
    // or follower.
    std::set<std::string> allowed = {"start", "extraArgs", "setup"};
    if (configuration) allowed.insert({"capMb", "quickCapMb"});
    onlyKeys(value, field, allowed);
    ServerChanges result;
    // An absent field leaves the optional unset, which is how "keep the usual start command"
    // differs from a replacement. A field that is present must name a program.
    if (value.contains("start")) result.start = program(value["start"], field + ".start");
    if (value.contains("extraArgs")) result.extraArgs = command(value["extraArgs"], field + ".extraArgs");
    if (value.contains("setup")) {
      const json& setup = value["setup"];
      if (!setup.is_array()) fail(field + ".setup", "must be an array of commands");
      for (size_t i = 0; i < setup.size(); ++i) {
        result.setup.push_back(program(setup[i], field + ".setup[" + std::to_string(i) + "]"));
      }
    }
    if (value.contains("capMb")) result.capMb = megabytes(value["capMb"], field + ".capMb");
    if (value.contains("quickCapMb")) result.quickCapMb = megabytes(value["quickCapMb"], field + ".quickCapMb");
    return result;
  }

  int megabytes(const json& value, const std::string& field) const {
    // The type test comes first, so 512.0, a floating-point number in JSON, is refused before any
    // conversion. The range is tested as int64_t: a value too large for int is seen at its real
    // size, and what passes fits the int returned below.
    if (!value.is_number_integer() || value.get<int64_t>() < 1 || value.get<int64_t>() > 65536) {
      fail(field, "must be a whole number of megabytes from 1 to 65536");
    }
    return value.get<int>();
  }

  // A fault case (`named`) or a program's healthy configuration.
  Configuration configuration(const json& value, const std::string& field, bool named) const {
    std::set<std::string> allowed = {"program", "reason", "server", "follower", "expect", "underNemeses"};
    if (named) allowed.insert("name");
    onlyKeys(value, field, allowed);
    std::vector<std::string> required = {"program", "reason"};
    if (named) required.push_back("name");
    // Must run before the fields are read: operator[] on a const json object has undefined
    // behaviour for a key that is not there.
    for (const auto& key : required) {
      if (!value.contains(key)) fail(field + "." + key, "is required");
    }
    Configuration c;
    c.program = text(value["program"], field + ".program");
    c.reason = text(value["reason"], field + ".reason");
    if (c.reason.empty()) fail(field + ".reason", "must not be empty: say why this outcome is expected");
    if (named) {
      c.name = text(value["name"], field + ".name");
      if (c.name.empty()) fail(field + ".name", "must not be empty");
      // The default for a fault case, set before "expect" is read. A given "expect" replaces the
      // whole Expectation, so one verdict word there leaves `caught` false again. A healthy
      // configuration without "expect" keeps both members blank, which stands for the passing
      // verdict.
      c.expect.caught = true;
    }
    if (value.contains("server")) c.server = changes(value["server"], field + ".server", true);
    if (value.contains("follower")) c.follower = changes(value["follower"], field + ".follower", true);
    if (value.contains("expect")) c.expect = expectation(value["expect"], field + ".expect");
    if (value.contains("underNemeses")) {
      const json& list = value["underNemeses"];
      if (!list.is_array()) fail(field + ".underNemeses", "must be an array");
      for (size_t i = 0; i < list.size(); ++i) {
        const std::string item = field + ".underNemeses[" + std::to_string(i) + "]";
        // Tested before the program is filled in below; otherwise a program written in the item
        // would be silently overwritten with the configuration's.
        if (list[i].is_object() && list[i].contains("program")) fail(item + ".program", "is the configuration's own");
        // A copy, since the parsed document is const. Adding the program gives the item the same
        // shape as an entry of the top-level "nemeses", so nemesisExpectation() reads both. An
        // item that is no object goes through unchanged and is refused there by onlyKeys().
        json withProgram = list[i];
        if (withProgram.is_object()) withProgram["program"] = c.program;
        c.underNemeses.push_back(nemesisExpectation(withProgram, item));
      }
    }
    return c;
  }

  NemesisExpectation nemesisExpectation(const json& value, const std::string& field) const {
    // The same four keys are allowed and required, so an entry has exactly these. The program and
    // nemesis names are only read as strings here, not compared with any list.
    onlyKeys(value, field, {"program", "nemesis", "expect", "reason"});
    for (const char* key : {"program", "nemesis", "expect", "reason"}) {
      if (!value.contains(key)) fail(join(field, key), "is required");
    }
    NemesisExpectation e;
    e.program = text(value["program"], field + ".program");
    e.nemesis = text(value["nemesis"], field + ".nemesis");
    e.reason = text(value["reason"], field + ".reason");
    if (e.reason.empty()) fail(field + ".reason", "must not be empty: say why this outcome is expected");
    e.expect = expectation(value["expect"], field + ".expect");
    return e;
  }

  Readiness readiness(const json& value, const std::string& field) const {
    onlyKeys(value, field, {"outputLine", "command", "expectOutput", "tcp", "timeoutSeconds"});
    Readiness result;
    if (value.contains("outputLine")) result.outputLine = text(value["outputLine"], field + ".outputLine");
    if (value.contains("command")) result.command = program(value["command"], field + ".command");
    if (value.contains("expectOutput")) result.expectOutput = text(value["expectOutput"], field + ".expectOutput");
    if (value.contains("tcp")) {
      if (!value["tcp"].is_boolean()) fail(field + ".tcp", "must be true or false");
      result.tcp = value["tcp"].get<bool>();
    }
    // Each true term counts as 1. An outputLine with "tcp": true gives 2, and "tcp": false alone
    // gives 0; both are refused. An empty outputLine counts as not given, and expectOutput is no
    // way of its own, so it is not counted.
    const int ways = !result.outputLine.empty() + !result.command.empty() + result.tcp;
    if (ways != 1) fail(field, "must give exactly one of outputLine, command or tcp");
    if (value.contains("timeoutSeconds")) {
      const json& t = value["timeoutSeconds"];
      if (!t.is_number_integer() || t.get<int64_t>() < 1 || t.get<int64_t>() > 600) {
        fail(field + ".timeoutSeconds", "must be a whole number of seconds from 1 to 600");
      }
      result.timeoutSeconds = t.get<int>();
    }
    return result;
  }

  Expectation expectation(const json& value, const std::string& field) const {
    Expectation result;
    // Only the bare string "caught" sets the flag. Any other string becomes a list of one verdict,
    // and the elements of an array are stored as they are, so an element "caught" is kept as a
    // verdict word. The words themselves are not checked against a list.
    if (value.is_string() && value.get<std::string>() == "caught") {
      result.caught = true;
      return result;
    }
    if (value.is_string()) {
      result.verdicts = {value.get<std::string>()};
    } else if (value.is_array() && !value.empty()) {
      for (size_t i = 0; i < value.size(); ++i) {
        result.verdicts.push_back(text(value[i], field + "[" + std::to_string(i) + "]"));
      }
    } else {
      fail(field, "must be \"caught\", a verdict word or a non-empty array of verdict words");
    }
    return result;
  }

  static std::string join(const std::string& field, const std::string& key) {
    return field.empty() ? key : field + "." + key;
  }

 private:
  void checkPlaceholders(const std::string& element, const std::string& field) const {
    const auto& known = placeholderNames();
    // The search goes on one character after each '{', not after its '}', so inner braces get
    // their own turn. In "{a{foo}" the first pair yields "a{foo", which is not all letters and is
    // skipped; the second yields "foo", which is reported as unknown.
    for (size_t open = element.find('{'); open != std::string::npos; open = element.find('{', open + 1)) {
      const size_t close = element.find('}', open);
      if (close == std::string::npos) break;
      std::string name = element.substr(open + 1, close - open - 1);
      // {sh:port} is checked as "port", so the quoted form needs no entries of its own in
      // placeholderNames().
      if (name.rfind(kQuotedPrefix, 0) == 0) name.erase(0, std::string(kQuotedPrefix).size());
      // Only a name made wholly of letters is taken for a placeholder, so JSON or shell text such
      // as {"a":1} or {1,2} may stand in an argument. The cast to uint8_t matters: isalpha is
      // undefined for negative values, which a plain char may hold for non-ASCII bytes.
      if (!mayBePlaceholder(element, open, close) || name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return std::isalpha(uint8_t(c)); })) {
        continue;  // not a placeholder: kept as written
      }
      if (std::find(known.begin(), known.end(), name) == known.end()) {
        fail(field, "unknown placeholder {" + name + "}");
      }
    }
  }

  std::string file_;
};

int signalNamed(const TargetFileReader& reader, const std::string& name) {
  static const std::map<std::string, int> signals = {
      {"TERM", SIGTERM}, {"INT", SIGINT}, {"QUIT", SIGQUIT}, {"HUP", SIGHUP}, {"KILL", SIGKILL}};
  // The "SIG" prefix is optional: "SIGTERM" and "TERM" both look up "TERM". Case counts, so "term"
  // is refused.
  const auto it = signals.find(name.rfind("SIG", 0) == 0 ? name.substr(3) : name);
  if (it == signals.end()) reader.fail("server.stopSignal", "must be TERM, INT, QUIT, HUP or KILL");
  return it->second;
}

// A host or a name of a controlled server: letters, digits and . _ - : @,
// never an option. Commands quote them anyway; this keeps them plain words.
bool plainWord(const std::string& value) {
  return !value.empty() && value.front() != '-' &&
         value.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-:@") ==
             std::string::npos;
}

// Fills `start` and `restart` as well as `control`, in place of the server fields that
// loadTarget() reads without control. The caller must have read `ready` into the target
// beforehand, because it is examined here.
void readControl(const TargetFileReader& reader, const json& control, Target* target) {
  std::set<std::string> allowed = {"servers", "start", "restart", "timeoutSeconds"};
  // The action names come from controlActionNames(), both here and where the commands are read, so
  // a name added to that list is accepted and stored without a change in this function.
  for (const auto& action : controlActionNames()) allowed.insert(action);
  reader.onlyKeys(control, "control", allowed);
  if (target->ready.outputLine.size()) {
    reader.fail("server.ready.outputLine", "cannot be read from a server under control commands: use tcp or command");
  }
  ServerCommands commands;
  // The tests stop at the first that holds, so the size is only asked of an array that exists. The
  // order of the list has meaning: the first entry is the server on 9005, the second, if any, the
  // follower on 9006.
  if (!control.contains("servers") || !control["servers"].is_array() || control["servers"].empty() ||
      control["servers"].size() > 2) {
    reader.fail("control.servers", "must list the server on 9005 and, for pairs, the follower on 9006");
  }
  for (size_t i = 0; i < control["servers"].size(); ++i) {
    const std::string field = "control.servers[" + std::to_string(i) + "]";
    const json& item = control["servers"][i];
    reader.onlyKeys(item, field, {"host", "name"});
    ControlledServer server;
    // Pairs each key with the member it fills, so host and name pass through the same three
    // checks: present, a string, a plain word.
    for (auto [key, value] : {std::pair{"host", &server.host}, std::pair{"name", &server.name}}) {
      if (!item.contains(key)) reader.fail(field + "." + key, "is required");
      *value = reader.text(item[key], field + "." + key);
      if (!plainWord(*value)) {
        reader.fail(field + "." + key, "must be letters, digits and . _ - : @ (not starting with '-')");
      }
    }
    commands.servers.push_back(server);
  }
  // Of the actions only stop and status are compulsory, so `actions` holds these two once loading
  // succeeds. The others get an entry only if the file gives them; code that wants one has to look
  // for it first.
  for (const char* key : {"start", "stop", "status"}) {
    if (!control.contains(key)) reader.fail(std::string("control.") + key, "is required");
  }
  target->start = reader.program(control["start"], "control.start");
  if (control.contains("restart")) target->restart = reader.program(control["restart"], "control.restart");
  for (const auto& action : controlActionNames()) {
    if (control.contains(action)) commands.actions[action] = reader.program(control[action], "control." + action);
  }
  if (control.contains("timeoutSeconds")) {
    const json& t = control["timeoutSeconds"];
    if (!t.is_number_integer() || t.get<int64_t>() < 1 || t.get<int64_t>() > 600) {
      reader.fail("control.timeoutSeconds", "must be a whole number of seconds from 1 to 600");
    }
    commands.timeoutSeconds = t.get<int>();
  }
  // Assigned last, once each field has passed its checks.
  target->control = std::move(commands);
}

}  // namespace

const std::vector<std::string>& placeholderNames() {
  // checkPlaceholders() accepts only these names, but their values come from the map given to
  // expand(). A new name needs both an entry here and a value there, or it stays in the argument
  // as written. It must consist of letters only, as other names are not checked at all.
  static const std::vector<std::string> names = {"bin",     "libDir", "shareDir", "buildDir",  "sourceDir", "targetDir",
                                                 "port",    "dataDir", "capMb",   "capBytes",  "leaderPort",
                                                 "leaderHost", "host", "name"};
  return names;
}

const std::vector<std::string>& controlActionNames() {
  static const std::vector<std::string> names = {"stop",     "status",   "pause", "resume",     "kill",
                                                 "fillDisk", "freeDisk", "diskStatus", "cut", "heal",
                                                 "linkStatus"};
  return names;
}

std::string shellQuoted(const std::string& value) {
  std::string quoted = "'";
  // Nothing is special to the shell between single quotes except the quote itself, so that is the
  // one character replaced: close the quotes, add an escaped quote, open them again. The value
  // it's becomes 'it'\''s', and an empty value becomes '', still one word.
  for (char c : value) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// `at` marks the first character not yet copied to `out`. Values are appended to `out` while the
// search stays in `element`, so braces inside a value are never expanded.
std::string expand(const std::string& element, const Placeholders& placeholders) {
  std::string out;
  size_t at = 0;
  while (at < element.size()) {
    const size_t open = element.find('{', at);
    if (open == std::string::npos) break;
    const size_t close = element.find('}', open);
    if (close == std::string::npos) break;
    std::string name = element.substr(open + 1, close - open - 1);
    const bool quoted = name.rfind(kQuotedPrefix, 0) == 0;
    if (quoted) name.erase(0, std::string(kQuotedPrefix).size());
    // Doubled braces are treated like a name without a value, so one branch below keeps both as
    // written.
    const auto it = mayBePlaceholder(element, open, close) ? placeholders.find(name) : placeholders.end();
    if (it == placeholders.end()) {
      // Copies up to and including the '{' and resumes right behind it, so a placeholder further
      // in is still found. With port 9005, "{x{port}" becomes "{x9005".
      out.append(element, at, open + 1 - at);
      at = open + 1;
      continue;
    }
    out.append(element, at, open - at);
    out += quoted ? shellQuoted(it->second) : it->second;
    at = close + 1;
  }
  // The rest after the last replacement, or the whole element if it has no pair of braces.
  out.append(element, std::min(at, element.size()));
  return out;
}

Template expand(const Template& command, const Placeholders& placeholders) {
  Template out;
  for (const auto& element : command) out.push_back(expand(element, placeholders));
  return out;
}

Target loadTarget(const std::string& path) {
  const TargetFileReader reader(path);
  std::ifstream in(path);
  if (!in) throw TargetError("target file " + path + ": cannot be read");
  json doc;
  try {
    // A parse error is turned into a TargetError, so callers deal with one exception type for
    // unreadable, malformed and wrongly filled files.
    doc = json::parse(in);
  } catch (const json::parse_error& e) {
    throw TargetError("target file " + path + ": not valid JSON: " + e.what());
  }
  reader.onlyKeys(doc, "", {"description", "clientLibraryDirs", "server", "single", "pinned", "follower",
                            "faultCases", "healthy", "nemeses", "control"});
  Target target;
  target.file = path;
  target.name = std::filesystem::path(path).stem().string();
  if (doc.contains("description")) target.description = reader.text(doc["description"], "description");
  if (doc.contains("clientLibraryDirs")) target.clientLibraryDirs = reader.command(doc["clientLibraryDirs"], "clientLibraryDirs");

  if (!doc.contains("server")) reader.fail("server", "is required: how to start a server");
  const json& server = doc["server"];
  reader.onlyKeys(server, "server", {"start", "restart", "ready", "stopSignal", "user"});
  if (!server.contains("ready")) reader.fail("server.ready", "is required: how to know the server is ready");
  // Read before "control", because readControl() refuses readiness by output line and needs the
  // value in place.
  target.ready = reader.readiness(server["ready"], "server.ready");
  if (doc.contains("control")) {
    // Under control the start commands have a single home; accepting them in "server" too would
    // leave two sources for the same field.
    for (const char* key : {"start", "restart"}) {
      if (server.contains(key)) reader.fail(std::string("server.") + key, "goes in control." + std::string(key) + " with control");
    }
    readControl(reader, doc["control"], &target);
  } else {
    if (!server.contains("start")) reader.fail("server.start", "is required");
    target.start = reader.program(server["start"], "server.start");
    if (server.contains("restart")) target.restart = reader.program(server["restart"], "server.restart");
  }
  if (server.contains("stopSignal")) target.stopSignal = signalNamed(reader, reader.text(server["stopSignal"], "server.stopSignal"));
  if (server.contains("user")) {
    target.user = reader.text(server["user"], "server.user");
    // A login name, never an option or a path: it goes to setpriv as one argument.
    if (target.user.empty() || target.user.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_-") !=
                                   std::string::npos || target.user.front() == '-') {
      reader.fail("server.user", "must be a user name (lower-case letters, digits, '_' and '-')");
    }
  }

  if (doc.contains("single")) target.single = reader.changes(doc["single"], "single");
  if (doc.contains("pinned")) target.pinned = reader.changes(doc["pinned"], "pinned");
  if (doc.contains("follower")) target.follower = reader.changes(doc["follower"], "follower");

  // The two lists differ only in `named`: a fault case must have a name, a healthy configuration
  // may not, and the flag also picks the vector that receives the entry.
  for (const char* key : {"faultCases", "healthy"}) {
    if (!doc.contains(key)) continue;
    const json& list = doc[key];
    if (!list.is_array()) reader.fail(key, "must be an array");
    const bool named = std::string(key) == "faultCases";
    for (size_t i = 0; i < list.size(); ++i) {
      Configuration c = reader.configuration(list[i], std::string(key) + "[" + std::to_string(i) + "]", named);
      (named ? target.faultCases : target.healthyConfigurations).push_back(std::move(c));
    }
  }
  if (doc.contains("nemeses")) {
    const json& list = doc["nemeses"];
    if (!list.is_array()) reader.fail("nemeses", "must be an array");
    for (size_t i = 0; i < list.size(); ++i) {
      target.nemeses.push_back(reader.nemesisExpectation(list[i], "nemeses[" + std::to_string(i) + "]"));
    }
  }
  return target;
}

Target findTarget(const std::string& nameOrPath) {
  // Compared before any file is looked up, so a file called external.json can be loaded only by
  // giving its path or its full file name.
  if (nameOrPath == "external") {
    Target target;
    target.name = "external";
    target.external = true;
    target.description = "servers started by hand on 127.0.0.1:9005 and 127.0.0.1:9006";
    return target;
  }
  // Absolute, so that {targetDir} means the same folder wherever a command runs.
  if (nameOrPath.find('/') != std::string::npos || nameOrPath.ends_with(".json")) {
    return loadTarget(std::filesystem::absolute(nameOrPath).lexically_normal().string());
  }
  const std::string path = shareDir() + "/targets/" + nameOrPath + ".json";
  if (!std::filesystem::exists(path)) {
    // A set, because a directory is listed in no particular order and the message should be
    // sorted. The error_code form of the iterator yields nothing for a folder that cannot be
    // opened, so the "unknown target" message is still the one reported.
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(shareDir() + "/targets", ec)) {
      if (entry.path().extension() == ".json") names.insert(entry.path().stem().string());
    }
    std::string known;
    for (const auto& name : names) known += " " + name;
    throw TargetError("unknown target '" + nameOrPath + "' (no " + path + "); known: external" + known);
  }
  return loadTarget(path);
}

Placeholders folderPlaceholders(const Target& target) {
  // {buildDir} and {sourceDir}, the names of target files written before the
  // suite could be installed: installed, they stand for the folders that hold
  // the same things there (client/rev1 under {libDir}, configs/ under {shareDir}).
  const bool installed = runsInstalled();
  // Only the folders are known without a running server. Placeholders such as {port} or {dataDir}
  // have no entry and pass through expand() unchanged until a map with their values is used.
  return {{"bin", binDir()},
          {"libDir", libDir()},
          {"shareDir", shareDir()},
          {"buildDir", installed ? libDir() : std::filesystem::path(binDir()).parent_path().string()},
          {"sourceDir", installed ? shareDir() : std::string(TARNWICK_SOURCE_DIR)},
          {"targetDir", target.file.empty() ? "" : std::filesystem::path(target.file).parent_path().string()}};
}

void checkClientLibraryDirs(const Target& target) {
  for (const auto& dir : target.clientLibraryDirs) {
    const std::string folder = expand(dir, folderPlaceholders(target));
    if (!std::filesystem::is_directory(folder)) {
      throw TargetError("target file " + target.file + ": field 'clientLibraryDirs': no folder " + folder +
                        " (is the target's client library built?)");
    }
  }
}

std::string whyTargetCannotRun(const Target& target) {
  if (target.external) return "";
  // Every command the runner may start, with the field that gives it.
  const char* const start = target.control ? "control.start" : "server.start";
  // Holds pointers into `target`, which outlives the list and is not changed here. The field names
  // are built as in the reader's errors, so a message points to the place in the file. extraArgs
  // are left out below because they are arguments, not programs.
  std::vector<std::pair<std::string, const Template*>> commands = {{start, &target.start},
                                                                   {"server.ready.command", &target.ready.command}};
  if (target.restart) commands.push_back({target.control ? "control.restart" : "server.restart", &*target.restart});
  auto addChanges = [&](const std::string& field, const ServerChanges& changes) {
    if (changes.start) commands.push_back({field + ".start", &*changes.start});
    for (size_t i = 0; i < changes.setup.size(); ++i) {
      commands.push_back({field + ".setup[" + std::to_string(i) + "]", &changes.setup[i]});
    }
  };
  addChanges("single", target.single);
  addChanges("pinned", target.pinned);
  addChanges("follower", target.follower);
  for (const char* list : {"faultCases", "healthy"}) {
    const auto& cases = std::string(list) == "faultCases" ? target.faultCases : target.healthyConfigurations;
    for (size_t i = 0; i < cases.size(); ++i) {
      const std::string field = std::string(list) + "[" + std::to_string(i) + "]";
      addChanges(field + ".server", cases[i].server);
      addChanges(field + ".follower", cases[i].follower);
    }
  }
  if (target.control) {
    for (const auto& [action, command] : target.control->actions) commands.push_back({"control." + action, &command});
  }
  for (const auto& [field, command] : commands) {
    // The readiness command is empty when readiness is judged by an output line or the port.
    if (command->empty()) continue;
    const std::string program = expand(command->front(), folderPlaceholders(target));
    if (access(programPath(program).c_str(), X_OK) != 0) {
      return "target file " + target.file + ": field '" + field + "': " + program +
             " is not installed (no such program, or not executable)";
    }
  }
  // Servers run under this account only when the runner is root, so for other users a missing
  // account is no obstacle.
  if (!target.user.empty() && geteuid() == 0 && !getpwnam(target.user.c_str())) {
    return "target file " + target.file + ": field 'server.user': there is no user '" + target.user +
           "' on this machine";
  }
  // This function reports by its return value, so the exception's text becomes the reason.
  try {
    checkClientLibraryDirs(target);
  } catch (const TargetError& e) {
    return e.what();
  }
  return "";
}

std::string makerClientDir() {
#ifdef TARNWICK_MAKER_CLIENT_DIR
  return TARNWICK_MAKER_CLIENT_DIR;
#else
  return "";
#endif
}

std::string libraryPath(const Target& target, const std::string& current) {
  std::string path = makerClientDir();
  for (const auto& dir : target.clientLibraryDirs) {
    // With a maker's folder the loop ends at once and the target's own folders are left out;
    // `current` is still appended.
    if (!makerClientDir().empty()) break;
    // The colon is written only between two entries: an empty entry in LD_LIBRARY_PATH would mean
    // the current directory. Folders /a and /b with a current value of /c give "/a:/b:/c".
    path += (path.empty() ? "" : ":") + expand(dir, folderPlaceholders(target));
  }
  if (!current.empty()) path += (path.empty() ? "" : ":") + current;
  return path;
}

const Target& defaultTarget() {
  // Loaded on the first call and shared by later ones; the language makes this initialisation
  // thread-safe. If loading throws, the static stays uninitialised and the next call tries again.
  static const Target target = findTarget("refserver");
  return target;
}

}  // namespace suite
