// Reading a program's report: values after labels (harness/labels.h declares
// the programs' labels), and whether a line starts with a given text. Pure
// functions; the table (scenarios.cc) reads each program's verdict with them.
#pragma once

#include <string>
#include <vector>

namespace suite {

// The text after `label` up to the end of its line ("" when absent), and the
// number in the parentheses of that text ("2353" from
// "Successful inserts:       9999 (2353 ops/s)"; "?" when absent).
std::string valueAfter(const std::string& out, const std::string& label);
std::string parenthesisedAfter(const std::string& out, const std::string& label);
std::string firstWord(const std::string& text);

// The labels of the criteria that did not pass ("writer ops/s > 500:"), from
// a criteria block's "  <label> <PASS|FAIL|UNKNOWN> (actual ...)" lines.
std::vector<std::string> failedCriteria(const std::string& out);
// Whether a line of `text` starts with `start`.
bool hasLineStarting(const std::string& text, const std::string& start);

}  // namespace suite
