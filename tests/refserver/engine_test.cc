// The engine in-process on a temporary folder, over the real SQLite store or
// a scripted wrapper of it that fails or holds chosen store steps: the write
// path's promises (commit, then index, then acknowledge; nothing acknowledged
// that a failed store step lost; writes again once the cause is gone), page-in
// failures and races, restart, follower apply, and the pinned cap.
#include "engine.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "process.h"

namespace refserver {
namespace {

// What the scripted store does at each step ("begin", "commit", "insert",
// "upsert", "meta", "read", "read-done"): nothing, throw, or wait.
class Script {
 public:
  using Hook = std::function<void(const std::string& step, const std::string& id)>;
  // Tests change the hook while engine threads are running steps. A null hook turns the script
  // off, but a step that has already copied the old hook still finishes with it.
  void set(Hook hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    hook_ = std::move(hook);
  }
  // The hook is copied under the lock and called after the lock is dropped. A hook may wait for a
  // long time, and other steps and set() must go on meanwhile: one test holds a reader at
  // "read-done" while it writes forty more documents through the same script.
  void at(const std::string& step, const std::string& id = "") {
    Hook hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      hook = hook_;
    }
    if (hook) hook(step, id);
  }

 private:
  std::mutex mutex_;  // guards hook_
  Hook hook_;
};

// Each step is announced to the script before it reaches the wrapped store, so a hook that throws
// keeps that call from the real store altogether. "read-done" is the exception: it comes after the
// real read.
class ScriptedStore final : public StoreWrapper {
 public:
  ScriptedStore(std::unique_ptr<Store> store, Script& script) : StoreWrapper(std::move(store)), script_(script) {}
  void begin() override {
    script_.at("begin");
    StoreWrapper::begin();
  }
  void commit() override {
    script_.at("commit");
    StoreWrapper::commit();
  }
  InsertOutcome insertDocument(const std::string& project, const std::string& collection, const std::string& id,
                               const std::string& body, uint64_t sequence, uint64_t* existing) override {
    script_.at("insert", id);
    return StoreWrapper::insertDocument(project, collection, id, body, sequence, existing);
  }
  void upsertDocument(const std::string& project, const std::string& collection, const std::string& id,
                      const std::string& body, uint64_t sequence) override {
    script_.at("upsert", id);
    StoreWrapper::upsertDocument(project, collection, id, body, sequence);
  }
  // The meta key takes the place of the document id in the hook's second argument.
  void setMeta(const std::string& key, const std::string& value) override {
    script_.at("meta", key);
    StoreWrapper::setMeta(key, value);
  }
  std::optional<StoredDocument> readDocument(const std::string& project, const std::string& collection,
                                             const std::string& id) override {
    script_.at("read", id);
    std::optional<StoredDocument> document = StoreWrapper::readDocument(project, collection, id);
    // The body has left the store here but has not reached the engine. Waiting at this step
    // therefore leaves the engine with a read whose result can go stale.
    script_.at("read-done", id);
    return document;
  }

 private:
  // Held by reference, so the script must outlive the store and the engine that owns it.
  Script& script_;
};

// Thrown as the StoreError text and then looked for in the refused status, which shows that the
// cause reaches the caller.
const char* const kDiskFull = "database or disk is full";

class EngineTest : public testing::Test {
 protected:
  // Each call names a new folder (data0, data1 and so on), so engines do not see each other's
  // documents. A test that reopens a store must keep the Options and pass the same ones again.
  Options optionsWithCap(int capMb) {
    Options options;
    options.dataDir = dir_.path() + "/data" + std::to_string(opened_++);
    options.memoryCapMb = capMb;
    return options;
  }
  std::unique_ptr<Engine> open(const Options& options) {
    return std::make_unique<Engine>(options, EngineSeams{std::make_unique<SqliteStore>(options.dataDir, false)});
  }
  // All scripted engines of a test share script_, so a hook left set also acts on the next engine,
  // including the store steps it takes while opening.
  std::unique_ptr<Engine> openScripted(const Options& options) {
    return std::make_unique<Engine>(
        options, EngineSeams{std::make_unique<ScriptedStore>(std::make_unique<SqliteStore>(options.dataDir, false),
                                                             script_)});
  }

