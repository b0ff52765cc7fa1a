// What a test reads back from a run of tarnwick_suite: the run's folder under
// a --results folder, its report.json, the tail of its long output.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "process.h"

namespace testing_support {

// The first run-* folder under `root`, or "".
inline std::string runDirIn(const std::string& root) {
  for (const auto& entry : std::filesystem::directory_iterator(root)) {
    if (entry.path().filename().string().rfind("run-", 0) == 0) return entry.path().string();
  }
  return "";
}

// The report.json of the run under `root`; null when there is no run.
inline nlohmann::json reportIn(const std::string& root) {
  const std::string run = runDirIn(root);
  if (run.empty()) return nullptr;
  return nlohmann::json::parse(suite::readFileText(run + "/report.json"));
}

// The last `n` characters of `text`, for a failure message.
inline std::string tail(const std::string& text, size_t n = 6000) {
  return text.substr(text.size() > n ? text.size() - n : 0);
}

}  // namespace testing_support
