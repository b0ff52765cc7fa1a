// The arguments a client library refuses before it talks to any server, with
// the reference server's words: names, ids and documents past the rules'
// limits (rules.h). Each gives "" for a valid argument and otherwise the
// message of the library's INVALID_ARGUMENT error. Pure inline functions,
// thread-safe.
#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "client_common/rules.h"

namespace tarnwick::database {

inline std::string whyNameRefused(const char* what, const std::string& name) {
  if (isValidName(name)) return "";
  return std::string(what) + " name '" + printable(name) + "' must be 1 to 64 characters of [A-Za-z0-9_.-]";
}

inline std::string whyIdRefused(const std::string& id) {
  if (id.empty()) return "document id must not be empty";
  if (id.size() > kMaxIdBytes) {
    return "document id of " + std::to_string(id.size()) + " bytes is longer than the limit of " +
           std::to_string(kMaxIdBytes);
  }
  return "";
}

// Containers nested in `document`, counted without recursion; stops counting
// past the limit.
inline size_t nestingDepth(const nlohmann::json& document) {
  size_t deepest = 0;
  std::vector<std::pair<const nlohmann::json*, size_t>> pending{{&document, 1}};
  while (!pending.empty() && deepest <= static_cast<size_t>(kMaxDocumentDepth)) {
    const auto [node, depth] = pending.back();
    pending.pop_back();
    if (!node->is_structured()) continue;
    deepest = std::max(deepest, depth);
    for (const nlohmann::json& child : *node) pending.push_back({&child, depth + 1});
  }
  return deepest;
}

// The document's text as it is stored; *why says why it is refused, or is "".
inline std::string documentTextChecked(const nlohmann::json& document, std::string* why) {
  std::string text = document.dump();
  if (!document.is_object()) {
    *why = "document must be a JSON object, got '" + printable(text) + "'";
  } else if (text.size() > kMaxDocumentBytes) {
    *why = "document of " + std::to_string(text.size()) + " bytes is larger than the limit of " +
           std::to_string(kMaxDocumentBytes);
  } else if (nestingDepth(document) > static_cast<size_t>(kMaxDocumentDepth)) {
    *why = "document nests deeper than " + std::to_string(kMaxDocumentDepth) + " levels";
  } else {
    why->clear();
  }
  return text;
}

}  // namespace tarnwick::database
