// Reading values out of the programs' reports.
#include "readers.h"

namespace suite {

std::string firstWord(const std::string& text) { return text.substr(0, text.find(' ')); }

std::string valueAfter(const std::string& out, const std::string& label) {
  const size_t at = out.rfind(label);
  if (at == std::string::npos) return "";
  const size_t start = at + label.size();
  return out.substr(start, out.find('\n', start) - start);
}

std::string parenthesisedAfter(const std::string& out, const std::string& label) {
  const std::string value = valueAfter(out, label);
  const size_t open = value.find('(');
  return open == std::string::npos ? std::string("?") : firstWord(value.substr(open + 1));
}

bool hasLineStarting(const std::string& text, const std::string& start) {
  return text.rfind(start, 0) == 0 || text.find("\n" + start) != std::string::npos;
}

}  // namespace suite
