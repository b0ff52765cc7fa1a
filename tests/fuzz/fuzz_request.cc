// Fuzzes the server's request validation: names, ids and documents. A
// document the server accepts is a JSON object, and the corrupting faults
// keep an accepted document valid, the same size and one byte different at most.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "validation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)refserver::checkName("collection", text);
  (void)refserver::checkId(text);
  if (!refserver::checkDocument(text).ok()) return 0;
  const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) std::abort();
  const std::string corrupted = refserver::corruptOneByte(text);
  if (corrupted.size() != text.size() || !refserver::checkDocument(corrupted).ok()) std::abort();
  size_t differing = 0;
  for (size_t i = 0; i < text.size(); ++i) differing += text[i] != corrupted[i];
  if (differing > 1) std::abort();
  return 0;
}
