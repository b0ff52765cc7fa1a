// tarnwick_client_check_rev1 and _rev2: check each rule of
// docs/client-contract.md through whichever libtarnwick-db-client.so.<revision>
// the loader picks (the front command puts the library's folder first in
// LD_LIBRARY_PATH; these have no run path of their own) against a running
// server, one line a rule:
//
//   rev1 PASS <rule>
//   rev1 FAIL <rule>: <call> <what came back>; expected <what the rule says>
//   rev1 SKIP <rule>: <why>
//
// and last "rev1 summary: N hold, N do not, N skipped". Exit status: 0 every
// judged rule holds, 1 some do not, 2 it could not run.
//
// It writes only in project "default", into collections of its own named
// contract_<8 hex digits>[.pinned|.implicit], and creates no project. Every
// call runs under a time bound; a call that outlives it is left running and
// the process ends with _Exit, so nothing it uses is ever freed under it.
#include <cxxabi.h>
#include <link.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <client.h>  // through the include path: ours, or a server maker's
#include "client_common/address.h"
#include "loopback.h"

namespace {

using tarnwick::database::Client;
using tarnwick::database::ClientError;
using Ms = std::chrono::milliseconds;
using nlohmann::json;

#if TARNWICK_CLIENT_REVISION == 1
// Selected when the kit is compiled, and printed first on each result line and each argument
// error, so that the output of both checkers can be told apart when it lands in one log. Any
// revision other than 1 is labelled rev2.
const std::string kRevision = "rev1";
#else
const std::string kRevision = "rev2";
#endif

const char* const kUsage = "usage: tarnwick_client_check_revN --address HOST:PORT [--follower HOST:PORT]\n";

// What one call did.
struct Outcome {
  // kNotEnded comes from runWithin alone, when the bound passes first; capture produces the other
  // three. kOtherError means that something was thrown which is not a ClientError, and
  // mustFailWith still accepts it, because the class of an error is judged separately in
  // errorRules.
  enum class Kind { kReturned, kClientError, kOtherError, kNotEnded };
  Kind kind = Kind::kReturned;
  std::string text;  // the value returned, as shown, or what()
  std::string type;  // the exception's type
};

// Called with a null buffer, __cxa_demangle allocates its result with malloc, hence the unique_ptr
// that ends in std::free. A name that cannot be demangled is returned as it stands, so a message
// always has some type to show.
std::string demangled(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> readable(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && readable ? readable.get() : name;
}

// Turns whatever the call does into a value. It runs at the top of a detached thread, where an
// escaping exception would end the whole process through std::terminate. ClientError is caught
// before std::exception because it derives from it; the other way round, no error would ever be
// classed as kClientError.
template <typename Call>
Outcome capture(Call& call) {
  try {
    return {Outcome::Kind::kReturned, call(), ""};
  } catch (const ClientError& e) {
    return {Outcome::Kind::kClientError, e.what(), "ClientError"};
  } catch (const std::exception& e) {
    return {Outcome::Kind::kOtherError, e.what(), demangled(typeid(e).name())};
  } catch (...) {
    return {Outcome::Kind::kOtherError, "", "a value of no exception class"};
  }
}

// Runs `call` on a thread of its own and waits at most `bound` for it.
template <typename Call>
Outcome runWithin(Ms bound, Call call) {
  // Owned jointly by the waiting caller and the thread. When the bound passes, the caller leaves
  // while the thread still has to lock the mutex and store its outcome, so neither side may keep
  // this on its own stack.
  struct Pending {
    std::mutex mutex;
    std::condition_variable ended;
    std::optional<Outcome> outcome;
  };
  auto pending = std::make_shared<Pending>();
  // The call is copied into the thread, so it must hold what it needs by value or by shared
  // ownership: the frame that built it may be gone before it ends. Detaching matters too, since a
  // join would wait for the very call that the bound is meant to cut short.
  std::thread([pending, call]() mutable {
    // Runs before the mutex is taken. If it ran under the lock, wait_for could not reacquire the
    // mutex to report its timeout, and the caller would hang as long as the call does.
    Outcome outcome = capture(call);
    std::lock_guard<std::mutex> lock(pending->mutex);
    pending->outcome = std::move(outcome);
    pending->ended.notify_one();
  }).detach();
  std::unique_lock<std::mutex> lock(pending->mutex);
  // The predicate is tested before the first wait as well, so a call that ended before the caller
  // got here is not missed, and a spurious wakeup does not count as an end.
  if (!pending->ended.wait_for(lock, bound, [&] { return pending->outcome.has_value(); })) {
    return {Outcome::Kind::kNotEnded, "", ""};
  }
  return *pending->outcome;
}

// The longest a call may take under `config`: every attempt's deadline, the
// longest pause before each retry, and 2 s for a busy machine.
Ms callBound(const Client::Config& config) {
  // Out-of-range settings are clamped as withRetries and RetryPauses clamp them: negative retries
  // count as 0, a timeout below 1 ms as 1. Example: timeoutMs 500 with maxRetries 0 gives 500 * 1
  // + 2000 = 2500 ms.
  const int retries = std::max(0, config.maxRetries);
  double totalMs = static_cast<double>(std::max(1, config.timeoutMs)) * (retries + 1);
  double pauseMs = std::max(0, config.retryBackoffMs);
  const double spread = 1.0 + std::clamp(config.retryJitter, 0.0, 1.0);
  // The pause doubles without a limit and the cap is applied as each one is added, which gives the
  // same sum as capping before doubling. Example: backoff 50, cap 100, 2 retries and jitter 0.1
  // add (50 + 100) * 1.1 = 165 ms.
  for (int i = 0; i < retries; ++i, pauseMs *= 2) {
    totalMs += std::min(pauseMs, static_cast<double>(std::max(0, config.retryBackoffMaxMs))) * spread;
  }
  return Ms(static_cast<int64_t>(totalMs) + 2000);
}

// JSON quoting escapes line breaks and control characters, which keeps a rule's result on one
// line. With the replace handler, bytes that are not UTF-8 become replacement characters; the
// default handler would throw in the middle of building a message.
std::string inQuotes(const std::string& text) { return json(text).dump(-1, ' ', false, json::error_handler_t::replace); }

// The kit's documents: text beyond ASCII, nesting, numbers of each kind and
// 2 KB of padding, told apart by their tag.
json document(const std::string& tag) {
  // The content depends on the tag alone, so a document can be rebuilt anywhere and compared with
  // ==. The integer in "nested" is 2^53 + 1, which a double cannot hold: a store that rounds it
  // and gives back the integer 9007199254740992 returns a document that compares unequal.
  return {{"kit", "client contract"},
          {"tag", tag},
          {"text", "h\u00e9llo \u2713 \"quoted\"\n"},
          {"nested", {{"list", {1, -2, 2.5, "x", nullptr, true}}, {"big", 9007199254740993ULL}}},
          {"pad", std::string(2000, 'p')}};
}

// A document as the messages name it: one of the kit's by its tag, or its first bytes.
std::string shown(const json& value) {
  // The short name is used only when the whole value equals the document rebuilt from its tag, so
  // a document that came back altered is shown by its text instead. The type checks come first
  // because get<std::string>() throws on a tag that is not a string.
  if (value.is_object() && value.contains("tag") && value["tag"].is_string() &&
      value == document(value["tag"].get<std::string>())) {
    return "document " + inQuotes(value["tag"].get<std::string>());
  }
  std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
  return text.size() > 60 ? text.substr(0, 60) + "..." : text;
}

// Checker::call picks among these overloads by the type the client method returns; a method with a
// new return type needs an overload here.
std::string shown(const std::string& value) { return inQuotes(value); }
// Pass values of the exact type. A string literal would land here and print "true", since the
// conversion of a pointer to bool is preferred to building a std::string.
std::string shown(bool value) { return value ? "true" : "false"; }
// "empty" keeps a missing document apart from a stored JSON null, which would be shown as null.
std::string shown(const std::optional<json>& value) { return value ? shown(*value) : "empty"; }
std::string shown(const std::vector<std::string>& names) { return json(names).dump(); }
std::string shown(const Client::MemoryStats& stats) {
  return "statistics with capBytes " + std::to_string(stats.capBytes) + " and " +
         std::to_string(stats.collections.size()) + " collections";
}

// The file the loader took libtarnwick-db-client from, as it found it (a
// folder of LD_LIBRARY_PATH and the name).
std::string loadedLibrary() {
  std::string found = "(none: the client is linked in)";
  // The callback is a plain C function pointer, so the lambda captures nothing and reaches `found`
  // through the data argument. Returning 0 continues the walk over the loaded objects and 1 stops
  // it at the first match; with no match the initial text stands.
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        const std::string name = info->dlpi_name ? info->dlpi_name : "";
        if (name.find("libtarnwick-db-client.so.") == std::string::npos) return 0;
        *static_cast<std::string*>(data) = name;
        return 1;
      },
      &found);
  return found;
}

