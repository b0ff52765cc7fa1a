// The rules of the database interface that need no transport: the limits of
// names, ids and documents, the printable form of a value quoted in an error
// message, and the words of memory pressure. Shared by the reference server
// and the client libraries that give other servers the same observable rules.
// Pure inline functions, thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarnwick::database {

constexpr size_t kMaxIdBytes = 512;
constexpr size_t kMaxDocumentBytes = 16 * 1024 * 1024;
// A reader that walks documents recursively must not run out of stack.
constexpr int kMaxDocumentDepth = 256;

// Project and collection names: [A-Za-z0-9_.-]{1,64}, so they never hold a separator.
inline bool isValidName(const std::string& name) {
  bool ok = !name.empty() && name.size() <= 64;
  for (char c : name) {
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                c == '.' || c == '-');
  }
  return ok;
}

// The first `limit` bytes of `s` with every byte outside printable ASCII as \xNN.
inline std::string printable(const std::string& s, size_t limit = 40) {
  std::string out;
  for (size_t i = 0; i < s.size() && i < limit; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else {
      static const char kHex[] = "0123456789abcdef";
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  if (s.size() > limit) out += "...";
  return out;
}

// The pressure word for a percentage of the cap: normal, elevated, high or critical.
inline std::string pressureLevelFor(uint32_t percent) {
  if (percent < 60) return "normal";
  if (percent < 80) return "elevated";
  if (percent < 95) return "high";
  return "critical";
}

}  // namespace tarnwick::database