  // Runs one statement on the store file through a connection of its own.
  static void execOnStore(const Options& options, const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((options.dataDir + "/store.db").c_str(), &db), SQLITE_OK);
    // The engine has the same file open. With the timeout, a statement that meets its lock waits
    // up to ten seconds instead of failing at once with SQLITE_BUSY.
    sqlite3_busy_timeout(db, 10000);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &error);
    EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "");
    // sqlite3_exec allocates the message and the caller frees it; on success it is still null,
    // which sqlite3_free accepts.
    sqlite3_free(error);
    sqlite3_close(db);
  }

  // The JSON around the filling takes 8 bytes, 6 before it and 2 after, so 51200 gives 51192 fill
  // characters and a body of exactly 51200 bytes. `bytes` must be at least 8, or the unsigned
  // subtraction wraps round.
  static std::string documentOfBytes(size_t bytes, char fill = 'x') {
    return "{\"v\":\"" + std::string(bytes - 8, fill) + "\"}";
  }
  static Status upsert(Engine& engine, const std::string& collection, const std::string& id,
                       const std::string& body) {
    uint64_t revision = 0;
    return engine.write(WriteMode::kUpsert, "default", collection, id, body, &revision);
  }
  // The same write through writeAsync, waiting here for its answer.
  static Status upsertAsync(Engine& engine, const std::string& collection, const std::string& id,
                            const std::string& body) {
    std::promise<Status> answer;
    // The callback refers to the local promise, which works because this function waits for the
    // answer before returning. It also means that a write which is never answered hangs the test
    // here.
    engine.writeAsync(WriteMode::kUpsert, "default", collection, id, body,
                      [&](const Status& status, uint64_t) { answer.set_value(status); });
    return answer.get_future().get();
  }
  // An empty result means not found and nothing else: a get that fails is recorded as a test
  // failure, so a check for absence cannot pass unnoticed on an error.
  static std::optional<std::string> read(Engine& engine, const std::string& collection, const std::string& id) {
    std::optional<std::string> body;
    const Status status = engine.get("default", collection, id, &body);
    EXPECT_TRUE(status.ok()) << status.message();
    return body;
  }

  // Declared first and so destroyed last, after the script; the engines are locals of the tests
  // and are gone before either.
  suite::TempDir dir_{"tarnwick-engine"};
  int opened_ = 0;
  Script script_;  // outlives the engines, which are declared after it
};