// The rules count on collections that do not exist yet: the first createCollection has to return
// true, and the counts start from nothing. The format pads to eight digits, so 0xbeef becomes
// "0000beef", and the ninth char holds the terminating zero.
std::string randomSuffix() {
  std::random_device seed;
  char text[9];
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(seed()));
  return text;
}

// A rule that does not hold; its text is the whole explanation.
struct Broken {
  // Thrown by the must... checks and by the rules themselves on the checker's own thread, and
  // caught in judge, which prints this text after the rule's name.
  std::string detail;
};

// One call as it was made, what it did and how long it was given.
template <typename T>
struct Call {
  std::string text;
  Outcome outcome;
  // Written by the thread that runs the call and shared with it, because that thread may outlive
  // this object. It may be read only once the outcome is kReturned: before that it can be empty,
  // or be assigned at the same moment.
  std::shared_ptr<std::optional<T>> value;
  Ms bound;

  bool returned() const { return outcome.kind == Outcome::Kind::kReturned; }
  // Precondition: returned() is true, usually established by a mustReturn just before. The first *
  // goes through the shared pointer, the second through the optional.
  const T& operator*() const { return **value; }

  // "<call> returned X" / "threw ..." / "had not ended after N ms".
  std::string didWhat() const {
    // A returned value is already in its shown form, quotes included, so it is appended as it is;
    // the text of an exception is raw and is quoted here.
    switch (outcome.kind) {
      case Outcome::Kind::kReturned: return text + " returned " + outcome.text;
      case Outcome::Kind::kClientError: return text + " threw ClientError " + inQuotes(outcome.text);
      case Outcome::Kind::kOtherError: return text + " threw " + outcome.type + " " + inQuotes(outcome.text);
      case Outcome::Kind::kNotEnded: break;
    }
    return text + " had not ended after " + std::to_string(bound.count()) + " ms";
  }

