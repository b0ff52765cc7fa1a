// What a call of a client library over another server does before and around
// the server, the same in every such library (and as the reference server
// answers): Failure, a ClientError whose what() is the status name, ": " and
// the message; the arguments refused before anything is sent (names, ids and
// documents past the limits of rules.h, expiry, collection flags); and the
// retries of a call that met UNAVAILABLE, on RetryPauses' schedule.
// Inline functions; a Failure is a value, the retry loop runs on the caller's thread.
#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client.h"
#include "client_common/address.h"
#include "client_common/retry_pauses.h"
#include "client_common/rules.h"

namespace tarnwick::database {

class Failure : public ClientError {
 public:
  Failure(std::string_view code, const std::string& message)
      : ClientError(std::string(code) + ": " + message), retriable(code == "UNAVAILABLE") {}
  bool retriable;
};

// The configured server's host and port, or INVALID_ARGUMENT.
inline HostAndPort serverAddress(const Client::Config& config) {
  std::optional<HostAndPort> parsed = hostAndPort(config.address);
  if (!parsed) throw Failure("INVALID_ARGUMENT", "address '" + printable(config.address) + "' is not host:port");
  return std::move(*parsed);
}

inline Failure projectMissing(const std::string& project) {
  return Failure("NOT_FOUND", "project '" + project + "' does not exist");
}

inline void checkName(const char* what, const std::string& name) {
  if (!isValidName(name)) {
    throw Failure("INVALID_ARGUMENT", std::string(what) + " name '" + printable(name) +
                                          "' must be 1 to 64 characters of [A-Za-z0-9_.-]");
  }
}

inline void checkId(const std::string& id) {
  if (id.empty()) throw Failure("INVALID_ARGUMENT", "document id must not be empty");
  if (id.size() > kMaxIdBytes) {
    throw Failure("INVALID_ARGUMENT", "document id of " + std::to_string(id.size()) +
                                          " bytes is longer than the limit of " + std::to_string(kMaxIdBytes));
  }
}

// Expiry of a document or a collection ("document", "collection"), which no
// such library supports: 0 or UNIMPLEMENTED.
inline void checkNoExpiry(const char* what, unsigned ttlSeconds) {
  if (ttlSeconds != 0) {
    throw Failure("UNIMPLEMENTED", std::string(what) + " expiry (ttlSeconds " + std::to_string(ttlSeconds) +
                                       ") is not supported; pass 0");
  }
}

inline void checkCollectionFlags(unsigned flags) {
  if (flags != 0) throw Failure("INVALID_ARGUMENT", "collection flags must be 0, got " + std::to_string(flags));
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

// The document's text as it is stored, or INVALID_ARGUMENT where the reference server would refuse it.
inline std::string documentText(const nlohmann::json& document) {
  std::string text = document.dump();
  if (!document.is_object()) {
    throw Failure("INVALID_ARGUMENT", "document must be a JSON object, got '" + printable(text) + "'");
  }
  if (text.size() > kMaxDocumentBytes) {
    throw Failure("INVALID_ARGUMENT", "document of " + std::to_string(text.size()) +
                                          " bytes is larger than the limit of " +
                                          std::to_string(kMaxDocumentBytes));
  }
  if (nestingDepth(document) > static_cast<size_t>(kMaxDocumentDepth)) {
    throw Failure("INVALID_ARGUMENT", "document nests deeper than " + std::to_string(kMaxDocumentDepth) + " levels");
  }
  return text;
}

// Runs `attempt` until it succeeds, fails for good, or has met UNAVAILABLE
// more often than the configured retries; after each UNAVAILABLE,
// `dropConnection` and the next pause, so that the next attempt connects afresh.
template <typename Attempt, typename DropConnection>
auto withRetries(const Client::Config& config, std::mt19937& jitterEngine, Attempt attempt,
                 DropConnection dropConnection) -> decltype(attempt()) {
  RetryPauses pauses(config, jitterEngine);
  const int retries = std::max(0, config.maxRetries);
  for (int attemptNo = 0;; ++attemptNo) {
    try {
      return attempt();
    } catch (const Failure& failure) {
      if (!failure.retriable || attemptNo >= retries) throw;
    }
    dropConnection();
    pauses.sleep();
  }
}

}  // namespace tarnwick::database