TEST_F(EngineTest, FailedStoreStepDoesNotBlockLaterWrites) {
  const Options options = optionsWithCap(8);
  auto engine = open(options);
  uint64_t revision = 0;
  ASSERT_TRUE(engine->write(WriteMode::kInsert, "default", "c", "before", R"({"a":1})", &revision).ok());

  // A real SQLite step failure: every insert into the documents table fails while the trigger exists.
  execOnStore(options, "CREATE TRIGGER refuse BEFORE INSERT ON docs BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The id is new in both modes, so the upsert also has to insert a row and meets the trigger just
  // as the insert does.
  for (const WriteMode mode : {WriteMode::kInsert, WriteMode::kUpsert}) {
    const Status refused = engine->write(mode, "default", "c", "refused", R"({"a":2})", &revision);
    EXPECT_EQ(refused.code(), StatusCode::INTERNAL);
    EXPECT_NE(refused.message().find("refused"), std::string::npos) << refused.message();
  }
  // Dropping the trigger needs the store's write lock. If a refused write had left its transaction
  // open, this would run into the busy timeout and fail.
  execOnStore(options, "DROP TRIGGER refuse");

  for (const WriteMode mode : {WriteMode::kInsert, WriteMode::kUpsert}) {
    // Each mode gets an id of its own, because an insert of an id the other mode had already
    // written would be refused as a duplicate.
    const std::string id = mode == WriteMode::kUpsert ? "after-upsert" : "after-insert";
    SCOPED_TRACE(id);
    const Status status = engine->write(mode, "default", "c", id, R"({"a":3})", &revision);
    EXPECT_TRUE(status.ok()) << status.message();
    EXPECT_EQ(read(*engine, "c", id), std::optional<std::string>(R"({"a":3})"));
  }
  EXPECT_FALSE(read(*engine, "c", "refused").has_value());
}

// A failed commit, or one failed store step, takes its whole batch with it:
// every write is either acknowledged and kept or refused with the cause and
// absent. Reads go on meanwhile, and writes succeed once the cause is gone.
TEST_F(EngineTest, FailedBatchAcknowledgesNoneAndWritesResumeAfterTheCause) {
  struct Case {
    const char* label;
    const char* failingStep;
    const char* failingId;  // empty: every such step
    // True where only w3 fails. Then w3 must be refused, while the fate of the others depends on
    // whether they shared its batch; where the commit itself fails, all six must be refused.
    bool poisonAlwaysRefused;
  };
  const Case cases[] = {
      {"commit fails", "commit", "", false},
      {"one store step fails mid-batch", "upsert", "w3", true},
  };
  for (const bool async : {false, true})
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.label) + (async ? ", writeAsync" : ", write"));
    // The new variable is already in scope in its own initializer and hides the member of the same
    // name, hence the qualified EngineTest::upsert.
    auto upsert = async ? upsertAsync : EngineTest::upsert;
    const Options options = optionsWithCap(8);
    auto engine = openScripted(options);
    // Written before the hook is set, so its commit succeeds and there is a document to read while
    // later writes hang or fail.
    ASSERT_TRUE(upsert(*engine, "c", "kept", R"({"k":1})").ok());

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Atomic because the hook reads it on whichever thread runs the store step, while the test
    // thread clears it.
    std::atomic<bool> failing{true};
    // Does two jobs: the exchange lets only the first upsert of w0 wait, and the test thread
    // watches it to learn that w0 is inside the store.
    std::atomic<bool> held{false};
    script_.set([&](const std::string& step, const std::string& id) {
      // The first write waits inside the store so that the others queue up behind it into one batch.
      if (step == "upsert" && id == "w0" && !held.exchange(true)) released.wait();
      // With an empty failingId every commit throws while `failing` is set; with "w3" only the
      // upsert of that one document does, and the other upserts of its batch go through to the
      // store.
      if (failing && step == c.failingStep && (std::string(c.failingId).empty() || id == c.failingId)) {
        throw StoreError(kDiskFull);
      }
    });
    constexpr int kWriters = 6;
    // Sized before the threads start, so each writer fills a slot of its own without a lock; the
    // slots are read only after the joins.
    std::vector<Status> results(kWriters);
    std::vector<std::thread> writers;
    writers.emplace_back([&] { results[0] = upsert(*engine, "c", "w0", R"({"w":0})"); });
    while (!held) std::this_thread::yield();
    for (int i = 1; i < kWriters; ++i) {
      writers.emplace_back([&, i] { results[static_cast<size_t>(i)] = upsert(*engine, "c", "w" + std::to_string(i), "{\"w\":" + std::to_string(i) + "}"); });
    }
    EXPECT_EQ(read(*engine, "c", "kept"), std::optional<std::string>(R"({"k":1})"));  // served while writes hang
    // Must come before the joins, since w0 waits for it and the writes queued behind w0 wait for
    // w0.
    release.set_value();
    for (auto& t : writers) t.join();

    int refused = 0;
    for (int i = 0; i < kWriters; ++i) {
      const std::string id = "w" + std::to_string(i);
      SCOPED_TRACE(id);
      const Status& s = results[static_cast<size_t>(i)];
      // Reached only in the w3 case, for example by w0 when it was committed in a batch without
      // w3. What was acknowledged must then be readable with its own body.
      if (s.ok()) {
        EXPECT_EQ(read(*engine, "c", id), std::optional<std::string>("{\"w\":" + std::to_string(i) + "}"));
        continue;
      }
      ++refused;
      EXPECT_EQ(s.code(), StatusCode::INTERNAL);
      EXPECT_NE(s.message().find(kDiskFull), std::string::npos) << s.message();
      EXPECT_FALSE(read(*engine, "c", id).has_value());
    }
    if (c.poisonAlwaysRefused) {
      EXPECT_FALSE(results[3].ok());
    } else {
      EXPECT_EQ(refused, kWriters);
    }
    EXPECT_EQ(read(*engine, "c", "kept"), std::optional<std::string>(R"({"k":1})"));

    failing = false;
    for (int i = 0; i < kWriters; ++i) {
      // Upserts, because some of these ids may already be stored from the first round and others
      // not.
      EXPECT_TRUE(upsert(*engine, "c", "w" + std::to_string(i), R"({"again":1})").ok());
    }
    EXPECT_EQ(read(*engine, "c", "w3"), std::optional<std::string>(R"({"again":1})"));
    // The engine goes first, while the locals its hook refers to are still alive. The hook is then
    // cleared before they leave scope and before the next round opens an engine on the same
    // script.
    engine.reset();
    script_.set(nullptr);
  }
}