  // Throws Broken unless the call returned.
  const Call& mustReturn(const std::string& expected) const {
    if (!returned()) throw Broken{didWhat() + "; expected " + expected};
    return *this;
  }
  // Throws Broken unless the call returned `wanted`.
  void mustReturn(const T& wanted, const std::string& expected) const {
    // returned() is tested first, so the value is never touched for a call that failed or is still
    // running. The comparison is between values and not their shown text, which is shortened for
    // some types.
    if (!returned() || !(**value == wanted)) throw Broken{didWhat() + "; expected " + expected};
  }
  // Throws Broken unless the call failed with an error whose text starts with `status`.
  void mustFailWith(const std::string& status, const std::string& expected) const {
    // A call that has not ended does not count as failed. rfind with position 0 matches at the
    // very start only: "NOT_FOUND: project ..." passes for NOT_FOUND, while "error: NOT_FOUND"
    // does not.
    const bool failed = outcome.kind == Outcome::Kind::kClientError || outcome.kind == Outcome::Kind::kOtherError;
    if (!failed || outcome.text.rfind(status, 0) != 0) throw Broken{didWhat() + "; expected " + expected};
  }
};

class Checker {
 public:
  // The other three names are built from main_, which works because main_ is declared before them:
  // members are initialised in the order of declaration, not of this list. A name such as
  // "contract_0000beef.pinned" keeps within the characters and the 64 bytes that isValidName
  // allows.
  Checker(std::string address, std::string follower)
      : address_(std::move(address)), follower_(std::move(follower)), main_("contract_" + randomSuffix()),
        pinned_(main_ + ".pinned"), implicit_(main_ + ".implicit"), neverCreated_(main_ + ".never") {}

  // Runs the rules in a fixed order that later ones rely on: connecting decides whether the server
  // rules are judged at all, the collections are created before they are listed, the documents are
  // written before they are counted, and the error rules come last because they look back at the
  // failures of every earlier call.
  int run() {
    std::cout << kRevision << " library " << loadedLibrary() << "\n"
              << kRevision << " server " << address_ << (follower_.empty() ? "" : ", follower " + follower_)
              << "; collections " << main_ << "* in project \"default\"\n"
              << std::flush;
    Client& client = newClient(configFor(address_));
    judge("connect-true-when-server-answers", [&] {
      call<bool>("connect()", client, [](Client& c) { return c.connect(); }).mustReturn(true, "true");
      // Reached only if mustReturn did not throw. While it stays false, the rules that need the
      // server are reported as skipped, not as broken.
      connected_ = true;
    });
    serverRule("create-collection-reports-created", [&] { createCollectionReportsCreated(client); });
    serverRule("insert-stores-document", [&] { insertStoresDocument(client); });
    serverRule("insert-same-body-succeeds", [&] { insertSameBodySucceeds(client); });
    serverRule("insert-other-body-already-exists", [&] { insertOtherBodyAlreadyExists(client); });
    serverRule("upsert-creates-or-replaces", [&] { upsertCreatesOrReplaces(client); });
    serverRule("insert-creates-collection", [&] {
      insert(client, implicit_, "first", "implicit-1").mustReturn("the revision: a collection nobody created is created");
      mustHold(client, implicit_, "implicit-1", "first");
    });
    // Two different absences must look the same to the caller: an unknown id in an existing
    // collection, and a collection that does not exist. No rule may write to neverCreated_, or the
    // second half would test nothing.
    serverRule("get-missing-is-empty", [&] {
      get(client, main_, "never-written").mustReturn(std::nullopt, "empty: no such document");
      get(client, neverCreated_, "never-written").mustReturn(std::nullopt, "empty: no such collection");
    });
    serverRule("list-collections-names-created", [&] { listCollectionsNamesCreated(client); });
    serverRule("clients-work-side-by-side", [&] { clientsWorkSideBySide(client); });
    serverRule("memory-stats-collections-listed", [&] { memoryStatsCollectionsListed(client); });
    // The counts are compared with mainIds_, so each write into main_ that succeeds before this
    // point has to be noted there. The follower rules write one more document without noting it,
    // which is harmless only because they run later.
    serverRule("memory-stats-counts-documents", [&] { memoryStatsCountsDocuments(client); });
    // Not wrapped in serverRule, because this one decides for itself between a skip and a
    // judgement; wrapped, a skip would also be counted as a rule that holds.
    if (connected_) {
      neverEvictingServerReports(client);
    } else {
      notJudged("never-evicting-server-reports");
    }
#if TARNWICK_CLIENT_REVISION >= 2
    serverRule("unknown-project-not-found", [&] { unknownProjectNotFound(); });
#else
    skip("unknown-project-not-found", "revision 1 always works in project \"default\"");
#endif
    // These two bring their own endpoints on the loopback address, so they are judged even when
    // the server under test could not be reached.
    nothingListens();
    serverThatNeverAnswers();
    serverRule("unavailable-retried", [&] { unavailableRetried(); });
    followerRules(client);
    errorRules();

    std::cout << kRevision << " summary: " << held_ << " hold, " << broken_ << " do not, " << skipped_ << " skipped\n"
              << std::flush;
    // Skipped rules do not change the status: a run in which each rule was either held or skipped
    // still ends with 0.
    return broken_ == 0 ? 0 : 1;
  }

