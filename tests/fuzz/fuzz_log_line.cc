// Fuzzes the reading of an inserted-ids log line: no crash, a number only for
// lines "crash-<k>" with k >= 0, and content regenerated from it that names k.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common.h"
#include "crash/crash.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int docBytes = static_cast<int8_t>(data[0]) * 16;
  const std::string line(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::optional<int> k = harness::loggedDocumentNumber(line);
  if (!k) return 0;
  if (line.rfind("crash-", 0) != 0 || *k < 0) std::abort();
  const std::string content = crash::crashContent(*k, docBytes);
  if (content.rfind("doc-" + std::to_string(*k) + "-crash-", 0) != 0) std::abort();
  if (content != crash::crashContent(*k, docBytes)) std::abort();
  return 0;
}
