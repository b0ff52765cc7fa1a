// crash_inserter: inserts deterministic documents and appends the id of every
// acknowledged insert to the inserted-ids log, while the operator kills and
// restarts the server; crash_verifier later checks every logged id.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <vector>

#include "crash/crash.h"
#include "harness.h"
#include "labels.h"

using harness::Client;

namespace {

// The inserted-ids log, opened for appending. Each id is written as one whole
// line: a line the file system took only in part is cut off again, so the log
// never names an id that was not written whole. Not thread-safe: the owner
// serialises append().
class InsertedLog {
 public:
  explicit InsertedLog(const std::string& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644)), openError_(errno) {
    // Only this log appends to the file: its end is known from here on.
    struct stat opened {};
    if (fd_ >= 0 && ::fstat(fd_, &opened) != 0) {
      openError_ = errno;
      ::close(fd_);
      fd_ = -1;
    }
    end_ = opened.st_size;
  }
  ~InsertedLog() {
    if (fd_ >= 0) ::close(fd_);
  }
  InsertedLog(const InsertedLog&) = delete;
  InsertedLog& operator=(const InsertedLog&) = delete;

  // Empty when the log is open, else the cause.
  std::string openError() const { return fd_ >= 0 ? "" : std::strerror(openError_); }

  // Appends "<id>\n". Empty on success, else the cause; the log then ends
  // where it ended before.
  std::string append(const std::string& id) {
    const std::string line = id + "\n";
    size_t written = 0;
    while (written < line.size()) {
      const ssize_t n = ::write(fd_, line.data() + written, line.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const std::string cause = n < 0 ? std::strerror(errno) : "nothing written";
        if (written > 0 && ::ftruncate(fd_, end_) != 0) {
          return cause + " (and a partial line is left: " + std::strerror(errno) + ")";
        }
        return cause;
      }
      written += static_cast<size_t>(n);
    }
    end_ += static_cast<off_t>(line.size());
    return "";
  }

 private:
  int fd_;
  int openError_;
  off_t end_ = 0;  // where the last whole line ends
};

struct Settings {
  int targetDocs;
  int writerCount;
  int docBytes;
};

struct Inserted {
  uint64_t logged = 0;
  uint64_t failed = 0;
  int64_t ms = 0;
  std::string logError;  // the first failed append's cause
};

// What the writers and the sampler share.
struct Insertion {
  Insertion(InsertedLog& log, const Client::Config& config, const Settings& settings)
      : log(log), config(config), settings(settings) {}

  InsertedLog& log;  // guarded by logMutex
  const Client::Config config;
  const Settings settings;
  const harness::SteadyTime start = harness::now();
  std::atomic<uint64_t> insertedCount{0};
  std::atomic<uint64_t> failedCount{0};
  std::atomic<bool> writersStop{false};
  std::atomic<bool> samplerStop{false};
  std::mutex logMutex;
  std::string logError;  // the first failed append's cause; guarded by logMutex
};

// Writer w inserts the documents w, w + writerCount, ... and logs each one
// acknowledged; a failed append stops every writer.
void writerLoop(Insertion& insertion, int w) {
  const Settings& s = insertion.settings;
  Client own(insertion.config);
  if (!own.connect()) {
    harness::errorLine("[writer " + std::to_string(w) + "] connect failed");
    return;
  }
  for (int64_t k = w; k < s.targetDocs && !insertion.writersStop; k += s.writerCount) {
    const int number = static_cast<int>(k);
    const std::string id = "crash-" + std::to_string(number);
    const nlohmann::json document = {{"i", number}, {"content", crash::crashContent(number, s.docBytes)}};
    try {
      own.insert("crash", document, id, 0, "");
    } catch (const std::exception&) {
      insertion.failedCount.fetch_add(1);
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(insertion.logMutex);
      if (!insertion.logError.empty()) return;  // another writer's append failed: the log is closed to all
      insertion.logError = insertion.log.append(id);
      if (!insertion.logError.empty()) {
        insertion.writersStop = true;
        return;
      }
    }
    insertion.insertedCount.fetch_add(1);
  }
}