 private:
  // All other settings, the project included, keep the defaults of Client::Config.
  Client::Config configFor(const std::string& address) const {
    Client::Config config;
    config.address = address;
    return config;
  }

  // Clients live as long as the process: a call left running may still use one.
  Client& newClient(const Client::Config& config) {
    // Each client is allocated on its own, so the references handed out stay valid when the vector
    // grows. The configuration is pushed in the same step because boundOf pairs the two vectors by
    // index.
    clients_.push_back(std::make_unique<Client>(config));
    configs_.push_back(config);
    return *clients_.back();
  }

  Ms boundOf(const Client& client) const {
    for (size_t i = 0; i < clients_.size(); ++i) {
      if (clients_[i].get() == &client) return callBound(configs_[i]);
    }
    // Fallback of 30 s for a client that did not come from newClient, whose configuration is not
    // known here.
    return Ms(30000);
  }

  // `method(client)` under the client's time bound, its failures noted for the rules on errors.
  template <typename T, typename Method>
  Call<T> call(const std::string& text, Client& client, Method method) {
    // Every call on a client that the rules make goes through here, except those inside the
    // side-by-side job. `method` is copied into another thread that may outlast this frame, so its
    // lambda must capture by value, never by reference to a rule's locals.
    auto value = std::make_shared<std::optional<T>>();
    const Ms bound = boundOf(client);
    Client* target = &client;
    // The result is stored before it is shown, and both happen on the call's own thread; the
    // caller learns that they are complete from the outcome, which runWithin hands over under its
    // mutex.
    const Outcome outcome = runWithin(bound, [value, target, method] {
      *value = method(*target);
      return shown(**value);
    });
    // A call that did not end is left out, as it has no error to examine. The list needs no lock,
    // since it is filled here on the checker's thread and not on the one that ran the call.
    if (outcome.kind == Outcome::Kind::kClientError || outcome.kind == Outcome::Kind::kOtherError) {
      failures_.push_back({text, outcome});
    }
    return {text, outcome, value, bound};
  }

  Call<std::string> insert(Client& client, const std::string& collection, const std::string& tag,
                           const std::string& id) {
    // Does not note the id. A rule that writes into main_ ahead of the statistics rules has to add
    // it to mainIds_ itself once the write has succeeded; the same goes for upsert.
    return call<std::string>("insert(" + inQuotes(collection) + ", document " + inQuotes(tag) + ", " + inQuotes(id) + ")",
                             client, [collection, tag, id](Client& c) {
                               return c.insert(collection, document(tag), id, 0, "client-contract");
                             });
  }
  Call<std::string> upsert(Client& client, const std::string& collection, const std::string& tag,
                           const std::string& id) {
    return call<std::string>("upsert(" + inQuotes(collection) + ", document " + inQuotes(tag) + ", " + inQuotes(id) + ")",
                             client, [collection, tag, id](Client& c) {
                               return c.upsert(collection, document(tag), id, 0, "client-contract");
                             });
  }
  Call<std::optional<json>> get(Client& client, const std::string& collection, const std::string& id) {
    return call<std::optional<json>>("get(" + inQuotes(collection) + ", " + inQuotes(id) + ")", client,
                                     [collection, id](Client& c) { return c.get(collection, id); });
  }
  Call<bool> createCollection(Client& client, const std::string& name, bool pinned) {
    // Only the name and the pinning vary; the expected number of documents, the expiry and the
    // flags are all passed as 0.
    return call<bool>("createCollection(" + inQuotes(name) + ", pinned " + shown(pinned) + ")", client,
                      [name, pinned](Client& c) { return c.createCollection(name, 0, pinned, 0, 0); });
  }
  Call<Client::MemoryStats> memoryStats(Client& client) {
    return call<Client::MemoryStats>("getMemoryStats()", client, [](Client& c) { return c.getMemoryStats(); });
  }

  // Throws Broken unless get returns the kit's document `tag`.
  void mustHold(Client& client, const std::string& collection, const std::string& id, const std::string& tag) {
    get(client, collection, id).mustReturn(document(tag), "document " + inQuotes(tag));
  }

  void judge(const std::string& rule, const std::function<void()>& body) {
    // Only Broken is handled: what a client call throws has already become an Outcome by the time
    // a rule sees it. The first check that throws ends the rule, so each rule prints one line
    // however many checks it holds.
    try {
      body();
    } catch (const Broken& broken) {
      ++broken_;
      std::cout << kRevision << " FAIL " << rule << ": " << broken.detail << "\n" << std::flush;
      return;
    }
    ++held_;
    std::cout << kRevision << " PASS " << rule << "\n" << std::flush;
  }

  // A rule that needs the server the kit was pointed at.
  void serverRule(const std::string& rule, const std::function<void()>& body) {
    if (connected_) {
      judge(rule, body);
    } else {
      notJudged(rule);
    }
  }

  void notJudged(const std::string& rule) {
    skip(rule, "not judged: connect() to " + address_ + " did not return true");
  }

  void skip(const std::string& rule, const std::string& why) {
    ++skipped_;
    std::cout << kRevision << " SKIP " << rule << ": " << why << "\n" << std::flush;
  }

