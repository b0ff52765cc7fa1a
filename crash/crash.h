// What crash_inserter and crash_verifier share: the document content
// generator, the inserted-ids log's location, and the reading of a log line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "harness.h"

namespace crash {

inline const std::string kLogDirectory = "/tmp/tarnwick-loadtest-crash";
inline const std::string kLogPath = kLogDirectory + "/inserted.log";

// "doc-<k>-crash-" then max(docBytes / 9, 1) blocks "%08d-" of k*1000+j. The
// block value is computed in 32-bit unsigned arithmetic and read back as
// signed, so document numbers past 2,147,483 wrap deterministically.
inline std::string crashContent(int k, int docBytes) {
  const int blocks = docBytes / 9 >= 1 ? docBytes / 9 : 1;
  std::string body;
  body.reserve(static_cast<size_t>(blocks) * 10);
  char block[16];
  for (int j = 0; j < blocks; ++j) {
    const int32_t value = static_cast<int32_t>(static_cast<uint32_t>(k) * 1000u + static_cast<uint32_t>(j));
    std::snprintf(block, sizeof block, "%08d-", value);
    body += block;
  }
  return "doc-" + std::to_string(k) + "-crash" + "-" + body;
}

// The document number named by a log line "crash-<k>" (read like std::stoi,
// so "crash-12x" is 12); nothing when the line is not such an id or k < 0.
inline std::optional<int> documentNumber(const std::string& line) {
  if (line.size() <= 6 || line.compare(0, 6, "crash-") != 0) return std::nullopt;
  const std::optional<int> k = harness::parseIntArgument(line.substr(6));
  if (!k || *k < 0) return std::nullopt;
  return k;
}

}  // namespace crash
