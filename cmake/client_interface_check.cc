// Compiled and linked at configure time against a server maker's client.h and
// libtarnwick-db-client.so.N: every call the programs make must be declared
// and defined as in harness/client.h. Never run.
#include <client.h>

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

using tarnwick::database::Client;
using tarnwick::database::ClientError;

static_assert(std::is_base_of_v<std::runtime_error, ClientError>);

int main(int argc, char**) {
  if (argc > 0) return 0;  // linked, never run
  Client::Config config;
  config.address = "localhost:9005";
  config.timeoutMs = 1;
  config.auxLimit = 1;
  config.maxRetries = 1;
  config.retryBackoffMs = 1;
  config.retryBackoffMaxMs = 1;
  config.retryJitter = 0.1;
#if TARNWICK_CLIENT_REVISION >= 2
  config.project = "default";
#endif
  Client client(config);
  bool ok = client.connect();
  ok = client.createCollection("c", 1u, false, 0u, 0u) && ok;
  client.createProject("p");
  std::string revision = client.insert("c", nlohmann::json::object(), "id", 0u, "tag");
  revision += client.upsert("c", nlohmann::json::object(), "id", 0u, "tag");
  std::optional<nlohmann::json> document = client.get("c", "id");
  std::vector<std::string> names = client.listCollections();
  Client::MemoryStats stats = client.getMemoryStats();
  uint64_t sum = stats.residentBytes + stats.capBytes + stats.pressurePercent + stats.pressureLevel.size();
  for (const Client::MemoryCollectionStats& c : stats.collections) {
    sum += c.name.size() + c.documentCount + c.residentBytes + c.evictedStubCount + c.residency.size();
  }
  return static_cast<int>(sum + names.size() + document.has_value() + ok);
}