// writeAsync holds no thread while a commit is in progress: the writes
// queued meanwhile return at once and are answered by the leader after its
// commit; stop() still answers every write queued before it, and refuses
// later ones.
TEST_F(EngineTest, AsyncWritesReturnAtOnceAndTheLeaderAnswersThemAfterTheCommit) {
  auto engine = openScripted(optionsWithCap(8));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> held{false};
  std::atomic<int> commits{0};
  script_.set([&](const std::string& step, const std::string& id) {
    if (step == "upsert" && id == "w0" && !held.exchange(true)) released.wait();
    // Counted as the commit step begins, before the real commit runs; the value an answer sees
    // therefore tells whether a commit had at least been started before it.
    if (step == "commit") ++commits;
  });
  constexpr int kWriters = 6;
  const std::vector<std::string> bodies = {R"({"w":0})", R"({"w":1})", R"({"w":2})",
                                           R"({"w":3})", R"({"w":4})", R"({"w":5})"};
  const std::vector<std::string> ids = {"w0", "w1", "w2", "w3", "w4", "w5"};
  std::mutex mutex;  // guards answers and commitsSeen
  // Optional, so that a write not yet answered can be told from one answered with any status.
  std::vector<std::optional<Status>> answers(kWriters);
  std::vector<int> commitsSeen(kWriters, 0);
  // The callback may run on a thread other than the one that queued the write, since the leader
  // answers for the others; hence the lock around both vectors.
  auto write = [&](int i) {
    engine->writeAsync(WriteMode::kUpsert, "default", "c", ids[static_cast<size_t>(i)],
                       bodies[static_cast<size_t>(i)], [&, i](const Status& status, uint64_t) {
                         std::lock_guard<std::mutex> lock(mutex);
                         answers[static_cast<size_t>(i)] = status;
                         commitsSeen[static_cast<size_t>(i)] = commits;
                       });
  };
  // On a thread of its own because this call stays in the held store step; made on the test
  // thread, it would never get to the release below.
  std::thread leader([&] { write(0); });
  while (!held) std::this_thread::yield();
  for (int i = 1; i < kWriters; ++i) write(i);  // returns at once: a commit is in progress
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& answer : answers) EXPECT_FALSE(answer.has_value()) << "answered before its commit";
  }
  // stop() has to see the queued writes answered, and they cannot be until the release, so calling
  // it here directly could wait for ever. Whether it starts before or after the leader finishes,
  // the expected answers are the same.
  std::thread stopper([&] { engine->stop(); });
  release.set_value();
  leader.join();
  stopper.join();
  for (int i = 0; i < kWriters; ++i) {
    SCOPED_TRACE(ids[static_cast<size_t>(i)]);
    ASSERT_TRUE(answers[static_cast<size_t>(i)].has_value());
    EXPECT_TRUE(answers[static_cast<size_t>(i)]->ok()) << answers[static_cast<size_t>(i)]->message();
    EXPECT_GE(commitsSeen[static_cast<size_t>(i)], 1);
    EXPECT_EQ(read(*engine, "c", ids[static_cast<size_t>(i)]), std::optional<std::string>(bodies[static_cast<size_t>(i)]));
  }
  // stop() has returned, so this write comes too late. The refusal must still arrive through the
  // callback, or the helper would wait without end.
  EXPECT_EQ(upsertAsync(*engine, "c", "late", R"({"late":1})").code(), StatusCode::UNAVAILABLE);
  // The engine is declared before the locals the hook refers to, so it is destroyed after them.
  // Without this, a store step taken during its shutdown would call a hook over dead variables.
  script_.set(nullptr);
}

