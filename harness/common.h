// The parts of the programs' shared mechanics that need no database client:
// positional integer arguments, elapsed time on the monotonic clock and a
// signal-proof pause, fixed-width and UTF-8-safe text, whole lines on
// standard error, the window of recent ids, the process guard that turns a
// resource failure into status 1, and the inserted-ids log of the crash pair
// (its path and the reading of a line). The runner, the tests and the fuzzers
// include this header without choosing a client revision.
//
// The functions are stateless and thread-safe; errorLine serialises its
// writers. RecentIds is a plain value its owner guards.
#pragma once

#include <errno.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <exception>
#include <functional>
#include <iostream>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace harness {

// Converts like std::stoi in base 10: leading blanks and a sign accepted,
// conversion stops at the first non-digit ("25abc" is 25). Empty when the
// text has no number or the value leaves the int range.
inline std::optional<int> parseIntArgument(const std::string& text) {
  try {
    return std::stoi(text, nullptr, 10);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  } catch (const std::out_of_range&) {
    return std::nullopt;
  }
}

// Positional argument `position` (1-based) or `defaultValue` when the program
// got fewer arguments. A bad argument ends the program: one line on standard
// error, status 1.
inline int intArgument(int argc, char** argv, int position, int defaultValue, const char* name) {
  if (argc <= position) return defaultValue;
  const std::optional<int> value = parseIntArgument(argv[position]);
  if (!value) {
    std::cerr << argv[0] << ": argument " << position << " (" << name
              << ") must be a whole number within the int range, got '" << argv[position] << "'\n";
    std::exit(1);
  }
  return *value;
}

using SteadyTime = std::chrono::steady_clock::time_point;

inline SteadyTime now() { return std::chrono::steady_clock::now(); }

inline int64_t nanosBetween(SteadyTime from, SteadyTime to) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
}

// Whole milliseconds since `start`, truncated toward zero.
inline int64_t elapsedMs(SteadyTime start) { return nanosBetween(start, now()) / 1000000; }

// Sleeps `ms` milliseconds; a signal does not shorten the pause, any other
// nanosleep error ends it early.
inline void pauseMs(int64_t ms) {
  if (ms <= 0) return;
  timespec remaining{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
  timespec left{};
  while (nanosleep(&remaining, &left) != 0) {
    if (errno != EINTR) return;
    remaining = left;
  }
}

// `text` right-aligned in `width` columns; longer text stays whole.
inline std::string rightAligned(std::string text, int width) {
  if (static_cast<int>(text.size()) < width) text.insert(0, static_cast<size_t>(width) - text.size(), ' ');
  return text;
}

// "%*d"-style right alignment of any integer in `width` columns.
template <typename Integer>
  requires std::is_integral_v<Integer>
std::string rightAligned(Integer value, int width) {
  return rightAligned(std::to_string(value), width);
}

// The longest prefix of `text` of at most `maxBytes` bytes that does not end
// inside a UTF-8 sequence (continuation bytes 10xxxxxx are never split from
// their lead byte).
inline std::string utf8Prefix(const std::string& text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  size_t end = maxBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// Writes `line` and a newline to standard error as one piece: lines that
// several threads print never interleave.
inline void errorLine(const std::string& line) {
  static std::mutex mutex;
  const std::string whole = line + "\n";
  std::lock_guard<std::mutex> lock(mutex);
  std::cerr.write(whole.data(), static_cast<std::streamsize>(whole.size()));
  std::cerr.flush();
}

// Runs a program's body and turns what the machine refused (a thread that
// cannot start, memory that cannot be had) into one line on standard error
// and status 1 instead of an abort. Any other escaping exception is reported
// the same way. The body joins its threads on every path (WorkerThreads).
template <typename Body>
int runGuarded(const char* program, Body body) {
  std::string failure;
  try {
    return body();
  } catch (const std::system_error& e) {
    failure = std::string("out of resources: ") + e.what();
  } catch (const std::bad_alloc& e) {
    failure = std::string("out of memory: ") + e.what();
  } catch (const std::length_error& e) {
    failure = std::string("out of memory: ") + e.what();
  } catch (const std::exception& e) {
    failure = std::string("internal error: ") + e.what();
  }
  std::cout.flush();
  errorLine(std::string(program) + ": " + failure);
  return 1;
}

// The threads of a run. start() throws std::system_error when the system
// refuses a thread. A thread whose function throws calls `stop` and keeps the
// first exception, which join() rethrows once every thread has ended. The
// destructor calls `stop` and joins what still runs, so that an exception in
// the owner leaves no thread behind. One owner thread uses it.
class WorkerThreads {
 public:
  explicit WorkerThreads(std::function<void()> stop) : stop_(std::move(stop)) {}
  ~WorkerThreads() {
    if (threads_.empty()) return;
    stop_();
    for (auto& thread : threads_) thread.join();
  }
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;

  template <typename Function, typename... Args>
  void start(Function function, Args... args) {
    threads_.emplace_back([this, function = std::move(function), args...]() mutable {
      try {
        function(args...);
      } catch (...) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          if (!failure_) failure_ = std::current_exception();
        }
        stop_();
      }
    });
  }

  // Asks every thread to end (the `stop` given at construction).
  void stop() { stop_(); }

  // Joins every thread; rethrows the first exception a thread ended with.
  void join() {
    for (auto& thread : threads_) thread.join();
    threads_.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  }

 private:
  std::function<void()> stop_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::exception_ptr failure_;
};

// The ids of the most recent acknowledged writes, oldest first, at most
// `limit` of them. Trimming and appending take constant time. Not
// thread-safe: the owner guards it with its own mutex and never holds that
// across a client call.
class RecentIds {
 public:
  explicit RecentIds(size_t limit) : limit_(limit) {}
  void append(std::string id) {
    if (ids_.size() >= limit_) ids_.pop_front();
    ids_.push_back(std::move(id));
  }
  // A copy of a uniformly chosen id, or nothing while the window is empty.
  template <typename Engine>
  std::optional<std::string> pick(Engine& engine) const {
    if (ids_.empty()) return std::nullopt;
    std::uniform_int_distribution<size_t> index(0, ids_.size() - 1);
    return ids_[index(engine)];
  }
  size_t size() const { return ids_.size(); }
  // Copies of the `count` oldest ids (fewer while the window holds fewer).
  std::vector<std::string> oldest(size_t count) const {
    return {ids_.begin(), ids_.begin() + static_cast<std::ptrdiff_t>(std::min(count, ids_.size()))};
  }

 private:
  size_t limit_;
  std::deque<std::string> ids_;
};

// A returned document as one line of JSON: no indentation, non-ASCII text
// as it is; bytes that are not valid UTF-8 become U+FFFD so the line stays
// printable.
inline std::string compactJson(const nlohmann::json& document) {
  return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The crash pair's inserted-ids log: crash_inserter appends one id "crash-<k>"
// a line, crash_verifier and the runner read it. The one place its location
// is written.
inline const char* const kCrashLogDirectory = "/tmp/tarnwick-loadtest-crash";
inline std::string crashLogPath() { return std::string(kCrashLogDirectory) + "/inserted.log"; }

// The document number named by a log line "crash-<k>" (read like std::stoi,
// so "crash-12x" is 12); nothing when the line is not such an id or k < 0.
inline std::optional<int> loggedDocumentNumber(const std::string& line) {
  if (line.size() <= 6 || line.compare(0, 6, "crash-") != 0) return std::nullopt;
  const std::optional<int> k = parseIntArgument(line.substr(6));
  if (!k || *k < 0) return std::nullopt;
  return k;
}

}  // namespace harness
