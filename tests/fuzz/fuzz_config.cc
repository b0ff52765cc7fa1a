// Fuzzes the server's configuration and migration files: no crash, and a
// migration that is accepted names only valid projects and collections.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "options.h"
#include "validation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  refserver::ConfigFile config;
  if (!refserver::parseConfigText(text, &config) && config.memoryCapMb && *config.memoryCapMb < 1) std::abort();
  std::vector<refserver::MigrationCollection> collections;
  if (refserver::parseMigrationText(text, &collections)) return 0;
  for (const auto& c : collections) {
    if (!refserver::checkName("collection", c.name).ok() || !refserver::checkName("project", c.project).ok()) {
      std::abort();
    }
  }
  return 0;
}