TEST_F(EngineTest, ACallerThatLedACommitReturnsAndTheNextWaitingCallerLeadsTheRest) {
  auto engine = openScripted(optionsWithCap(8));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> held{false};
  std::mutex mutex;  // guards storedOn
  // Which thread ran the store step for each document, and so who led its batch.
  std::map<std::string, std::thread::id> storedOn;
  script_.set([&](const std::string& step, const std::string& id) {
    if (step == "upsert") {
      std::lock_guard<std::mutex> lock(mutex);
      storedOn[id] = std::this_thread::get_id();
    }
    // Held at the commit rather than at the upsert: "a" has been stored by then, so "b" has to
    // wait for the next batch.
    if (step == "commit" && !held.exchange(true)) released.wait();
  });
  std::thread::id first;
  std::thread leader([&] {
    first = std::this_thread::get_id();
    EXPECT_TRUE(upsert(*engine, "c", "a", R"({"a":1})").ok());
  });
  while (!held) std::this_thread::yield();
  std::thread waiter([&] { EXPECT_TRUE(upsert(*engine, "c", "b", R"({"b":1})").ok()); });
  // Long enough for the second write to queue behind the held commit.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Should "b" not have queued by now, it simply leads its own batch later and the checks below
  // still hold; the sleep only makes the hand-over likely to be exercised.
  release.set_value();
  leader.join();
  waiter.join();
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(storedOn.at("a"), first);
  EXPECT_NE(storedOn.at("b"), first) << "the first caller led on, holding its reply for the next commit";
  script_.set(nullptr);
}

TEST_F(EngineTest, AWriteIsCommittedThenIndexedThenAcknowledged) {
  auto engine = openScripted(optionsWithCap(8));
  std::atomic<int> commits{0};
  script_.set([&](const std::string& step, const std::string&) {
    if (step != "commit") return;
    ++commits;
    // Runs on the thread that is in the middle of committing, so it also requires that a get does
    // not wait for the writer; otherwise the test would hang here.
    EXPECT_FALSE(read(*engine, "c", "d").has_value()) << "visible before its commit";
  });
  ASSERT_TRUE(upsert(*engine, "c", "d", R"({"a":1})").ok());
  EXPECT_EQ(commits.load(), 1);
  EXPECT_EQ(read(*engine, "c", "d"), std::optional<std::string>(R"({"a":1})"));  // indexed before the answer
  script_.set(nullptr);
}

// A policy that acknowledges before committing: the open transaction is
// committed once due with no further write, and at the latest by stop().
class CommitWhenDue final : public CommitPolicy {
 public:
  explicit CommitWhenDue(std::chrono::steady_clock::duration due) : due_(due) {}
  // Declines after every batch, which leaves the commit to the time limit in longestOpen() or to
  // stop().
  bool commitAfterBatch(std::chrono::steady_clock::duration) override { return false; }
  std::chrono::steady_clock::duration longestOpen() override { return due_; }

 private:
  const std::chrono::steady_clock::duration due_;
};

