// Deterministic document content of integrity_check: a pure function of the
// document index, so the verifier regenerates instead of remembering.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace integrity {

// "doc-<n>-check-" then 100 blocks "%08d-" of n*1000+k (k = 0..99). The block
// value is computed in 32-bit unsigned arithmetic and read back as signed, so
// indexes past 2,147,483 wrap deterministically instead of overflowing.
inline std::string makeContent(int n) {
  std::string body;
  body.reserve(1000);
  char block[16];
  for (uint32_t k = 0; k < 100; ++k) {
    const int32_t value = static_cast<int32_t>(static_cast<uint32_t>(n) * 1000u + k);
    std::snprintf(block, sizeof block, "%08d-", value);
    body += block;
  }
  return "doc-" + std::to_string(n) + "-check" + "-" + body;
}

}  // namespace integrity