  void createCollectionReportsCreated(Client& client) {
    // The same call twice: the answer has to change from true to false, which shows that the
    // return value means "created now" and not merely "exists".
    createCollection(client, main_, false).mustReturn(true, "true: the collection is new");
    createCollection(client, main_, false).mustReturn(false, "false: the collection exists");
    createCollection(client, pinned_, true).mustReturn(true, "true: the collection is new");
  }

  void insertStoresDocument(Client& client) {
    const Call<std::string> first = insert(client, main_, "first", "stored-1");
    // Has to come before the result is read, since *first is valid only for a call that returned.
    first.mustReturn("the revision as decimal text");
    // Any non-empty run of digits will do: "42" passes, while "" and "rev-42" do not.
    if ((*first).empty() || (*first).find_first_not_of("0123456789") != std::string::npos) {
      throw Broken{first.didWhat() + "; expected the revision as decimal text"};
    }
    // Stored only after the format check, so an empty firstRevision_ tells the next rule that
    // there is no revision to compare with.
    firstRevision_ = *first;
    // Noted before the document is read back: the insert has succeeded, so the document counts in
    // the statistics even if reading it fails this rule.
    mainIds_.insert("stored-1");
    mustHold(client, main_, "stored-1", "first");
  }

  void insertSameBodySucceeds(Client& client) {
    const Call<std::string> again = insert(client, main_, "first", "stored-1");
    // Without a usable revision from the previous rule, only success can be asked for; with one,
    // the repeated insert must give back exactly that revision.
    if (firstRevision_.empty()) {
      again.mustReturn("the revision of the stored document");
    } else {
      again.mustReturn(firstRevision_, inQuotes(firstRevision_) + ", the revision of the stored document");
    }
    // The ids form a set, so noting this one a second time does not raise the expected count.
    mainIds_.insert("stored-1");
  }

  void insertOtherBodyAlreadyExists(Client& client) {
    // Same id, other body. After the refusal the first document is read again, because an error
    // returned after the document had been overwritten would still be a broken rule.
    insert(client, main_, "second", "stored-1")
        .mustFailWith("ALREADY_EXISTS", "ClientError ALREADY_EXISTS: the id holds another document");
    mustHold(client, main_, "stored-1", "first");
  }

  void upsertCreatesOrReplaces(Client& client) {
    // The id is noted once, after the upsert that creates it; the second upsert replaces the body
    // and leaves the number of documents unchanged.
    upsert(client, main_, "first", "upserted-1").mustReturn("the revision: upsert creates a missing document");
    mainIds_.insert("upserted-1");
    mustHold(client, main_, "upserted-1", "first");
    upsert(client, main_, "second", "upserted-1").mustReturn("the revision: upsert replaces a document");
    mustHold(client, main_, "upserted-1", "second");
  }

  void listCollectionsNamesCreated(Client& client) {
    const auto names =
        call<std::vector<std::string>>("listCollections()", client, [](Client& c) { return c.listCollections(); });
    names.mustReturn("the names of the project's collections");
    // Looks for the two names instead of comparing whole lists, because the project may hold
    // collections that this run did not create.
    for (const std::string& name : {main_, pinned_}) {
      if (std::find((*names).begin(), (*names).end(), name) == (*names).end()) {
        throw Broken{names.didWhat() + "; expected a list holding " + inQuotes(name) + ", created by createCollection"};
      }
    }
  }

  // Four threads, each with a client of its own, insert and read back 25 documents each.
  void clientsWorkSideBySide(Client& client) {
    constexpr int kThreads = 4, kDocuments = 25;
    const Client::Config config = configFor(address_);
    const std::string collection = main_;
    // Shared with the job, which can still be appending ids after the bound has passed and this
    // function has been left.
    auto written = std::make_shared<std::vector<std::string>>();
    // The whole job counts as one call, timed by the bound of `client`, which is otherwise unused
    // in it: each thread builds its own client, as a Client is used by one thread at a time.
    const Call<std::string> together = call<std::string>(
        "4 clients on 4 threads, 25 inserts each", client, [config, collection, written](Client&) {
          std::mutex mutex;
          std::string firstProblem;
          std::vector<std::thread> threads;
          for (int t = 0; t < kThreads; ++t) {
            // The thread number is copied because the loop goes on changing it. The other captures
            // are references to locals of the job, which stay alive until the join below.
            threads.emplace_back([&, t] {
              std::string problem;
              try {
                Client own(config);
                if (!own.connect()) problem = "connect() returned false";
                for (int i = 0; i < kDocuments && problem.empty(); ++i) {
                  const std::string id = "side-" + std::to_string(t) + "-" + std::to_string(i);
                  own.insert(collection, document("side"), id, 0, "client-contract");
                  // Taken after the insert and released at the end of each turn, so it guards the
                  // shared list without making the inserts wait for one another.
                  std::lock_guard<std::mutex> lock(mutex);
                  written->push_back(id);
                }
              } catch (const std::exception& e) {
                problem = std::string("a call threw ") + inQuotes(e.what());
              }
              std::lock_guard<std::mutex> lock(mutex);
              // Keeps the first problem to be reported; the others are usually repeats of the same
              // cause.
              if (!problem.empty() && firstProblem.empty()) firstProblem = "thread " + std::to_string(t) + ": " + problem;
            });
          }
          for (auto& thread : threads) thread.join();
          return firstProblem.empty() ? std::string("every insert") : firstProblem;
        });
    // "every insert" is the value the job returns on success; any other text is a problem, and
    // didWhat then shows it. This check must also precede the loop over *written, which may be
    // read only when no thread can still append to it.
    together.mustReturn("every insert", "every insert and connect() to succeed");
    for (const std::string& id : *written) mainIds_.insert(id);
    // Reads all 100 documents, "side-0-0" to "side-3-24", through the main client, so each write
    // has to be visible to a connection that did not make it.
    for (int t = 0; t < kThreads; ++t) {
      for (int i = 0; i < kDocuments; ++i) {
        mustHold(client, main_, "side-" + std::to_string(t) + "-" + std::to_string(i), "side");
      }
    }
  }