TEST_F(EngineTest, ATransactionLeftOpenIsCommittedWhenDueOrOnStop) {
  for (const auto due : {std::chrono::steady_clock::duration(std::chrono::milliseconds(50)),
                         std::chrono::steady_clock::duration(std::chrono::hours(1))}) {
    const bool soon = due < std::chrono::seconds(1);
    SCOPED_TRACE(soon ? "due after 50 ms" : "due after an hour");
    const Options options = optionsWithCap(8);
    // Outside the inner scope, because the engine's destruction at the end of that scope can still
    // run a commit that counts here.
    std::atomic<int> commits{0};
    {
      EngineSeams seams{std::make_unique<ScriptedStore>(std::make_unique<SqliteStore>(options.dataDir, false), script_),
                        std::make_unique<CommitWhenDue>(due)};
      Engine engine(options, std::move(seams));
      // Set only once the engine is open, so commits made while opening the store are not counted.
      script_.set([&](const std::string& step, const std::string&) {  // commits from here on
        if (step == "commit") ++commits;
      });
      ASSERT_TRUE(upsert(engine, "c", "d", R"({"a":1})").ok());
      // The transaction is still open or only just due, yet the write is acknowledged and readable
      // from the engine.
      EXPECT_EQ(read(engine, "c", "d"), std::optional<std::string>(R"({"a":1})"));
      if (soon) {
        // Polls for at most 500 times 10 ms, five seconds, and leaves at the first commit; a limit
        // of 50 ms is normally met far sooner.
        for (int i = 0; i < 500 && commits == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(commits.load(), 1) << "the flusher commits without a further write";
      } else {
        EXPECT_EQ(commits.load(), 0);
      }
    }
    // The engine is closed by now. With the short limit the flusher had already committed and
    // closing adds no second commit; with the hour, closing makes the only one.
    EXPECT_EQ(commits.load(), 1) << "committed once, by the flusher or by stop()";
    script_.set(nullptr);
    auto reopened = open(options);
    EXPECT_EQ(read(*reopened, "c", "d"), std::optional<std::string>(R"({"a":1})"));
  }
}

// Under a 1 MB cap, 50 KB documents: writing 2 MB after a document makes it a stub.
constexpr size_t kBulkBody = 50 * 1024;
// 40 bodies of 51200 bytes are 2,048,000 bytes, nearly twice the cap, so a document written before
// them cannot stay resident.
constexpr int kBulkToEvict = 40;

TEST_F(EngineTest, FailedPageInAnswersAnErrorNeverNotFound) {
  auto engine = openScripted(optionsWithCap(1));
  const std::string body = documentOfBytes(kBulkBody);
  ASSERT_TRUE(upsert(*engine, "bulk", "first", body).ok());
  for (int i = 0; i < kBulkToEvict; ++i) ASSERT_TRUE(upsert(*engine, "bulk", "b" + std::to_string(i), body).ok());

  script_.set([](const std::string& step, const std::string&) {
    if (step == "read") throw StoreError("disk I/O error");
  });
  std::optional<std::string> document;
  // The body of "first" is no longer in memory, so this get has to go to the store and meets the
  // failing read.
  const Status failed = engine->get("default", "bulk", "first", &document);
  EXPECT_EQ(failed.code(), StatusCode::INTERNAL);
  EXPECT_NE(failed.message().find("disk I/O error"), std::string::npos) << failed.message();
  script_.set(nullptr);
  // The failure must not stick to the entry: once the store answers again, the same get pages the
  // body in.
  EXPECT_EQ(read(*engine, "bulk", "first"), std::optional<std::string>(body));
}

TEST_F(EngineTest, APageInOvertakenByAWriteDoesNotBringBackTheOldBody) {
  auto engine = openScripted(optionsWithCap(1));
  // Old and new bodies have the same length and differ only in their fill, so a mix-up shows in
  // the content and could not be noticed by size.
  const std::string oldBody = documentOfBytes(kBulkBody, 'o');
  const std::string newBody = documentOfBytes(kBulkBody, 'n');
  ASSERT_TRUE(upsert(*engine, "bulk", "d", oldBody).ok());
  for (int i = 0; i < kBulkToEvict; ++i) ASSERT_TRUE(upsert(*engine, "bulk", "a" + std::to_string(i), oldBody).ok());

  std::promise<void> readDone, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> once{false};
  script_.set([&](const std::string& step, const std::string& id) {
    // Only the first read of "d" is held. A second pass through here would also set readDone
    // twice, which throws.
    if (step == "read-done" && id == "d" && !once.exchange(true)) {
      readDone.set_value();
      released.wait();
    }
  });
  std::optional<std::string> staleRead;
  std::thread reader([&] { staleRead = read(*engine, "bulk", "d"); });
  // Makes sure the reader holds the old body before the new one is written.
  readDone.get_future().wait();
  // The new version is written and then evicted too, while the old body is on its way in.
  ASSERT_TRUE(upsert(*engine, "bulk", "d", newBody).ok());
  // Makes "d" a stub again, as it was when the page-in began. An engine that only checked for a
  // stub before installing the body would now bring back the old one.
  for (int i = 0; i < kBulkToEvict; ++i) ASSERT_TRUE(upsert(*engine, "bulk", "b" + std::to_string(i), oldBody).ok());
  release.set_value();
  reader.join();
  script_.set(nullptr);
  // The read began before the new version was written, so the old body is a correct answer for
  // this caller; it just must not stay in the index.
  EXPECT_EQ(staleRead, std::optional<std::string>(oldBody));
  EXPECT_EQ(read(*engine, "bulk", "d"), std::optional<std::string>(newBody));
  EXPECT_EQ(read(*engine, "bulk", "d"), std::optional<std::string>(newBody));  // and once resident
}

TEST_F(EngineTest, RestartRebuildsPinnedResidentAndTheRestAsStubs) {
  const Options options = optionsWithCap(1);
  const std::string body = documentOfBytes(kBulkBody);
  uint64_t lastRevision = 0;
  {
    auto engine = open(options);
    bool created = false;
    ASSERT_TRUE(engine->createCollection("default", "settings", true, &created).ok());
    ASSERT_TRUE(upsert(*engine, "settings", "s0", R"({"s":0})").ok());
    ASSERT_TRUE(upsert(*engine, "settings", "s1", R"({"s":1})").ok());
    // Ten bodies are 512,000 bytes, about half the cap, so nothing forces them out. The stubs
    // counted after the restart come from the rebuild leaving unpinned bodies on disk, not from
    // eviction.
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(engine->write(WriteMode::kUpsert, "default", "bulk", "b" + std::to_string(i), body, &lastRevision).ok());
    }
  }
  auto engine = open(options);
  MemoryReport report;
  ASSERT_TRUE(engine->memoryStats("default", &report).ok());
  ASSERT_EQ(report.collections.size(), 2u);
  for (const CollectionReport& c : report.collections) {
    SCOPED_TRACE(c.name);
    const bool pinned = c.name == "settings";
    EXPECT_EQ(c.pinned, pinned);
    EXPECT_EQ(c.residentCount, pinned ? 2u : 0u);
    EXPECT_EQ(c.stubCount, pinned ? 0u : 10u);
  }
  EXPECT_EQ(read(*engine, "settings", "s1"), std::optional<std::string>(R"({"s":1})"));
  for (int i = 0; i < 10; ++i) EXPECT_EQ(read(*engine, "bulk", "b" + std::to_string(i)), std::optional<std::string>(body));
  uint64_t revision = 0;
  ASSERT_TRUE(engine->write(WriteMode::kInsert, "default", "bulk", "later", R"({"l":1})", &revision).ok());
  // Numbering goes on from the stored documents; if it started afresh after a restart, a later
  // write could carry a lower revision than an earlier one.
  EXPECT_GT(revision, lastRevision);
}

