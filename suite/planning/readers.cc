// Reading values and verdicts out of the programs' reports.
#include "readers.h"

#include <sstream>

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

std::string verdictLine(int, const std::string& out, const std::string&) {
  const std::string verdict = firstWord(valueAfter(out, "\nVerdict: "));
  return verdict.empty() ? "ERROR" : verdict;
}

std::string verdictByStatus(int status, const std::string&, const std::string&) {
  return status == 0 ? "OK" : status == 2 ? "SOME FAILED" : "ERROR";
}

std::string verdictAfterHeading(int status, const std::string& out, const std::string&) {
  if (out.find("=== Verdict ===") == std::string::npos) return "ERROR";
  return status == 0 ? "PASS" : "FAIL";
}

std::string verdictLineOrEarlyFail(int status, const std::string& out, const std::string& err) {
  const bool earlyFail = err.rfind("FAIL — ", 0) == 0 || err.find("\nFAIL — ") != std::string::npos;
  if (status == 2 && earlyFail && out.find("\nVerdict: ") == std::string::npos) return "FAIL";
  return verdictLine(status, out, err);
}

std::vector<std::string> failedCriteria(const std::string& out) {
  std::vector<std::string> failed;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("  ", 0) != 0) continue;
    // The label ends at its colon; after the padding comes the judgement.
    const size_t colon = line.find(':');
    const size_t judged = colon == std::string::npos ? colon : line.find_first_not_of(' ', colon + 1);
    if (judged == std::string::npos) continue;
    if (line.compare(judged, 4, "FAIL") == 0 || line.compare(judged, 7, "UNKNOWN") == 0) {
      failed.push_back(line.substr(2, colon - 1));
    }
  }
  return failed;
}

}  // namespace suite