  // The kit's collections main_ and pinned_ with the documents written into
  // each, as the statistics list them; one not listed is left out (whether
  // all are listed is memory-stats-collections-listed's to say).
  struct Listed {
    Client::MemoryCollectionStats entry;
    uint64_t written;
  };
  std::vector<Listed> kitCollections(const Call<Client::MemoryStats>& stats) const {
    std::vector<Listed> found;
    // Nothing is ever written into pinned_, hence the 0. When all the earlier rules hold, main_
    // has 102: "stored-1", "upserted-1" and the 100 side-by-side documents.
    const uint64_t written[] = {mainIds_.size(), 0};
    const std::string names[] = {main_, pinned_};
    for (size_t i = 0; i < 2; ++i) {
      for (const auto& entry : (*stats).collections) {
        if (entry.name == names[i]) found.push_back({entry, written[i]});
      }
    }
    return found;
  }

  // "getMemoryStats() returned statistics ..., where "NAME" has documentCount N and evictedStubCount N"
  static std::string counts(const Call<Client::MemoryStats>& stats, const Client::MemoryCollectionStats& c) {
    return stats.didWhat() + ", where " + inQuotes(c.name) + " has documentCount " + std::to_string(c.documentCount) +
           " and evictedStubCount " + std::to_string(c.evictedStubCount);
  }

  void memoryStatsCollectionsListed(Client& client) {
    const Call<Client::MemoryStats> stats = memoryStats(client);
    stats.mustReturn("the memory statistics");
    const std::pair<std::string, std::string> expected[] = {{main_, "evictable"}, {pinned_, "pinned"}};
    for (const auto& [name, residency] : expected) {
      const auto& listed = (*stats).collections;
      // Entries of other collections are ignored; only the kit's own two have a residency that is
      // known in advance.
      const auto entry = std::find_if(listed.begin(), listed.end(), [&](const auto& c) { return c.name == name; });
      if (entry == listed.end()) {
        throw Broken{stats.didWhat() + ", without the collection " + inQuotes(name) +
                     "; expected an entry for every collection of the project"};
      }
      if (entry->residency != residency) {
        throw Broken{stats.didWhat() + ", where " + inQuotes(name) + " has residency " + inQuotes(entry->residency) +
                     "; expected " + inQuotes(residency)};
      }
    }
  }

  void memoryStatsCountsDocuments(Client& client) {
    const Call<Client::MemoryStats> stats = memoryStats(client);
    stats.mustReturn("the memory statistics");
    for (const auto& [c, written] : kitCollections(stats)) {
      // Only the sum is fixed, since a server with a cap may evict at any time: of 102 documents,
      // 90 resident and 12 evicted stubs are as good as 102 and 0.
      if (c.documentCount + c.evictedStubCount != written) {
        throw Broken{counts(stats, c) + "; expected the two to add up to the " + std::to_string(written) +
                     " documents written"};
      }
    }
  }

  void neverEvictingServerReports(Client& client) {
    // Asked outside judge, because the answer decides whether the rule applies. A cap other than 0
    // means a skip; a failed call goes on to the judgement, where mustReturn reports it.
    const Call<Client::MemoryStats> stats = memoryStats(client);
    if (stats.returned() && (*stats).capBytes != 0) {
      skip("never-evicting-server-reports",
           "the server reports a memory cap (capBytes " + std::to_string((*stats).capBytes) + "): it may evict");
      return;
    }
    judge("never-evicting-server-reports", [&] {
      stats.mustReturn("the memory statistics");
      if ((*stats).pressurePercent != 0) {
        throw Broken{stats.didWhat() + " and pressurePercent " + std::to_string((*stats).pressurePercent) +
                     "; expected 0 without a cap"};
      }
      for (const auto& [c, written] : kitCollections(stats)) {
        // Stricter than the rule on sums: without a cap nothing may be evicted, so each of the two
        // numbers is fixed.
        if (c.evictedStubCount != 0 || c.documentCount != written) {
          throw Broken{counts(stats, c) + "; expected " + std::to_string(written) +
                       " and 0 from a server without a cap"};
        }
      }
    });
  }

#if TARNWICK_CLIENT_REVISION >= 2
  void unknownProjectNotFound() {
    Client::Config config = configFor(address_);
    // Built from this run's random name, so no such project is to be expected on the server, yet
    // valid as a name: the refusal has to be about existence and not about spelling.
    config.project = main_ + ".missing";
    Client& elsewhere = newClient(config);
    const std::string expected = "ClientError NOT_FOUND: project " + inQuotes(config.project) + " does not exist";
    // Connecting must succeed although the project is missing: it tells only whether the server
    // answers, and the project matters from the first real call on.
    call<bool>("connect()", elsewhere, [](Client& c) { return c.connect(); }).mustReturn(true, "true");
    insert(elsewhere, main_, "first", "project-1").mustFailWith("NOT_FOUND", expected);
    createCollection(elsewhere, main_, false).mustFailWith("NOT_FOUND", expected);
    call<std::vector<std::string>>("listCollections()", elsewhere, [](Client& c) { return c.listCollections(); })
        .mustFailWith("NOT_FOUND", expected);
    memoryStats(elsewhere).mustFailWith("NOT_FOUND", expected);
  }
#endif

