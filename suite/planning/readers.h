// Reading a program's report: values after labels, and the verdict readers of
// the programs' different last lines. Pure functions.
#pragma once

#include <string>
#include <vector>

namespace suite {

using VerdictReader = std::string (*)(int status, const std::string& out, const std::string& err);

// The text after `label` up to the end of its line ("" when absent), and the
// number in the parentheses of that text ("2353" from
// "Successful inserts:       9999 (2353 ops/s)"; "?" when absent).
std::string valueAfter(const std::string& out, const std::string& label);
std::string parenthesisedAfter(const std::string& out, const std::string& label);
std::string firstWord(const std::string& text);

// The labels of the criteria that did not pass ("writer ops/s > 500:"), from
// a criteria block's "  <label> <PASS|FAIL|UNKNOWN> (actual ...)" lines.
std::vector<std::string> failedCriteria(const std::string& out);

// The verdict word of a program's "Verdict: WORD ..." line ("ERROR" when absent).
std::string verdictLine(int status, const std::string& out, const std::string& err);
// Programs that print no "Verdict:" line: OK / SOME FAILED / ERROR by exit status.
std::string verdictByStatus(int status, const std::string& out, const std::string& err);
// A "=== Verdict ===" heading, then PASS or FAIL by exit status.
std::string verdictAfterHeading(int status, const std::string& out, const std::string& err);
// verdictLine, or FAIL for a program that ended early with "FAIL — ..." on standard error.
std::string verdictLineOrEarlyFail(int status, const std::string& out, const std::string& err);

}  // namespace suite
