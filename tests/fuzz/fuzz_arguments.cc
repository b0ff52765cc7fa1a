// Fuzzes the positional-argument parser: it must never crash, and any value it
// accepts must come from text that starts, after blanks, with a sign or digit.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::optional<int> value = harness::parseIntArgument(text);
  if (!value) return 0;
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) std::abort();
  // The value printed back parses to itself.
  if (harness::parseIntArgument(std::to_string(*value)) != value) std::abort();
  return 0;
}