  // A port nobody listens on: connect() says false, a call fails UNAVAILABLE after its retries.
  void nothingListens() {
    Client::Config config = configFor("127.0.0.1:" + std::to_string(contract::refusingPort()));
    // Small values keep the rule quick. The bound comes to 3 attempts of 1000 ms, two pauses of 50
    // and 100 ms and the 2000 ms allowance: from 5150 to 5300 ms, depending on the jitter.
    config.timeoutMs = 1000;
    config.maxRetries = 2;
    config.retryBackoffMs = 50;
    config.retryBackoffMaxMs = 100;
    Client& client = newClient(config);
    const std::string where = " (nothing listens on " + config.address + ")";
    judge("connect-false-when-nothing-listens", [&] {
      call<bool>("connect()" + where, client, [](Client& c) { return c.connect(); }).mustReturn(false, "false");
    });
    judge("unavailable-after-retries", [&] {
      insert(client, main_, "first", "unreachable-1")
          .mustFailWith("UNAVAILABLE", "ClientError UNAVAILABLE within " + std::to_string(callBound(config).count()) +
                                           " ms, after " + std::to_string(config.maxRetries) + " retries");
    });
  }

  // A server that accepts connections and never answers: both calls end by the deadline.
  void serverThatNeverAnswers() {
    Client::Config config = configFor("127.0.0.1:" + std::to_string(contract::startSilentServer()));
    // With no retries the bound is 500 + 2000 = 2500 ms, so a client that ignores its deadline
    // shows up as a call that had not ended.
    config.timeoutMs = 500;
    config.maxRetries = 0;
    const std::string within = " within " + std::to_string(callBound(config).count()) + " ms (timeoutMs " +
                               std::to_string(config.timeoutMs) + ", maxRetries 0)";
    judge("connect-bounded-by-deadline", [&] {
      Client& client = newClient(config);
      call<bool>("connect() (a server that never answers)", client, [](Client& c) { return c.connect(); })
          .mustReturn(false, "false" + within);
    });
    judge("call-bounded-by-deadline", [&] {
      // A client of its own, because the connect() of the rule before may have outlived its bound
      // and still be using the other one.
      Client& client = newClient(config);
      const Call<std::optional<json>> read = get(client, main_, "stored-1");
      // Any error will do here, as its class and wording are left to the error rules; what breaks
      // this rule is a value returned or a call still running.
      if (read.outcome.kind != Outcome::Kind::kClientError && read.outcome.kind != Outcome::Kind::kOtherError) {
        throw Broken{read.didWhat() + " (a server that never answers); expected a ClientError" + within};
      }
    });
  }

  // Through a relay that drops every connection once connected: the next call retries and succeeds.
  void unavailableRetried() {
    contract::Relay relay(address_);
    Client::Config config = configFor("127.0.0.1:" + std::to_string(relay.port()));
    config.maxRetries = 3;
    config.retryBackoffMs = 100;
    config.retryBackoffMaxMs = 400;
    Client& client = newClient(config);
    // Connects through the relay first, so that the client already holds a connection when the
    // relay drops it; the get after that has to notice the loss and recover.
    call<bool>("connect()", client, [](Client& c) { return c.connect(); }).mustReturn(true, "true");
    relay.dropConnections(1);
    const Call<std::optional<json>> read = get(client, main_, "stored-1");
    // Only success matters, not what was read: the content of "stored-1" is checked by other
    // rules. Three retries pause 100, 200 and 400 ms before jitter, which gives the client time to
    // get past the refused connection.
    if (!read.returned()) {
      throw Broken{read.didWhat() + " after its connection was dropped and the next one refused; expected " +
                   "what the server holds: a call that met UNAVAILABLE is tried again (maxRetries 3)"};
    }
  }

  void followerRules(Client& leader) {
    // Both rules are still printed, as skipped, so the set of reported rules is the same with and
    // without a follower.
    if (follower_.empty()) {
      for (const char* rule : {"follower-refuses-writes", "follower-reads-replicated-documents"}) {
        skip(rule, "no follower address given (--follower)");
      }
      return;
    }
    Client& follower = newClient(configFor(follower_));
    // Made outside judge, so that a follower that cannot be reached breaks a rule with an
    // explanation of its own instead of a puzzling insert error.
    const Call<bool> reach = call<bool>("connect()", follower, [](Client& c) { return c.connect(); });
    const bool reached = reach.returned() && *reach;
    judge("follower-refuses-writes", [&] {
      if (!reached) throw Broken{reach.didWhat() + " on the follower " + follower_ + "; expected true"};
      insert(follower, main_, "first", "follower-1")
          .mustFailWith("FAILED_PRECONDITION", "ClientError FAILED_PRECONDITION: a follower takes no writes");
    });
    judge("follower-reads-replicated-documents", [&] {
      if (!connected_) throw Broken{"connect() to the leader " + address_ + " did not return true"};
      insert(leader, main_, "replicated", "replicated-1").mustReturn("the revision");
      // Replication takes its time: read again every 200 ms for up to 30 s.
      Call<std::optional<json>> read = get(follower, main_, "replicated-1");
      // Goes on only while the follower answers "no such document". A failed or unfinished read
      // ends the loop at once, and the check after it reports that read. The 150 pauses of 200 ms
      // make up the 30 s; the time of the reads comes on top.
      for (int i = 0; i < 150 && read.returned() && !*read; ++i) {
        std::this_thread::sleep_for(Ms(200));
        read = get(follower, main_, "replicated-1");
      }
      read.mustReturn(document("replicated"), "document \"replicated\", written on the leader, within 30 s");
    });
  }