// Every 500 ms: the logged inserts and their rate since the last line.
void sampleRate(Insertion& insertion) {
  harness::SteadyTime prevTime = harness::now();
  uint64_t prevInserted = 0;
  harness::sampleEvery500Ms(insertion.samplerStop, harness::LastSample::kSkip, [&] {
    const harness::SteadyTime now = harness::now();
    const int64_t t = harness::nanosBetween(insertion.start, now) / 1000000;
    const uint64_t ins = insertion.insertedCount.load();
    const int64_t intervalMs = harness::nanosBetween(prevTime, now) / 1000000;
    const double rate =
        intervalMs >= 1 ? static_cast<double>(ins - prevInserted) * 1000.0 / static_cast<double>(intervalMs) : 0.0;
    std::cout << "  " << harness::labels::kSinceStart << harness::rightAligned(t, 6) << "ms] "
              << harness::labels::kInserted << harness::rightAligned(ins, 7) << "/" << insertion.settings.targetDocs
              << " fails=" << harness::rightAligned(insertion.failedCount.load(), 4) << " rate=" << std::fixed
              << std::setprecision(0) << rate << " ops/s\n"
              << std::flush;
    prevTime = now;
    prevInserted = ins;
    return true;
  });
}

// The writers insert and log every acknowledged id; a sampler reports the rate.
Inserted insertAndLog(InsertedLog& log, const Client::Config& config, const Settings& s) {
  Insertion insertion(log, config, s);
  {
    harness::WorkerThreads sampling([&] { insertion.samplerStop = true; });
    sampling.start(sampleRate, std::ref(insertion));
    harness::WorkerThreads writing([&] { insertion.writersStop = true; });
    for (int w = 0; w < s.writerCount; ++w) writing.start(writerLoop, std::ref(insertion), w);
    writing.join();
    insertion.samplerStop = true;
    sampling.join();
  }
  return {insertion.insertedCount.load(), insertion.failedCount.load(), harness::elapsedMs(insertion.start),
          insertion.logError};
}

// The summary, then the status: 1 when the log could not be written, 2 when
// inserts failed for good, else 0.
int report(const Inserted& inserted, const std::string& logPath) {
  namespace shown = harness::labels::crash_inserter;
  std::cout << "\n" << shown::kSummaryHeading << "\n"
            << shown::kElapsed << inserted.ms << " ms\n"
            << shown::kLogged << inserted.logged << "\n"
            << shown::kFailedForGood << inserted.failed << "\n";
  if (!inserted.logError.empty()) {
    std::cout.flush();
    harness::errorLine("ERROR: could not write the log " + logPath + ": " + inserted.logError +
                       " — writers stopped; the log holds only the ids counted above, the run cannot be judged");
    return 1;
  }
  if (inserted.failed > 0) {
    std::cout.flush();
    std::cerr << "WARN: some inserts failed permanently after retry — those "
              << "IDs are NOT in the log and will not be verified\n";
    return 2;
  }
  return 0;
}

int run(int argc, char** argv) {
  Settings s{};
  s.targetDocs = harness::intArgument(argc, argv, 1, 20000, "targetDocs");
  s.writerCount = std::max(1, harness::intArgument(argc, argv, 2, 3, "writerCount"));
  s.docBytes = harness::intArgument(argc, argv, 3, 1500, "docBytes");
  const std::string logPath = harness::crashLogPath();

  std::error_code ec;
  std::filesystem::create_directories(harness::kCrashLogDirectory, ec);
  if (ec) {
    std::cerr << "ERROR: could not create log directory " << harness::kCrashLogDirectory << ": " << ec.message()
              << "\n";
    return 1;
  }
  InsertedLog log(logPath);
  if (!log.openError().empty()) {
    std::cerr << "ERROR: could not open log file " << logPath << ": " << log.openError() << "\n";
    return 1;
  }

  harness::printBanner("tarnwick-database v1.7.0 load test — crash insert", 16,
                       {{"Server", harness::kServerAddress},
                        {"Target docs", std::to_string(s.targetDocs)},
                        {"Writers", std::to_string(s.writerCount)},
                        {"Doc bytes", "~" + std::to_string(s.docBytes)},
                        {"Log file", logPath}});

  const Client::Config config = harness::serverConfig(5000, 8, 50, 2000);
  {
    Client client(config);
    harness::connectOrExit(client, "ERROR: initial connect failed");
    harness::createCollectionOrExit(client, "crash", "(collection 'crash' already exists — continuing)");
  }
  return report(insertAndLog(log, config, s), logPath);
}

}  // namespace

int main(int argc, char** argv) {
  return harness::runGuarded(argv[0], [&] { return run(argc, argv); });
}