// A store made before documents were keyed by their sequence keeps its
// layout: it opens, and inserts, upserts, reads and the change stream work on it.
TEST_F(EngineTest, AStoreOfTheEarlierLayoutKeepsWorking) {
  const Options options = optionsWithCap(8);
  // The store file is made by hand before any engine opens the folder, and SQLite does not create
  // missing directories.
  std::filesystem::create_directories(options.dataDir);
  execOnStore(options,
              "CREATE TABLE docs(project TEXT NOT NULL, collection TEXT NOT NULL, id BLOB NOT NULL,"
              " body BLOB NOT NULL, seq INTEGER NOT NULL, PRIMARY KEY(project, collection, id));"
              "CREATE TABLE projects(name TEXT PRIMARY KEY, seq INTEGER NOT NULL);"
              "CREATE TABLE collections(project TEXT NOT NULL, name TEXT NOT NULL, pinned INTEGER NOT NULL,"
              " seq INTEGER NOT NULL, PRIMARY KEY(project, name));"
              "INSERT INTO projects VALUES('default', 1);"
              "INSERT INTO collections VALUES('default', 'c', 0, 2);"
              "INSERT INTO docs VALUES('default', 'c', CAST('old' AS BLOB), CAST('{\"v\":1}' AS BLOB), 3);");
  auto engine = open(options);
  EXPECT_EQ(read(*engine, "c", "old"), std::optional<std::string>(R"({"v":1})"));
  ASSERT_TRUE(upsertAsync(*engine, "c", "old", R"({"v":2})").ok());
  uint64_t revision = 0;
  ASSERT_TRUE(engine->write(WriteMode::kInsert, "default", "c", "new", R"({"n":1})", &revision).ok());
  EXPECT_EQ(engine->write(WriteMode::kInsert, "default", "c", "new", R"({"n":2})", &revision).code(),
            StatusCode::ALREADY_EXISTS);
  std::vector<std::string> documents;
  // The stream starts from the beginning and can carry other kinds of change than documents, which
  // are skipped here.
  for (const StoredChange& change : engine->changesAfter(0, 100)) {
    if (change.kind == StoredChange::kDocument) documents.push_back(change.id + "=" + change.body);
  }
  // "old" appears once, with its latest body only, and before "new": the upsert moved it from
  // sequence 3 to a newer one, still ahead of the later insert.
  EXPECT_EQ(documents, (std::vector<std::string>{R"(old={"v":2})", R"(new={"n":1})"}));
  engine.reset();
  EXPECT_EQ(read(*open(options), "c", "old"), std::optional<std::string>(R"({"v":2})"));
}