  // Over every call above that failed.
  void errorRules() {
    if (failures_.empty()) {
      for (const char* rule : {"errors-are-client-errors", "error-text-status-name"}) skip(rule, "no call failed");
      return;
    }
    judge("errors-are-client-errors", [&] {
      // Stops at the first failure that breaks the rule, naming the call it came from.
      for (const auto& [text, outcome] : failures_) {
        if (outcome.kind != Outcome::Kind::kClientError) {
          throw Broken{text + " threw " + outcome.type + " " + inQuotes(outcome.text) +
                       "; expected a tarnwick::database::ClientError"};
        }
      }
    });
    judge("error-text-status-name", [&] {
      // OK is deliberately not among the names: an error that calls itself OK breaks the rule.
      static const std::set<std::string> kNames = {
          "CANCELLED", "UNKNOWN",   "INVALID_ARGUMENT", "DEADLINE_EXCEEDED", "NOT_FOUND",
          "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION", "ABORTED",
          "OUT_OF_RANGE", "UNIMPLEMENTED", "INTERNAL", "UNAVAILABLE", "DATA_LOSS", "UNAUTHENTICATED"};
      for (const auto& [text, outcome] : failures_) {
        // Splits at the first ": ", and the part before it must be a complete status name.
        // "NOT_FOUND: project 'x' does not exist" splits at 9 and passes; "UNAVAILABLE: " splits
        // at 11, and 11 + 2 is its whole length, so it fails for lack of a message.
        const size_t colon = outcome.text.find(": ");
        if (colon == std::string::npos || !kNames.count(outcome.text.substr(0, colon)) ||
            colon + 2 == outcome.text.size()) {
          throw Broken{text + " threw an error with what() " + inQuotes(outcome.text) +
                       "; expected a status name, \": \" and a message"};
        }
      }
    });
  }

  const std::string address_;
  const std::string follower_;
  const std::string main_;          // evictable, created by createCollection
  const std::string pinned_;        // pinned, created by createCollection
  const std::string implicit_;      // created by an insert
  const std::string neverCreated_;  // never written
  std::vector<std::unique_ptr<Client>> clients_;
  // Grows together with clients_ in newClient and is never reordered; boundOf depends on equal
  // indexes.
  std::vector<Client::Config> configs_;  // of clients_, in order
  bool connected_ = false;
  // Empty until the first insert has returned a well-formed revision.
  std::string firstRevision_;
  std::set<std::string> mainIds_;  // the ids written into main_
  // A call's text with its outcome, kept for errorRules. Inside Checker this name means this
  // struct and has nothing to do with the exception class of the client libraries.
  struct Failure {
    std::string call;
    Outcome outcome;
  };
  std::vector<Failure> failures_;
  int held_ = 0, broken_ = 0, skipped_ = 0;
};

int run(int argc, char** argv) {
  std::string address, follower;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option without a value after it fails this test and is reported as an unknown argument.
    // If an option is given twice, the last value wins.
    if ((arg == "--address" || arg == "--follower") && i + 1 < argc) {
      (arg == "--address" ? address : follower) = argv[++i];
    } else {
      std::cerr << kRevision << ": unknown argument '" << arg << "'\n" << kUsage;
      return 2;
    }
  }
  // A missing --address is caught here as well, since an empty string is no host and port.
  // "localhost:9005" passes; "localhost", ":9005" and "localhost:0" do not.
  if (!tarnwick::database::hostAndPort(address) || (!follower.empty() && !tarnwick::database::hostAndPort(follower))) {
    std::cerr << kRevision << ": --address (and --follower) must be HOST:PORT\n" << kUsage;
    return 2;
  }
  for (const std::string& server : {address, follower}) {
    // Probes each server for up to 3 s before any rule runs, so that a server which is not up ends
    // the run with status 2 instead of being reported as a library that breaks its rules.
    if (!server.empty() && !contract::acceptsConnections(server, Ms(3000))) {
      std::cerr << kRevision << ": cannot check: nothing accepts connections on " << server << "\n";
      return 2;
    }
  }
  return Checker(address, follower).run();
}

}  // namespace

int main(int argc, char** argv) {
  const int status = run(argc, argv);
  // std::_Exit runs no destructors of static objects and no exit handlers, so output still held in
  // the streams has to be flushed by hand first.
  std::cout.flush();
  std::cerr.flush();
  // Calls that outlived their bound may still hold clients and threads: end without unwinding them.
  std::_Exit(status);
}
