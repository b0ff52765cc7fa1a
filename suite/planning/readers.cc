// Reading values out of the programs' reports.
#include "readers.h"

#include <sstream>

namespace suite {

// Without a space, find gives npos and substr returns the whole text.
std::string firstWord(const std::string& text) { return text.substr(0, text.find(' ')); }

std::string valueAfter(const std::string& out, const std::string& label) {
  // The last occurrence counts, so a label printed twice yields its later value.
  const size_t at = out.rfind(label);
  if (at == std::string::npos) return "";
  const size_t start = at + label.size();
  // With no newline left, npos - start still exceeds the remainder, and substr stops at the end.
  return out.substr(start, out.find('\n', start) - start);
}

std::string parenthesisedAfter(const std::string& out, const std::string& label) {
  const std::string value = valueAfter(out, label);
  const size_t open = value.find('(');
  return open == std::string::npos ? std::string("?") : firstWord(value.substr(open + 1));
}

bool hasLineStarting(const std::string& text, const std::string& start) {
  // The first line has no newline before it, so it is tested separately, at position 0 only.
  return text.rfind(start, 0) == 0 || text.find("\n" + start) != std::string::npos;
}

std::vector<std::string> failedCriteria(const std::string& out) {
  std::vector<std::string> failed;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("  ", 0) != 0) continue;
    // The label ends at its colon; after the padding comes the judgement.
    const size_t colon = line.find(':');
    const size_t judged = colon == std::string::npos ? colon : line.find_first_not_of(' ', colon + 1);
    // Skips lines without a colon and those with only spaces after it.
    if (judged == std::string::npos) continue;
    if (line.compare(judged, 4, "FAIL") == 0 || line.compare(judged, 7, "UNKNOWN") == 0) {
      // Keeps the colon: in "  ab: FAIL" it is at 4, so 3 characters from 2 give "ab:".
      failed.push_back(line.substr(2, colon - 1));
    }
  }
  return failed;
}

}  // namespace suite