TEST_F(EngineTest, FollowerApplyThatFailsKeepsItsPositionAndResumes) {
  Options options = optionsWithCap(8);
  // The test starts no leader at this address; it plays that part itself by handing changes to
  // applyReplicated.
  options.follow = "127.0.0.1:1";
  auto engine = openScripted(options);
  StoredChange change;
  change.kind = StoredChange::kDocument;
  change.sequence = 7;
  change.project = "default";
  change.collection = "c";
  change.id = "d";
  change.body = R"({"r":1})";
  script_.set([](const std::string& step, const std::string&) {
    if (step == "commit") throw StoreError(kDiskFull);
  });
  const Status failed = engine->applyReplicated({change}, 7);
  EXPECT_NE(failed.message().find(kDiskFull), std::string::npos) << failed.message();
  // Starts at a value that is neither expected result, so a call that left it untouched could not
  // pass for position 0.
  uint64_t position = 99;
  ASSERT_TRUE(engine->leaderPosition(&position).ok());
  // Position and document must move together. Had the position reached 7 without the document, the
  // change would count as applied and be lost.
  EXPECT_EQ(position, 0u);
  EXPECT_FALSE(read(*engine, "c", "d").has_value());

  script_.set(nullptr);
  ASSERT_TRUE(engine->applyReplicated({change}, 7).ok());
  ASSERT_TRUE(engine->leaderPosition(&position).ok());
  EXPECT_EQ(position, 7u);
  EXPECT_EQ(read(*engine, "c", "d"), std::optional<std::string>(R"({"r":1})"));
}

// 200 KB entries under a 1 MB cap: five fit, a sixth does not.
constexpr size_t kPinnedBody = 200 * 1024;
// Five bodies of 204,800 bytes make 1,024,000, within the cap of 1,048,576; a sixth would bring
// 1,228,800.
constexpr int kPinnedFit = 5;

TEST_F(EngineTest, PinnedCapHoldsUnderConcurrentWriters) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto opened = open(optionsWithCap(1));
    Engine& engine = *opened;
    bool created = false;
    ASSERT_TRUE(engine.createCollection("default", "settings", true, &created).ok());
    constexpr int kWriters = 8;
    std::vector<Status> results(kWriters);
    std::atomic<int> ready{0};
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i) {
      writers.emplace_back([&, i] {
        // The writers wait for one another here, so that all eight reach the cap check at nearly
        // the same time instead of one after the other.
        ready++;
        while (ready.load() < kWriters) std::this_thread::yield();
        uint64_t revision = 0;
        results[static_cast<size_t>(i)] =
            engine.write(WriteMode::kUpsert, "default", "settings", "d" + std::to_string(i), documentOfBytes(kPinnedBody), &revision);
      });
    }
    for (auto& t : writers) t.join();
    int accepted = 0;
    for (const Status& s : results) {
      if (s.ok()) {
        ++accepted;
      } else {
        EXPECT_EQ(s.code(), StatusCode::RESOURCE_EXHAUSTED) << s.message();
      }
    }
    // Exactly five, not merely at most five: more would break the cap, and fewer would mean that
    // refused writes had used up room.
    EXPECT_EQ(accepted, kPinnedFit);
    MemoryReport report;
    ASSERT_TRUE(engine.memoryStats("default", &report).ok());
    ASSERT_EQ(report.collections.size(), 1u);
    EXPECT_LE(report.collections[0].residentBytes, report.totals.capBytes);
    EXPECT_EQ(report.collections[0].residentCount, static_cast<uint64_t>(kPinnedFit));
  }
}

TEST_F(EngineTest, PinnedUpsertThatReplacesADocumentFitsAtTheCap) {
  auto opened = open(optionsWithCap(1));
  Engine& engine = *opened;
  bool created = false;
  ASSERT_TRUE(engine.createCollection("default", "settings", true, &created).ok());
  uint64_t revision = 0;
  for (int i = 0; i < kPinnedFit; ++i) {
    ASSERT_TRUE(engine.write(WriteMode::kUpsert, "default", "settings", "d" + std::to_string(i), documentOfBytes(kPinnedBody), &revision).ok());
  }
  EXPECT_EQ(engine.write(WriteMode::kUpsert, "default", "settings", "new", documentOfBytes(kPinnedBody), &revision).code(),
            StatusCode::RESOURCE_EXHAUSTED);
  // "d0" gives back as many bytes as it takes, so the total stays at 1,024,000. Counting the new
  // body without deducting the old one would give 1,228,800 and wrongly refuse it.
  const Status replaced =
      engine.write(WriteMode::kUpsert, "default", "settings", "d0", documentOfBytes(kPinnedBody, 'y'), &revision);
  EXPECT_TRUE(replaced.ok()) << replaced.message();
}

}  // namespace
}  // namespace refserver
