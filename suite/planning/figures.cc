// Figures: names of the directions and reading a number off a report line.
#include "figures.h"

#include <cctype>
#include <cmath>
#include <cstdlib>

namespace suite {

// Maps the three directions to words and back by plain comparison, and reads the number at the
// start of a report line with strtod, giving nothing for an unknown word or other text.
std::string betterName(Better better) {
  switch (better) {
    case Better::kHigher: return "higher";
    case Better::kLower: return "lower";
    case Better::kNeither: return "neither";
  }
  return "neither";
}

std::optional<Better> betterFromName(const std::string& name) {
  if (name == "higher") return Better::kHigher;
  if (name == "lower") return Better::kLower;
  if (name == "neither") return Better::kNeither;
  return std::nullopt;
}

std::optional<double> leadingNumber(const std::string& text) {
  size_t at = text.find_first_not_of(" \t");
  if (at == std::string::npos) return std::nullopt;
  if (text[at] == '~') ++at;
  // Keeps out words strtod would take for numbers, such as "inf" and "nan"; isfinite below stops
  // "-inf" and an overflowing "1e999".
  if (at >= text.size() || !(std::isdigit(static_cast<unsigned char>(text[at])) || text[at] == '-')) {
    return std::nullopt;
  }
  const char* start = text.c_str() + at;
  char* end = nullptr;
  const double value = std::strtod(start, &end);
  if (end == start || !std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace suite
