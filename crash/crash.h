// The document content crash_inserter writes and crash_verifier expects. The
// inserted-ids log (its path, the reading of a line) is in harness/common.h.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace crash {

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

}  // namespace crash
