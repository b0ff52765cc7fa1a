// A server's address as every client library and server here writes it:
// "host:port", or "[v6 address]:port". Inline; no state.
#pragma once

#include <charconv>
#include <optional>
#include <string>

namespace tarnwick::database {

struct HostAndPort {
  std::string host;  // without the brackets of a v6 address
  int port = 0;
};

// Nothing unless `address` is a host, ':' and a port from `lowestPort` to
// 65535 written wholly in digits (a listening address may ask for port 0, any free one).
inline std::optional<HostAndPort> hostAndPort(const std::string& address, int lowestPort = 1) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  HostAndPort parsed;
  const char* end = address.data() + address.size();
  const auto [stop, failure] = std::from_chars(address.data() + colon + 1, end, parsed.port);
  if (failure != std::errc() || stop != end || parsed.port < lowestPort || parsed.port > 65535) return std::nullopt;
  parsed.host = address.substr(0, colon);
  if (parsed.host.size() > 2 && parsed.host.front() == '[' && parsed.host.back() == ']') {
    parsed.host = parsed.host.substr(1, parsed.host.size() - 2);
  }
  return parsed;
}

}  // namespace tarnwick::database
