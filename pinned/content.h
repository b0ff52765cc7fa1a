// Deterministic content of the pinned "settings" documents.
#pragma once

#include <cstdio>
#include <string>

namespace pinned {

// "setting-<n>-pin-" then 100 blocks "%06d-%06d-" of n and k (k = 0..99).
inline std::string settingsContent(int n) {
  std::string body;
  body.reserve(2000);
  char block[24];
  for (int k = 0; k < 100; ++k) {
    std::snprintf(block, sizeof block, "%06d-%06d-", n, k);
    body += block;
  }
  return "setting-" + std::to_string(n) + "-pin" + "-" + body;
}

}  // namespace pinned
